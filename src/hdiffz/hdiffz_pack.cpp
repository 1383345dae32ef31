// The diff's entropy stage: streams packed with LZMA2, raw, so that a diff needs no decompressor of the
// patch archive's and codes its numbers and differences far tighter than deflate would.
#include <lzma.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "hdiffz_internal.h"

namespace gx::hdiffz {
namespace {

// Below this a stream is stored. LZMA2's chunk header, range coder and end marker take 13 bytes and the
// unpacked size in the header one more, so only a stream of near repeats would gain, by a few dozen bytes
// at best; and an LZMA encoder costs about 600 KiB of fresh memory to start, which is most of the time
// that a tiny diff (the adapter's self-test at every program start) takes to make.
constexpr std::size_t kMinPackSize = 64;
// A stream this large is sampled first, at its start, middle and end; one that does not shrink in any of
// them (compressed media, a packed executable) is stored without spending seconds on it.
constexpr std::size_t kSampledSize = std::size_t{1} << 20;
constexpr std::size_t kSampleSize = std::size_t{128} << 10;
// A sampled stream that shrinks by less than a tenth is mostly compressed data: its matches are near and
// rare, so a small dictionary loses next to nothing and it is packed in parts, one per thread. The
// coder's time on such data goes into its literals, a few seconds per ten megabytes.
constexpr std::size_t kPoorDictionary = std::size_t{1} << 20;

// Packs aRaw into fewer than aLimit bytes; nothing when it does not fit (or LZMA cannot start). The
// output is reserved whole but filled as it is written, so that memory holds only the bytes packed so far.
TBytes Pack(std::span<const std::uint8_t> aRaw, std::uint32_t aPreset, std::uint32_t aDictionary,
            std::size_t aLimit) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, aPreset)) return {};
  options.dict_size = aDictionary;
  // Diff streams are numbers and differences, not text: little literal context codes them best.
  options.lc = 1;
  options.lp = 0;
  options.pb = 0;
  // Three-byte hashing finds the same matches in these streams as four-byte hashing, 15 % faster.
  if (options.mf == LZMA_MF_BT4) options.mf = LZMA_MF_BT3;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  TLzmaStream owner;
  lzma_stream& stream = owner.stream;
  const lzma_ret started = lzma_raw_encoder(&stream, filters);
  if (started == LZMA_MEM_ERROR) throw std::bad_alloc();
  if (started != LZMA_OK) return {};
  TBytes out;
  out.reserve(aLimit);
  stream.next_in = aRaw.data();
  stream.avail_in = aRaw.size();
  for (;;) {
    if (stream.avail_out == 0) {
      if (out.size() >= aLimit) return {};
      const std::size_t written = out.size();
      out.resize(std::min(aLimit, written + (std::size_t{1} << 20)));
      stream.next_out = out.data() + written;
      stream.avail_out = out.size() - written;
    }
    const lzma_ret result = lzma_code(&stream, LZMA_FINISH);
    if (result == LZMA_STREAM_END) break;
    if (result == LZMA_MEM_ERROR) throw std::bad_alloc();
    if (result != LZMA_OK && result != LZMA_BUF_ERROR) return {};
  }
  out.resize(out.size() - stream.avail_out);
  return out;
}

// How one stream is packed: its dictionary and the parts packed apart (none: it is stored).
struct TPackPlan {
  std::uint32_t dictionary = 0;
  std::vector<std::span<const std::uint8_t>> parts;
};

TPackPlan PlanPacking(std::span<const std::uint8_t> aRaw, unsigned aThreads) {
  TPackPlan plan;
  if (aRaw.size() < kMinPackSize) return plan;
  plan.dictionary = PackDictionarySize(aRaw.size());
  std::size_t parts = 1;
  if (aRaw.size() >= kSampledSize) {
    std::size_t packed = 0;
    bool shrinks = false;
    for (std::size_t i = 0; i < 3; ++i) {
      const auto sample = aRaw.subspan((aRaw.size() - kSampleSize) * i / 2, kSampleSize);
      const std::size_t size = Pack(sample, 0, PackDictionarySize(kSampleSize), kSampleSize).size();
      packed += size == 0 ? kSampleSize : size;
      shrinks = shrinks || (size != 0 && size * 32 <= kSampleSize * 31);
    }
    if (!shrinks) return plan;
    if (packed * 10 > 3 * kSampleSize * 9) {
      plan.dictionary = kPoorDictionary;
      parts = std::clamp<std::size_t>(aThreads, 1, aRaw.size() / kSampledSize);
    }
  }
  for (std::size_t i = 0; i < parts; ++i) {
    const std::size_t begin = aRaw.size() * i / parts;
    plan.parts.push_back(aRaw.subspan(begin, aRaw.size() * (i + 1) / parts - begin));
  }
  return plan;
}

}  // namespace

std::uint32_t PackDictionarySize(std::uint64_t aRaw) {
  constexpr std::uint64_t kMax = std::uint64_t{8} << 20;
  const std::uint64_t rounded = (std::min(aRaw, kMax) + 4095) / 4096 * 4096;
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(rounded, LZMA_DICT_SIZE_MIN));
}

std::vector<TBytes> PackStreams(std::span<const std::span<const std::uint8_t>> aRaws, bool aQuick,
                                unsigned aThreads) {
  // Planning takes time only for streams large enough to be sampled; without one, no thread is started
  // for it (as for every small diff, the library's self-test among them).
  const bool sampled = std::any_of(aRaws.begin(), aRaws.end(), [](std::span<const std::uint8_t> aRaw) {
    return aRaw.size() >= kSampledSize;
  });
  std::vector<TPackPlan> plans(aRaws.size());
  ForEachInParallel(aRaws.size(), sampled ? aThreads : 1,
                    [&](std::size_t aStream) { plans[aStream] = PlanPacking(aRaws[aStream], aThreads); });
  // Every part of every stream, in order; packed the larger first, so that the threads finish together.
  struct TJob {
    std::size_t stream;
    std::span<const std::uint8_t> part;
    TBytes packed;
  };
  std::vector<TJob> jobs;
  for (std::size_t stream = 0; stream < aRaws.size(); ++stream) {
    for (const auto part : plans[stream].parts) jobs.push_back({stream, part, {}});
  }
  std::vector<std::size_t> order(jobs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return jobs[a].part.size() > jobs[b].part.size(); });
  ForEachInParallel(order.size(), aThreads, [&](std::size_t aItem) {
    TJob& job = jobs[order[aItem]];
    // A part of a stream may grow a little (LZMA2 stores what it cannot shrink, in chunks of 64 KiB
    // with a 3-byte header): whether the joined stream pays is decided below.
    const TPackPlan& plan = plans[job.stream];
    const std::size_t limit =
        plan.parts.size() == 1 ? job.part.size() : job.part.size() + job.part.size() / 16384 + 64;
    job.packed = Pack(job.part, aQuick ? 1 : 6, plan.dictionary, limit);
  });
  // The parts of a stream join into one LZMA2 stream: every part but the last loses its end marker, and
  // each begins with a dictionary reset, so the patcher decodes them as one.
  std::vector<TBytes> packed(aRaws.size());
  std::vector<bool> failed(aRaws.size(), false);
  std::vector<std::size_t> joinedSize(aRaws.size(), 0);
  for (const TJob& job : jobs) joinedSize[job.stream] += job.packed.size();
  for (std::size_t stream = 0; stream < aRaws.size(); ++stream) packed[stream].reserve(joinedSize[stream]);
  for (TJob& job : jobs) {
    TBytes& joined = packed[job.stream];
    if (job.packed.empty()) failed[job.stream] = true;
    if (failed[job.stream]) continue;
    if (!joined.empty()) joined.pop_back();
    joined.insert(joined.end(), job.packed.begin(), job.packed.end());
    TBytes().swap(job.packed);
  }
  for (std::size_t stream = 0; stream < aRaws.size(); ++stream) {
    // Worth it only when the packed stream and its unpacked size (up to 10 bytes more) beat storing it.
    if (failed[stream] || packed[stream].size() + 10 > aRaws[stream].size()) TBytes().swap(packed[stream]);
  }
  return packed;
}

TBytes PackStream(std::span<const std::uint8_t> aRaw, bool aQuick) {
  const std::span<const std::uint8_t> raws[] = {aRaw};
  return std::move(PackStreams(raws, aQuick, 1).front());
}

void ForEachInParallel(std::size_t aCount, unsigned aThreads, const std::function<void(std::size_t)>& aWork) {
  const std::size_t threads = std::clamp<std::size_t>(aThreads, 1, std::max<std::size_t>(aCount, 1));
  std::vector<std::exception_ptr> errors(threads);
  std::atomic<std::size_t> next{0};
  auto worker = [&](std::size_t aThread) {
    try {
      for (std::size_t item = next++; item < aCount; item = next++) aWork(item);
    } catch (...) {
      errors[aThread] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> workers;
    for (std::size_t thread = 1; thread < threads; ++thread) workers.emplace_back(worker, thread);
    worker(0);
  }
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace gx::hdiffz

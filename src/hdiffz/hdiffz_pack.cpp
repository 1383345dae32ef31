// The diff's entropy stage: streams packed with LZMA2, raw, so that a diff needs no decompressor of the
// patch archive's and codes its numbers and differences far tighter than deflate would.
#include <lzma.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <new>
#include <thread>

#include "hdiffz_internal.h"

namespace gx::hdiffz {
namespace {

// Below this a stream is stored: LZMA2's end marker and the extra size in the header eat the gain.
constexpr std::size_t kMinPackSize = 24;
// A stream this large is sampled first, at its start, middle and end; one that does not shrink in any of
// them (compressed media, a packed executable) is stored without spending seconds on it.
constexpr std::size_t kSampledSize = std::size_t{1} << 20;
constexpr std::size_t kSampleSize = std::size_t{128} << 10;

// Packs aRaw into at most aLimit bytes; false when it does not fit (or LZMA cannot start).
bool Pack(std::span<const std::uint8_t> aRaw, std::uint32_t aPreset, std::size_t aLimit, TBytes& aOut) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, aPreset)) return false;
  options.dict_size = PackDictionarySize(aRaw.size());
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
  if (started != LZMA_OK) return false;
  aOut.resize(aLimit);
  stream.next_in = aRaw.data();
  stream.avail_in = aRaw.size();
  stream.next_out = aOut.data();
  stream.avail_out = aOut.size();
  for (;;) {
    const lzma_ret result = lzma_code(&stream, LZMA_FINISH);
    if (result == LZMA_STREAM_END) break;
    if (result == LZMA_MEM_ERROR) throw std::bad_alloc();
    // Out of room (LZMA_OK or LZMA_BUF_ERROR with no space left) means packing does not pay.
    if (result != LZMA_OK || stream.avail_out == 0) return false;
  }
  aOut.resize(aOut.size() - stream.avail_out);
  return true;
}

}  // namespace

std::uint32_t PackDictionarySize(std::uint64_t aRaw) {
  constexpr std::uint64_t kMax = std::uint64_t{8} << 20;
  const std::uint64_t rounded = (std::min(aRaw, kMax) + 4095) / 4096 * 4096;
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(rounded, LZMA_DICT_SIZE_MIN));
}

TBytes PackStream(std::span<const std::uint8_t> aRaw, bool aQuick) {
  TBytes packed;
  if (aRaw.size() < kMinPackSize) return {};
  if (aRaw.size() >= kSampledSize) {
    bool shrinks = false;
    for (std::size_t i = 0; i < 3 && !shrinks; ++i) {
      const auto sample = aRaw.subspan((aRaw.size() - kSampleSize) * i / 2, kSampleSize);
      shrinks = Pack(sample, 0, kSampleSize - kSampleSize / 32, packed);
    }
    if (!shrinks) return {};
  }
  // Worth it only when the packed stream and its unpacked size (up to 10 bytes more) beat storing it.
  if (!Pack(aRaw, aQuick ? 1 : 6, aRaw.size() - 10, packed)) return {};
  return packed;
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

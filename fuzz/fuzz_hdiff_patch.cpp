// Applies arbitrary diff bytes to arbitrary old data. Input: a 2-byte old length, the old data, a flag
// byte, then the diff (of either format). With the flag's low bit set the harness first repairs the diff's
// checksums (header, old data, diff data), so that the fuzzer reaches the stream decoders (packed streams
// included) behind them instead of stopping at a checksum it cannot guess.
#include <xxhash.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "hdiffz_internal.h"

namespace {

using namespace gx::hdiffz;

struct TFuzzBytes {
  const std::uint8_t* data;
  std::size_t size;
};

std::int32_t ReadFuzz(const TStreamInput* aStream, std::uint64_t aPos, std::uint8_t* aOut,
                      std::uint8_t* aEnd) {
  const auto& bytes = *static_cast<const TFuzzBytes*>(aStream->ss);
  const auto length = static_cast<std::size_t>(aEnd - aOut);
  // The library must never ask for bytes outside the stream it was given.
  if (aPos > bytes.size || length > bytes.size - aPos) std::abort();
  if (length > 0) std::memcpy(aOut, bytes.data + aPos, length);
  return static_cast<std::int32_t>(length);
}

struct TFuzzOutput {
  std::uint64_t written = 0;
  std::uint64_t limit = 0;
};

std::int32_t WriteFuzz(TStreamOutput* aStream, std::uint64_t aPos, const std::uint8_t* aData,
                       const std::uint8_t* aEnd) {
  auto& output = *static_cast<TFuzzOutput*>(aStream->ms);
  const auto length = static_cast<std::uint64_t>(aEnd - aData);
  // The patcher writes strictly in order, and a result the size of a small input stays small.
  if (aPos != output.written) std::abort();
  if (aPos + length > output.limit) return -1;
  volatile std::uint8_t sink = 0;
  for (std::uint64_t i = 0; i < length; ++i) sink = sink ^ aData[i];  // every byte handed over is readable
  output.written += length;
  return static_cast<std::int32_t>(length);
}

void RepairFormat3(std::uint8_t* aDiff, std::size_t aSize, const std::uint8_t* aOld, std::size_t aOldSize) {
  if (aSize < kHeaderSize) return;
  auto put = [&](std::size_t aOffset, std::uint64_t aValue) {
    for (int i = 0; i < 8; ++i) aDiff[aOffset + i] = static_cast<std::uint8_t>(aValue >> (8 * i));
  };
  put(8, aOldSize);
  put(72, XXH3_64bits(aOld, aOldSize));
  put(88, XXH3_64bits(aDiff + kHeaderSize, aSize - kHeaderSize));
  put(kHeaderSize - 8, XXH3_64bits(aDiff, kHeaderSize - 8));
}

// A format 4 header is rewritten for the old data given (its size, checksum and table), keeping the new
// size, and the check is made to fit the body that follows.
void RepairFormat4(TBytes& aDiff, const std::uint8_t* aOld, std::size_t aOldSize) {
  TPackedHeader header;
  if (ParsePackedHeader(aDiff.data(), aDiff.size(), header) != GX_HDIFF_OK) return;
  header.oldSize = aOldSize;
  header.oldHash = XXH3_64bits(aOld, aOldSize);
  // An old table cut down to the old data given, so that the table filter is reached too.
  if ((header.flags & kFlagTableFilter) != 0) {
    TDeltaTable& table = header.oldTable;
    table.pos = std::min<std::uint64_t>(table.pos, aOldSize);
    table.count = std::min<std::uint64_t>(table.count, (aOldSize - table.pos) / table.stride);
  }
  TBytes repaired = WritePackedHeader(header);
  const std::size_t headSize = repaired.size();
  repaired.resize(headSize + 4);
  repaired.insert(repaired.end(), aDiff.begin() + static_cast<std::ptrdiff_t>(header.size), aDiff.end());
  const std::uint32_t check = PackedCheck({repaired.data(), headSize},
                                          {repaired.data() + headSize + 4, repaired.size() - headSize - 4});
  for (int i = 0; i < 4; ++i) repaired[headSize + i] = static_cast<std::uint8_t>(check >> (8 * i));
  aDiff = std::move(repaired);
}

void RepairChecksums(TBytes& aDiff, const std::uint8_t* aOld, std::size_t aOldSize) {
  if (aDiff.size() > kPackedLead && (aDiff[4] == kFormatVersion || aDiff[4] == kFormat4Version))
    RepairFormat4(aDiff, aOld, aOldSize);
  else
    RepairFormat3(aDiff.data(), aDiff.size(), aOld, aOldSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  if (aSize < 3) return 0;
  const std::size_t oldSize = std::min<std::size_t>(aData[0] | (aData[1] << 8), aSize - 3);
  const TFuzzBytes old{aData + 2, oldSize};
  const bool repair = (aData[2 + oldSize] & 1) != 0;
  TBytes diffBytes(aData + 3 + oldSize, aData + aSize);
  if (repair) RepairChecksums(diffBytes, old.data, old.size);
  const TFuzzBytes diff{diffBytes.data(), diffBytes.size()};

  const TStreamInput oldInput{nullptr, old.size, &ReadFuzz, const_cast<TFuzzBytes*>(&old)};
  const TStreamInput diffInput{nullptr, diff.size, &ReadFuzz, const_cast<TFuzzBytes*>(&diff)};
  TSingleCompressedDiffInfo info{};
  if (ReadDiffInfo(info, diffInput, 0) != GX_HDIFF_OK) return 0;
  TFuzzOutput output;
  output.limit = 1 << 20;
  TStreamOutput out{nullptr, 0, nullptr, &WriteFuzz, &output};
  // The work buffer the diff asks for, so that the patcher proper is reached; diffs that ask for more
  // than the program ever gives are turned away, which is worth covering too.
  TBytes cache(info.stepMemSize <= 262144 ? info.stepMemSize : 65536);
  const int result =
      PatchDiff({&out, &oldInput, &diffInput, info.diffDataPos, info.uncompressedSize, info.compressedSize,
                 info.coverCount, static_cast<std::uint32_t>(info.stepMemSize), cache.data(),
                 cache.data() + cache.size()});
  // Success means the whole promised result was written.
  if (result == GX_HDIFF_OK && output.written != info.newDataSize) std::abort();
  return 0;
}

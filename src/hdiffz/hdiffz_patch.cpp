// Reading diff headers and applying diffs. Everything here distrusts the diff: each read is bounded by
// the stream it belongs to, each count is checked against what is left, and the work memory is the
// caller's buffer alone. The old data and the diff data are checked by their checksums before the first
// byte is written; the result is checked against the new data's checksum at the end.
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "hdiffz_internal.h"

namespace gx::hdiffz {
namespace {

#define GX_RETURN_IF_ERROR(aExpression)         \
  do {                                          \
    const int result_ = (aExpression);          \
    if (result_ != GX_HDIFF_OK) return result_; \
  } while (false)

#define GX_RETURN_ERROR_IF(aCondition, aCode) \
  do {                                        \
    if (aCondition) return (aCode);           \
  } while (false)

int ReadRange(const TStreamInput& aInput, std::uint64_t aPos, std::uint8_t* aOut, std::size_t aLength) {
  GX_RETURN_ERROR_IF(aPos > aInput.StreamSize || aLength > aInput.StreamSize - aPos, GX_HDIFF_READ_FAILED);
  if (aLength == 0) return GX_HDIFF_OK;
  const std::int32_t got = aInput.R(&aInput, aPos, aOut, aOut + aLength);
  GX_RETURN_ERROR_IF(got != static_cast<std::int32_t>(aLength), GX_HDIFF_READ_FAILED);
  return GX_HDIFF_OK;
}

// One stream of the diff body, read forwards through a buffer (a slice of the work buffer, or a small one
// of its own for the sizes at the start of a section).
class TStreamReader {
 public:
  TStreamReader(const TStreamInput& aDiff, std::uint64_t aBegin, std::uint64_t aSize, std::uint8_t* aBuffer,
                std::size_t aCapacity)
      : fDiff(aDiff), fNext(aBegin), fLeft(aSize), fBuffer(aBuffer), fCapacity(aCapacity) {}

  bool AtEnd() const { return fAt == fHave && fLeft == 0; }
  // Where in the diff the next byte comes from.
  std::uint64_t Position() const { return fNext - (fHave - fAt); }

  int Read(std::uint8_t* aOut, std::size_t aLength) {
    while (aLength > 0) {
      if (fAt == fHave) GX_RETURN_IF_ERROR(Fill());
      const std::size_t n = std::min(aLength, fHave - fAt);
      std::memcpy(aOut, fBuffer + fAt, n);
      fAt += n;
      aOut += n;
      aLength -= n;
    }
    return GX_HDIFF_OK;
  }

  int ReadVarint(std::uint64_t& aValue) {
    aValue = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (fAt == fHave) GX_RETURN_IF_ERROR(Fill());
      const std::uint8_t byte = fBuffer[fAt++];
      // The tenth byte may only carry the top bit of a 64-bit value.
      GX_RETURN_ERROR_IF(shift == 63 && byte > 1, GX_HDIFF_CORRUPT_DATA);
      aValue |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return GX_HDIFF_OK;
    }
    return GX_HDIFF_CORRUPT_DATA;
  }

 private:
  int Fill() {
    GX_RETURN_ERROR_IF(fLeft == 0, GX_HDIFF_CORRUPT_DATA);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(fLeft, fCapacity));
    GX_RETURN_IF_ERROR(ReadRange(fDiff, fNext, fBuffer, n));
    fNext += n;
    fLeft -= n;
    fAt = 0;
    fHave = n;
    return GX_HDIFF_OK;
  }

  const TStreamInput& fDiff;
  std::uint64_t fNext;
  std::uint64_t fLeft;
  std::uint8_t* fBuffer;
  std::size_t fCapacity;
  std::size_t fAt = 0;
  std::size_t fHave = 0;
};

struct TXxh3Deleter {
  void operator()(XXH3_state_t* aState) const { XXH3_freeState(aState); }
};
using TXxh3 = std::unique_ptr<XXH3_state_t, TXxh3Deleter>;

TXxh3 NewHash() {
  TXxh3 state(XXH3_createState());
  if (state == nullptr) throw std::bad_alloc();
  XXH3_64bits_reset(state.get());
  return state;
}

int HashRange(const TStreamInput& aInput, std::uint64_t aPos, std::uint64_t aSize, std::uint8_t* aBuffer,
              std::size_t aCapacity, std::uint64_t& aHash) {
  const TXxh3 state = NewHash();
  while (aSize > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(aSize, aCapacity));
    GX_RETURN_IF_ERROR(ReadRange(aInput, aPos, aBuffer, n));
    XXH3_64bits_update(state.get(), aBuffer, n);
    aPos += n;
    aSize -= n;
  }
  aHash = XXH3_64bits_digest(state.get());
  return GX_HDIFF_OK;
}

int ReadHeaderAt(const TStreamInput& aDiff, std::uint64_t aPos, TDiffHeader& aHeader) {
  GX_RETURN_ERROR_IF(aDiff.R == nullptr, GX_HDIFF_INVALID_ARGUMENT);
  std::uint8_t head[kHeaderSize] = {};
  GX_RETURN_ERROR_IF(aPos > aDiff.StreamSize, GX_HDIFF_NOT_A_DIFF);
  const std::uint64_t available = aDiff.StreamSize - aPos;
  // Tell "not a diff at all" from "a diff cut short" by the magic, when there is one to read.
  if (available < kHeaderSize) {
    GX_RETURN_ERROR_IF(available < sizeof(kMagic), GX_HDIFF_NOT_A_DIFF);
    GX_RETURN_IF_ERROR(ReadRange(aDiff, aPos, head, sizeof(kMagic)));
    GX_RETURN_ERROR_IF(std::memcmp(head, kMagic, sizeof(kMagic)) != 0, GX_HDIFF_NOT_A_DIFF);
    return GX_HDIFF_CORRUPT_HEADER;
  }
  GX_RETURN_IF_ERROR(ReadRange(aDiff, aPos, head, kHeaderSize));
  GX_RETURN_IF_ERROR(ParseHeader(head, aHeader));
  GX_RETURN_ERROR_IF(aHeader.BodySize() > available - kHeaderSize, GX_HDIFF_CORRUPT_HEADER);
  return GX_HDIFF_OK;
}

// Where the streams of a section lie: the section starts with the sizes of all streams but the last.
template <std::size_t N>
int SplitSection(const TStreamInput& aDiff, std::uint64_t aPos, std::uint64_t aSize,
                 std::array<std::pair<std::uint64_t, std::uint64_t>, N>& aStreams) {
  // Room for N - 1 sizes of the longest length ReadVarint accepts (10 bytes), so one read brings them all;
  // a size that runs past the section fails as it would in any other stream.
  std::uint8_t head[10 * (N - 1)] = {};
  TStreamReader reader(aDiff, aPos, aSize, head, sizeof(head));
  std::uint64_t sizes[N] = {};
  for (std::size_t i = 0; i + 1 < N; ++i) GX_RETURN_IF_ERROR(reader.ReadVarint(sizes[i]));
  std::uint64_t pos = reader.Position();
  std::uint64_t left = aSize - (pos - aPos);
  for (std::size_t i = 0; i < N; ++i) {
    if (i + 1 == N) sizes[i] = left;
    GX_RETURN_ERROR_IF(sizes[i] > left, GX_HDIFF_CORRUPT_DATA);
    aStreams[i] = {pos, sizes[i]};
    pos += sizes[i];
    left -= sizes[i];
  }
  return GX_HDIFF_OK;
}

// Reads go through callbacks that count in signed 32 bits: a huge work buffer is used in part only.
std::size_t UsableCache(const TPatchArgs& aArgs) {
  return std::min<std::size_t>(static_cast<std::size_t>(aArgs.cacheEnd - aArgs.cache), std::size_t{1} << 30);
}

std::uint64_t ZigZagDecode(std::uint64_t aValue) {
  return (aValue >> 1) ^ (~(aValue & 1) + 1);
}

// The differences of all covers, decoded from (zeros, literals) pairs.
class TRunDecoder {
 public:
  TRunDecoder(TStreamReader& aZeroRuns, TStreamReader& aLiteralRuns, TStreamReader& aLiterals)
      : fZeroRuns(aZeroRuns), fLiteralRuns(aLiteralRuns), fLiterals(aLiterals) {}

  // Adds the next aLength differences to aData in place.
  int Apply(std::uint8_t* aData, std::size_t aLength) {
    while (aLength > 0) {
      if (fZeros == 0 && fLiteralCount == 0) {
        GX_RETURN_IF_ERROR(fZeroRuns.ReadVarint(fZeros));
        GX_RETURN_IF_ERROR(fLiteralRuns.ReadVarint(fLiteralCount));
        GX_RETURN_ERROR_IF(fZeros == 0 && fLiteralCount == 0, GX_HDIFF_CORRUPT_DATA);
      }
      if (fZeros > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(fZeros, aLength));
        fZeros -= n;
        aData += n;
        aLength -= n;
        continue;
      }
      std::uint8_t deltas[512];
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>({fLiteralCount, aLength, sizeof(deltas)}));
      GX_RETURN_IF_ERROR(fLiterals.Read(deltas, n));
      for (std::size_t i = 0; i < n; ++i) aData[i] = static_cast<std::uint8_t>(aData[i] + deltas[i]);
      fLiteralCount -= n;
      aData += n;
      aLength -= n;
    }
    return GX_HDIFF_OK;
  }

  bool AtEnd() const { return fZeros == 0 && fLiteralCount == 0; }

 private:
  TStreamReader& fZeroRuns;
  TStreamReader& fLiteralRuns;
  TStreamReader& fLiterals;
  std::uint64_t fZeros = 0;
  std::uint64_t fLiteralCount = 0;
};

class TPatcher {
 public:
  TPatcher(const TPatchArgs& aArgs, const TDiffHeader& aHeader)
      : fArgs(aArgs), fHeader(aHeader), fNewHash(NewHash()) {
    if ((aHeader.flags & kFlagBranchFilter) != 0) fBranches.emplace(aHeader.newSize);
  }

  // Lays out the diff's streams over the work buffer: a small slice for each length stream, larger ones
  // for the literals and the extra bytes, the rest for one chunk of old and new data.
  int Open(std::uint64_t aBodyPos) {
    const TStreamInput& diff = *fArgs.diff;
    std::array<std::pair<std::uint64_t, std::uint64_t>, 3> control;
    std::array<std::pair<std::uint64_t, std::uint64_t>, 2> runs;
    GX_RETURN_IF_ERROR(SplitSection(diff, aBodyPos, fHeader.controlSize, control));
    GX_RETURN_IF_ERROR(SplitSection(diff, aBodyPos + fHeader.controlSize, fHeader.runsSize, runs));
    std::uint8_t* cache = fArgs.cache;
    const std::size_t size = UsableCache(fArgs);
    const std::size_t small = size / 16;
    const std::size_t large = size / 4;
    fGaps.emplace(diff, control[0].first, control[0].second, cache, small);
    fOffsets.emplace(diff, control[1].first, control[1].second, cache + small, small);
    fLengths.emplace(diff, control[2].first, control[2].second, cache + 2 * small, small);
    fZeroRuns.emplace(diff, runs[0].first, runs[0].second, cache + 3 * small, small);
    fLiteralRuns.emplace(diff, runs[1].first, runs[1].second, cache + 4 * small, small);
    std::uint64_t pos = aBodyPos + fHeader.controlSize + fHeader.runsSize;
    fLiterals.emplace(diff, pos, fHeader.literalsSize, cache + 5 * small, large);
    pos += fHeader.literalsSize;
    fExtra.emplace(diff, pos, fHeader.extraSize, cache + 5 * small + large, large);
    fChunk = cache + 5 * small + 2 * large;
    fChunkSize = size - (5 * small + 2 * large);
    // Filtering a window of old data needs the bytes just around it as well.
    if (fBranches) fChunkSize -= kBranchLead + kBranchTail;
    fDecoder.emplace(*fZeroRuns, *fLiteralRuns, *fLiterals);
    return GX_HDIFF_OK;
  }

  int Run() {
    std::uint64_t oldEnd = 0;
    for (std::uint64_t i = 0; i < fHeader.coverCount; ++i) {
      std::uint64_t gap = 0;
      std::uint64_t offset = 0;
      std::uint64_t length = 0;
      GX_RETURN_IF_ERROR(fGaps->ReadVarint(gap));
      GX_RETURN_IF_ERROR(fOffsets->ReadVarint(offset));
      GX_RETURN_IF_ERROR(fLengths->ReadVarint(length));
      GX_RETURN_ERROR_IF(length >= fHeader.newSize, GX_HDIFF_CORRUPT_DATA);
      ++length;
      GX_RETURN_IF_ERROR(CopyExtra(gap));
      // Unsigned arithmetic wraps by design here; the range check below catches every wrong result.
      const std::uint64_t oldPos = oldEnd + gap + ZigZagDecode(offset);
      GX_RETURN_ERROR_IF(oldPos > fHeader.oldSize || length > fHeader.oldSize - oldPos,
                         GX_HDIFF_CORRUPT_DATA);
      GX_RETURN_ERROR_IF(length > fHeader.newSize - fOut, GX_HDIFF_CORRUPT_DATA);
      GX_RETURN_IF_ERROR(CopyCover(oldPos, length));
      oldEnd = oldPos + length;
    }
    GX_RETURN_IF_ERROR(CopyExtra(fHeader.newSize - fOut));
    GX_RETURN_ERROR_IF(!fGaps->AtEnd() || !fOffsets->AtEnd() || !fLengths->AtEnd() || !fZeroRuns->AtEnd() ||
                           !fLiteralRuns->AtEnd() || !fLiterals->AtEnd() || !fExtra->AtEnd() ||
                           !fDecoder->AtEnd() || (fBranches && !fBranches->Idle()),
                       GX_HDIFF_CORRUPT_DATA);
    GX_RETURN_ERROR_IF(XXH3_64bits_digest(fNewHash.get()) != fHeader.newHash, GX_HDIFF_NEW_DATA_MISMATCH);
    return GX_HDIFF_OK;
  }

 private:
  int CopyExtra(std::uint64_t aLength) {
    GX_RETURN_ERROR_IF(aLength > fHeader.newSize - fOut, GX_HDIFF_CORRUPT_DATA);
    while (aLength > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(aLength, fChunkSize));
      GX_RETURN_IF_ERROR(fExtra->Read(fChunk, n));
      GX_RETURN_IF_ERROR(Write(fChunk, n));
      aLength -= n;
    }
    return GX_HDIFF_OK;
  }

  int CopyCover(std::uint64_t aOldPos, std::uint64_t aLength) {
    while (aLength > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(aLength, fChunkSize));
      std::uint8_t* data = fChunk;
      if (fBranches) {
        // The filtered old bytes, made from the real ones with enough context on both sides.
        const std::uint64_t lead = std::min<std::uint64_t>(aOldPos, kBranchLead);
        const std::uint64_t tail = std::min<std::uint64_t>(fHeader.oldSize - (aOldPos + n), kBranchTail);
        const auto window = static_cast<std::size_t>(lead + n + tail);
        GX_RETURN_IF_ERROR(ReadRange(*fArgs.old, aOldPos - lead, fChunk, window));
        EncodeBranches(fChunk, window, aOldPos - lead, fHeader.oldSize);
        data += lead;
      } else {
        GX_RETURN_IF_ERROR(ReadRange(*fArgs.old, aOldPos, fChunk, n));
      }
      GX_RETURN_IF_ERROR(fDecoder->Apply(data, n));
      GX_RETURN_IF_ERROR(Write(data, n));
      aOldPos += n;
      aLength -= n;
    }
    return GX_HDIFF_OK;
  }

  // Hands on aLength bytes of the (filtered) new data.
  int Write(std::uint8_t* aData, std::size_t aLength) {
    fOut += aLength;
    if (fBranches) return fBranches->Feed(aData, aLength, fEmit);
    return Emit(aData, aLength);
  }

  int Emit(const std::uint8_t* aData, std::size_t aLength) {
    XXH3_64bits_update(fNewHash.get(), aData, aLength);
    const std::int32_t written = fArgs.out->W(fArgs.out, fWritten, aData, aData + aLength);
    GX_RETURN_ERROR_IF(written != static_cast<std::int32_t>(aLength), GX_HDIFF_WRITE_FAILED);
    fWritten += aLength;
    return GX_HDIFF_OK;
  }

  static constexpr std::size_t kBranchLead = 8;
  static constexpr std::size_t kBranchTail = 4;

  const TPatchArgs& fArgs;
  const TDiffHeader& fHeader;
  TXxh3 fNewHash;
  std::optional<TStreamReader> fGaps, fOffsets, fLengths, fZeroRuns, fLiteralRuns, fLiterals, fExtra;
  std::optional<TRunDecoder> fDecoder;
  std::uint8_t* fChunk = nullptr;
  std::size_t fChunkSize = 0;
  // New bytes produced, and real new bytes written (fewer while the branch filter holds some back).
  std::uint64_t fOut = 0;
  std::uint64_t fWritten = 0;
  std::optional<TBranchDecoder> fBranches;
  const TBranchDecoder::TSink fEmit = [this](const std::uint8_t* aData, std::size_t aLength) {
    return Emit(aData, aLength);
  };
};

}  // namespace

int ReadDiffInfo(TSingleCompressedDiffInfo& aInfo, const TStreamInput& aDiff, std::uint64_t aPos) {
  TDiffHeader header;
  GX_RETURN_IF_ERROR(ReadHeaderAt(aDiff, aPos, header));
  std::memset(&aInfo, 0, sizeof(aInfo));
  aInfo.newDataSize = header.newSize;
  aInfo.oldDataSize = header.oldSize;
  aInfo.uncompressedSize = header.BodySize();
  aInfo.compressedSize = 0;
  aInfo.diffDataPos = aPos + kHeaderSize;
  aInfo.coverCount = header.coverCount;
  aInfo.stepMemSize = header.stepMemSize;
  return GX_HDIFF_OK;
}

int PatchDiff(const TPatchArgs& aArgs) {
  GX_RETURN_ERROR_IF(aArgs.out == nullptr || aArgs.old == nullptr || aArgs.diff == nullptr ||
                         aArgs.out->W == nullptr || aArgs.old->R == nullptr || aArgs.diff->R == nullptr ||
                         aArgs.cache == nullptr || aArgs.cacheEnd < aArgs.cache,
                     GX_HDIFF_INVALID_ARGUMENT);
  GX_RETURN_ERROR_IF(aArgs.compressedSize != 0, GX_HDIFF_UNSUPPORTED_COMPRESS);
  GX_RETURN_ERROR_IF(aArgs.diffDataPos < kHeaderSize, GX_HDIFF_INFO_MISMATCH);
  TDiffHeader header;
  GX_RETURN_IF_ERROR(ReadHeaderAt(*aArgs.diff, aArgs.diffDataPos - kHeaderSize, header));
  GX_RETURN_ERROR_IF(aArgs.uncompressedSize != header.BodySize() || aArgs.coverCount != header.coverCount ||
                         aArgs.stepMemSize != header.stepMemSize,
                     GX_HDIFF_INFO_MISMATCH);
  const std::size_t cacheSize = UsableCache(aArgs);
  GX_RETURN_ERROR_IF(cacheSize < header.stepMemSize || cacheSize < kMinWorkBuffer,
                     GX_HDIFF_WORK_BUFFER_TOO_SMALL);

  // Nothing is written until the old data and the diff data have proven to be the right ones.
  GX_RETURN_ERROR_IF(aArgs.old->StreamSize != header.oldSize, GX_HDIFF_OLD_DATA_MISMATCH);
  std::uint64_t hash = 0;
  GX_RETURN_IF_ERROR(HashRange(*aArgs.old, 0, header.oldSize, aArgs.cache, cacheSize, hash));
  GX_RETURN_ERROR_IF(hash != header.oldHash, GX_HDIFF_OLD_DATA_MISMATCH);
  GX_RETURN_IF_ERROR(
      HashRange(*aArgs.diff, aArgs.diffDataPos, header.BodySize(), aArgs.cache, cacheSize, hash));
  GX_RETURN_ERROR_IF(hash != header.bodyHash, GX_HDIFF_CORRUPT_DATA);

  TPatcher patcher(aArgs, header);
  GX_RETURN_IF_ERROR(patcher.Open(aArgs.diffDataPos));
  return patcher.Run();
}

}  // namespace gx::hdiffz

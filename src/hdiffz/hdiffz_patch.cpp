// Reading diff headers and applying diffs. Everything here distrusts the diff: each read is bounded by
// the stream it belongs to, each count is checked against what is left, and the work memory is the
// caller's buffer, plus for each packed stream a 64 KiB input buffer and a dictionary of at most 8 MiB, and
// for joined streams their unpacked bytes (at most kMaxJoinedRaw).
// The old data and the diff data are checked by their checksums before the first byte is written; the
// result is checked against the new data's checksum at the end.
#include <lzma.h>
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

// The size of the next read into a buffer: reads start at 16 KiB and double up to the whole buffer. The
// first touch of every page of the work buffer costs a page fault, which for a patch of a few hundred
// kilobytes is a good part of its time; a large patch soon reads in whole buffers all the same.
class TReadPiece {
 public:
  explicit TReadPiece(std::size_t aMax = 0) : fNow(std::min(kFirst, aMax)), fMax(aMax) {}
  // Up to aWanted bytes; a read that fills the whole piece makes the next one larger.
  std::size_t Take(std::uint64_t aWanted) {
    if (aWanted < fNow) return static_cast<std::size_t>(aWanted);
    const std::size_t now = fNow;
    fNow = std::min(fNow * 2, fMax);
    return now;
  }

 private:
  static constexpr std::size_t kFirst = std::size_t{16} << 10;
  std::size_t fNow;
  std::size_t fMax;
};

// One stream of the diff body, read forwards through a buffer (a slice of the work buffer, or a small one
// of its own for the sizes at the start of a section). A packed stream is unpacked into that buffer.
class TStreamReader {
 public:
  TStreamReader(const TStreamInput& aDiff, std::uint64_t aBegin, std::uint64_t aSize, std::uint8_t* aBuffer,
                std::size_t aCapacity)
      : fDiff(aDiff), fNext(aBegin), fLeft(aSize), fRawLeft(aSize), fBuffer(aBuffer), fPiece(aCapacity) {}

  // Makes this a packed stream that unpacks to aRaw bytes.
  int Unpack(std::uint64_t aRaw) {
    lzma_options_lzma options{};
    options.dict_size = PackDictionarySize(aRaw);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    fLzma = std::make_unique<TLzmaStream>();
    const lzma_ret started = lzma_raw_decoder(&fLzma->stream, filters);
    if (started == LZMA_MEM_ERROR) throw std::bad_alloc();
    GX_RETURN_ERROR_IF(started != LZMA_OK, GX_HDIFF_CORRUPT_DATA);
    fPacked.resize(static_cast<std::size_t>(std::min<std::uint64_t>(fLeft, kPackedBuffer)));
    fRawLeft = aRaw;
    return GX_HDIFF_OK;
  }

  // Whether every byte was read (and a packed stream ended exactly there).
  bool AtEnd() {
    if (fAt != fHave || fRawLeft != 0) return false;
    if (!fLzma) return true;
    if (!fLzmaEnded) {
      std::uint8_t beyond = 0;
      std::size_t produced = 0;
      if (Decode(&beyond, 1, produced) != GX_HDIFF_OK || produced != 0) return false;
    }
    return fLzmaEnded && fLzma->stream.avail_in == 0 && fLeft == 0;
  }
  // Where in the diff the next byte comes from (of a stored stream).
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
  static constexpr std::size_t kPackedBuffer = std::size_t{64} << 10;

  int Fill() {
    GX_RETURN_ERROR_IF(fRawLeft == 0, GX_HDIFF_CORRUPT_DATA);
    const std::size_t n = fPiece.Take(fRawLeft);
    if (fLzma) {
      std::size_t produced = 0;
      GX_RETURN_IF_ERROR(Decode(fBuffer, n, produced));
      GX_RETURN_ERROR_IF(produced == 0, GX_HDIFF_CORRUPT_DATA);
      fRawLeft -= produced;
      fAt = 0;
      fHave = produced;
      return GX_HDIFF_OK;
    }
    GX_RETURN_IF_ERROR(ReadRange(fDiff, fNext, fBuffer, n));
    fNext += n;
    fLeft -= n;
    fRawLeft -= n;
    fAt = 0;
    fHave = n;
    return GX_HDIFF_OK;
  }

  // Unpacks up to aSize bytes, at least one unless the packed stream ends or is broken.
  int Decode(std::uint8_t* aOut, std::size_t aSize, std::size_t& aProduced) {
    lzma_stream& stream = fLzma->stream;
    stream.next_out = aOut;
    stream.avail_out = aSize;
    while (stream.avail_out == aSize && !fLzmaEnded) {
      if (stream.avail_in == 0 && fLeft > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(fLeft, fPacked.size()));
        GX_RETURN_IF_ERROR(ReadRange(fDiff, fNext, fPacked.data(), n));
        fNext += n;
        fLeft -= n;
        stream.next_in = fPacked.data();
        stream.avail_in = n;
      }
      const lzma_ret result = lzma_code(&stream, LZMA_RUN);
      if (result == LZMA_STREAM_END)
        fLzmaEnded = true;
      else if (result == LZMA_MEM_ERROR)
        throw std::bad_alloc();
      // Anything else, a stream that stops short (no progress: LZMA_BUF_ERROR) included, is a broken diff.
      else
        GX_RETURN_ERROR_IF(result != LZMA_OK, GX_HDIFF_CORRUPT_DATA);
    }
    aProduced = aSize - stream.avail_out;
    return GX_HDIFF_OK;
  }

  const TStreamInput& fDiff;
  std::uint64_t fNext;
  // Stored bytes left in the diff, and bytes left to hand out.
  std::uint64_t fLeft;
  std::uint64_t fRawLeft;
  std::uint8_t* fBuffer;
  TReadPiece fPiece;
  std::size_t fAt = 0;
  std::size_t fHave = 0;
  std::unique_ptr<TLzmaStream> fLzma;
  std::vector<std::uint8_t> fPacked;
  bool fLzmaEnded = false;
};

// Hashes aSize bytes of the input at aPos, after what aState already holds.
int HashRange(const TStreamInput& aInput, std::uint64_t aPos, std::uint64_t aSize, std::uint8_t* aBuffer,
              std::size_t aCapacity, XXH3_state_t& aState, std::uint64_t& aHash) {
  GX_RETURN_ERROR_IF(aCapacity == 0, GX_HDIFF_WORK_BUFFER_TOO_SMALL);
  TReadPiece piece(aCapacity);
  while (aSize > 0) {
    const std::size_t n = piece.Take(aSize);
    GX_RETURN_IF_ERROR(ReadRange(aInput, aPos, aBuffer, n));
    XXH3_64bits_update(&aState, aBuffer, n);
    aPos += n;
    aSize -= n;
  }
  aHash = XXH3_64bits_digest(&aState);
  return GX_HDIFF_OK;
}

int HashRange(const TStreamInput& aInput, std::uint64_t aPos, std::uint64_t aSize, std::uint8_t* aBuffer,
              std::size_t aCapacity, std::uint64_t& aHash) {
  return HashRange(aInput, aPos, aSize, aBuffer, aCapacity, *NewHash(), aHash);
}

// A format 3 header at aPos.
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

// A format 4 header at aPos, read whole (it is at most kMaxPackedHeader bytes).
int ReadPackedHeaderAt(const TStreamInput& aDiff, std::uint64_t aPos, TPackedHeader& aHeader,
                       std::uint8_t (&aBytes)[kMaxPackedHeader]) {
  const std::uint64_t available = aDiff.StreamSize - aPos;
  const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(available, kMaxPackedHeader));
  GX_RETURN_IF_ERROR(ReadRange(aDiff, aPos, aBytes, size));
  GX_RETURN_IF_ERROR(ParsePackedHeader(aBytes, size, aHeader));
  GX_RETURN_ERROR_IF(aHeader.BodySize() > available - aHeader.size, GX_HDIFF_CORRUPT_HEADER);
  return GX_HDIFF_OK;
}

// Whether the diff at aPos is of format 4 or 5: its magic and version byte.
bool IsPackedAt(const TStreamInput& aDiff, std::uint64_t aPos) {
  std::uint8_t lead[kPackedLead] = {};
  if (aPos > aDiff.StreamSize || aDiff.StreamSize - aPos < kPackedLead ||
      ReadRange(aDiff, aPos, lead, kPackedLead) != GX_HDIFF_OK)
    return false;
  return std::memcmp(lead, kMagic, sizeof(kMagic)) == 0 &&
         (lead[4] == kFormatVersion || lead[4] == kFormat4Version);
}

// What the patcher needs of a diff of either format. With joined streams, the positions of the streams
// joined are in the joined stream unpacked, which lies packed in the diff at joinedPos.
struct TDiffPlan : TDiffData {
  std::uint64_t streamPos[kStreamCount] = {};
  TStreamSize streams[kStreamCount];
  std::uint64_t joinedPos = 0;
  std::uint64_t joinedStored = 0;
  std::uint64_t joinedRaw = 0;
};

// The streams of a format 3 body, found from the sizes at the start of its sections.
int PlanFormat3(const TStreamInput& aDiff, std::uint64_t aBodyPos, const TDiffHeader& aHeader,
                TDiffPlan& aPlan) {
  aPlan = {};
  static_cast<TDiffData&>(aPlan) = aHeader;
  std::array<std::pair<std::uint64_t, std::uint64_t>, 3> control;
  std::array<std::pair<std::uint64_t, std::uint64_t>, 2> runs;
  GX_RETURN_IF_ERROR(SplitSection(aDiff, aBodyPos, aHeader.controlSize, control));
  GX_RETURN_IF_ERROR(SplitSection(aDiff, aBodyPos + aHeader.controlSize, aHeader.runsSize, runs));
  const std::uint64_t literalsPos = aBodyPos + aHeader.controlSize + aHeader.runsSize;
  const std::pair<std::uint64_t, std::uint64_t> spans[kStreamCount] = {
      control[0],
      control[1],
      control[2],
      runs[0],
      runs[1],
      {literalsPos, aHeader.literalsSize},
      {literalsPos + aHeader.literalsSize, aHeader.extraSize}};
  for (std::size_t i = 0; i < kStreamCount; ++i) {
    aPlan.streamPos[i] = spans[i].first;
    aPlan.streams[i] = {spans[i].second, spans[i].second, false};
  }
  return GX_HDIFF_OK;
}

TDiffPlan PlanFormat4(std::uint64_t aBodyPos, const TPackedHeader& aHeader) {
  TDiffPlan plan;
  static_cast<TDiffData&>(plan) = aHeader;
  const bool joined = (aHeader.flags & kFlagJoinedStreams) != 0;
  std::uint64_t pos = joined ? 0 : aBodyPos;
  for (const TStreamId id : StreamsOf(aHeader.flags)) {
    if (!IsJoined(aHeader.flags, id)) continue;
    plan.streamPos[id] = pos;
    plan.streams[id] = aHeader.streams[id];
    pos += aHeader.streams[id].stored;
  }
  if (joined) {
    plan.joinedPos = aBodyPos;
    plan.joinedStored = aHeader.joinedStored;
    plan.joinedRaw = pos;
    pos = aBodyPos + aHeader.joinedStored;
  }
  for (const TStreamId id : StreamsOf(aHeader.flags)) {
    if (IsJoined(aHeader.flags, id)) continue;
    plan.streamPos[id] = pos;
    plan.streams[id] = aHeader.streams[id];
    pos += aHeader.streams[id].stored;
  }
  return plan;
}

// Reads go through callbacks that count in signed 32 bits: a huge work buffer is used in part only.
std::size_t UsableCache(const TPatchArgs& aArgs) {
  return std::min<std::size_t>(static_cast<std::size_t>(aArgs.cacheEnd - aArgs.cache), std::size_t{1} << 30);
}

// The work buffer holds a slice for every stream, five small ones and then two large ones, and after them
// the chunk that covers and extra bytes pass through.
struct TWorkLayout {
  std::size_t small;
  std::size_t large;
  std::span<std::uint8_t> chunk;
};
TWorkLayout LayOut(const TPatchArgs& aArgs) {
  const std::size_t size = UsableCache(aArgs);
  const std::size_t small = size / 16;
  const std::size_t large = size / 4;
  const std::size_t slices = 5 * small + 2 * large;
  return {small, large, {aArgs.cache + slices, size - slices}};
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
  TPatcher(const TPatchArgs& aArgs, const TDiffPlan& aPlan)
      : fArgs(aArgs), fPlan(aPlan), fNewHash(NewHash()) {
    if ((aPlan.flags & kFlagBranchFilter) != 0) fBranches.emplace(aPlan.newSize);
    if ((aPlan.flags & kFlagRipFilter) != 0) fRip.emplace(aPlan.newSize);
    if ((aPlan.flags & kFlagTableFilter) != 0) fTable.emplace(aPlan.newTable);
    if ((aPlan.flags & kFlagArm64Filter) != 0) fArm64.emplace(aPlan.newSize);
  }

  // Lays out the diff's streams over the work buffer: a small slice for each length stream, larger ones
  // for the literals and the extra bytes, the rest for one chunk of old and new data. Interleaved runs
  // take the literals' slice.
  int Open() {
    std::uint8_t* cache = fArgs.cache;
    const auto [small, large, chunk] = LayOut(fArgs);
    const bool interleaved = (fPlan.flags & kFlagInterleavedRuns) != 0;
    const std::pair<std::uint8_t*, std::size_t> slices[kStreamCount] = {
        {cache, small},
        {cache + small, small},
        {cache + 2 * small, small},
        interleaved ? std::pair{cache + 5 * small, large} : std::pair{cache + 3 * small, small},
        {cache + 4 * small, small},
        {cache + 5 * small, large},
        {cache + 5 * small + large, large}};
    const bool joined = (fPlan.flags & kFlagJoinedStreams) != 0;
    if (joined) GX_RETURN_IF_ERROR(UnpackJoined(chunk.data(), chunk.size()));
    for (const TStreamId id : StreamsOf(fPlan.flags)) {
      const TStreamSize& stream = fPlan.streams[id];
      const TStreamInput& source = IsJoined(fPlan.flags, id) ? fJoinedInput : *fArgs.diff;
      fStreams[id].emplace(source, fPlan.streamPos[id], stream.stored, slices[id].first, slices[id].second);
      if (stream.packed) GX_RETURN_IF_ERROR(fStreams[id]->Unpack(stream.raw));
    }
    fChunk = chunk.data();
    fChunkSize = chunk.size();
    // Filtering a window of old data needs the bytes just around it as well.
    if (Filtered()) fChunkSize -= kFilterLead + kFilterTail;
    fChunkPiece = TReadPiece(fChunkSize);
    // Interleaved, the pairs' lengths and literals come from one stream, in the order the decoder asks.
    if (interleaved)
      fDecoder.emplace(*fStreams[kRuns], *fStreams[kRuns], *fStreams[kRuns]);
    else
      fDecoder.emplace(*fStreams[kZeroRuns], *fStreams[kLiteralRuns], *fStreams[kLiterals]);
    return GX_HDIFF_OK;
  }

  int Run() {
    std::uint64_t oldEnd = 0;
    for (std::uint64_t i = 0; i < fPlan.coverCount; ++i) {
      std::uint64_t gap = 0;
      std::uint64_t offset = 0;
      std::uint64_t length = 0;
      GX_RETURN_IF_ERROR(fStreams[kGaps]->ReadVarint(gap));
      GX_RETURN_IF_ERROR(fStreams[kOffsets]->ReadVarint(offset));
      GX_RETURN_IF_ERROR(fStreams[kLengths]->ReadVarint(length));
      GX_RETURN_ERROR_IF(length >= fPlan.newSize, GX_HDIFF_CORRUPT_DATA);
      ++length;
      GX_RETURN_IF_ERROR(CopyExtra(gap));
      // Unsigned arithmetic wraps by design here; the range check below catches every wrong result.
      const std::uint64_t oldPos = oldEnd + gap + ZigZagDecode(offset);
      GX_RETURN_ERROR_IF(oldPos > fPlan.oldSize || length > fPlan.oldSize - oldPos, GX_HDIFF_CORRUPT_DATA);
      GX_RETURN_ERROR_IF(length > fPlan.newSize - fOut, GX_HDIFF_CORRUPT_DATA);
      GX_RETURN_IF_ERROR(CopyCover(oldPos, length));
      oldEnd = oldPos + length;
    }
    GX_RETURN_IF_ERROR(CopyExtra(fPlan.newSize - fOut));
    for (const TStreamId id : StreamsOf(fPlan.flags))
      GX_RETURN_ERROR_IF(!fStreams[id]->AtEnd(), GX_HDIFF_CORRUPT_DATA);
    GX_RETURN_ERROR_IF(!fDecoder->AtEnd() || (fBranches && !fBranches->Idle()) || (fRip && !fRip->Idle()) ||
                           (fArm64 && !fArm64->Idle()),
                       GX_HDIFF_CORRUPT_DATA);
    GX_RETURN_ERROR_IF(XXH3_64bits_digest(fNewHash.get()) != fPlan.newHash, GX_HDIFF_NEW_DATA_MISMATCH);
    return GX_HDIFF_OK;
  }

 private:
  // Unpacks the joined streams whole into memory of their own (the header bounds its size), through aBuffer.
  int UnpackJoined(std::uint8_t* aBuffer, std::size_t aCapacity) {
    GX_RETURN_ERROR_IF(fPlan.joinedRaw > kMaxJoinedRaw, GX_HDIFF_CORRUPT_DATA);
    fJoined.resize(static_cast<std::size_t>(fPlan.joinedRaw));
    TStreamReader reader(*fArgs.diff, fPlan.joinedPos, fPlan.joinedStored, aBuffer, aCapacity);
    GX_RETURN_IF_ERROR(reader.Unpack(fPlan.joinedRaw));
    GX_RETURN_IF_ERROR(reader.Read(fJoined.data(), fJoined.size()));
    GX_RETURN_ERROR_IF(!reader.AtEnd(), GX_HDIFF_CORRUPT_DATA);
    fJoinedInput = {nullptr, fJoined.size(), &ReadJoined, &fJoined};
    return GX_HDIFF_OK;
  }

  static std::int32_t ReadJoined(const TStreamInput* aStream, std::uint64_t aPos, std::uint8_t* aOut,
                                 std::uint8_t* aEnd) {
    const auto& bytes = *static_cast<const TBytes*>(aStream->ss);
    const auto length = static_cast<std::size_t>(aEnd - aOut);
    if (aPos > bytes.size() || length > bytes.size() - aPos) return -1;
    std::memcpy(aOut, bytes.data() + aPos, length);
    return static_cast<std::int32_t>(length);
  }

  int CopyExtra(std::uint64_t aLength) {
    GX_RETURN_ERROR_IF(aLength > fPlan.newSize - fOut, GX_HDIFF_CORRUPT_DATA);
    while (aLength > 0) {
      const std::size_t n = fChunkPiece.Take(aLength);
      GX_RETURN_IF_ERROR(fStreams[kExtra]->Read(fChunk, n));
      GX_RETURN_IF_ERROR(Write(fChunk, n));
      aLength -= n;
    }
    return GX_HDIFF_OK;
  }

  int CopyCover(std::uint64_t aOldPos, std::uint64_t aLength) {
    while (aLength > 0) {
      const std::size_t n = fChunkPiece.Take(aLength);
      std::uint8_t* data = fChunk;
      if (Filtered()) {
        // The filtered old bytes, made from the real ones with enough context on both sides: the table
        // filter is exact an entry and 3 bytes into a window, the RIP-relative filter 6 bytes after
        // that, the branch filter 8 bytes after that.
        const std::uint64_t lead = std::min<std::uint64_t>(aOldPos, kFilterLead);
        const std::uint64_t tail = std::min<std::uint64_t>(fPlan.oldSize - (aOldPos + n), kFilterTail);
        const auto window = static_cast<std::size_t>(lead + n + tail);
        GX_RETURN_IF_ERROR(ReadRange(*fArgs.old, aOldPos - lead, fChunk, window));
        if (fTable) EncodeTable(fChunk, window, aOldPos - lead, fPlan.oldTable);
        if (fRip) EncodeRipRelative(fChunk, window, aOldPos - lead, fPlan.oldSize);
        if (fBranches) EncodeBranches(fChunk, window, aOldPos - lead, fPlan.oldSize);
        if (fArm64) EncodeArm64(fChunk, window, aOldPos - lead, fPlan.oldSize);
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

  bool Filtered() const { return fBranches || fRip || fTable || fArm64; }

  // Hands on aLength bytes of the (filtered) new data: the filters are undone in the opposite order.
  int Write(std::uint8_t* aData, std::size_t aLength) {
    fOut += aLength;
    if (fBranches) return fBranches->Feed(aData, aLength, fAfterBranches);
    if (fArm64) return fArm64->Feed(aData, aLength, fEmit);
    return fAfterBranches(aData, aLength);
  }

  int Emit(std::uint8_t* aData, std::size_t aLength) {
    if (fTable) fTable->Feed(aData, aLength);
    XXH3_64bits_update(fNewHash.get(), aData, aLength);
    const std::int32_t written = fArgs.out->W(fArgs.out, fWritten, aData, aData + aLength);
    GX_RETURN_ERROR_IF(written != static_cast<std::int32_t>(aLength), GX_HDIFF_WRITE_FAILED);
    fWritten += aLength;
    return GX_HDIFF_OK;
  }

  static constexpr std::size_t kFilterLead = kMaxTableStride + 3 + 6 + 8;
  static constexpr std::size_t kFilterTail = 8;

  const TPatchArgs& fArgs;
  const TDiffPlan& fPlan;
  TXxh3 fNewHash;
  std::optional<TStreamReader> fStreams[kStreamCount];
  std::optional<TRunDecoder> fDecoder;
  std::uint8_t* fChunk = nullptr;
  std::size_t fChunkSize = 0;
  TReadPiece fChunkPiece;
  // New bytes produced, and real new bytes written (fewer while the branch filter holds some back).
  std::uint64_t fOut = 0;
  std::uint64_t fWritten = 0;
  std::optional<TBranchDecoder> fBranches;
  std::optional<TRipDecoder> fRip;
  std::optional<TTableDecoder> fTable;
  std::optional<TArm64Decoder> fArm64;
  // The joined streams, unpacked, and the input they are read from.
  TBytes fJoined;
  TStreamInput fJoinedInput{};
  const TBranchDecoder::TSink fEmit = [this](std::uint8_t* aData, std::size_t aLength) {
    return Emit(aData, aLength);
  };
  const TBranchDecoder::TSink fAfterBranches = [this](std::uint8_t* aData, std::size_t aLength) {
    return fRip ? fRip->Feed(aData, aLength, fEmit) : Emit(aData, aLength);
  };
};

}  // namespace

int ReadDiffInfo(TSingleCompressedDiffInfo& aInfo, const TStreamInput& aDiff, std::uint64_t aPos) {
  GX_RETURN_ERROR_IF(aDiff.R == nullptr, GX_HDIFF_INVALID_ARGUMENT);
  std::memset(&aInfo, 0, sizeof(aInfo));
  if (IsPackedAt(aDiff, aPos)) {
    TPackedHeader header;
    std::uint8_t bytes[kMaxPackedHeader];
    GX_RETURN_IF_ERROR(ReadPackedHeaderAt(aDiff, aPos, header, bytes));
    aInfo.newDataSize = header.newSize;
    aInfo.oldDataSize = header.oldSize;
    // Format 4's "data" starts right after the version byte, where no format 3 header could end.
    aInfo.uncompressedSize = header.size - kPackedLead + header.BodySize();
    aInfo.diffDataPos = aPos + kPackedLead;
    aInfo.coverCount = header.coverCount;
    aInfo.stepMemSize = header.stepMemSize;
    return GX_HDIFF_OK;
  }
  TDiffHeader header;
  GX_RETURN_IF_ERROR(ReadHeaderAt(aDiff, aPos, header));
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
  const std::size_t cacheSize = UsableCache(aArgs);
  // The checks read through the chunk, whose pages the patch touches next anyway.
  const std::span<std::uint8_t> chunk = LayOut(aArgs).chunk;
  const TStreamInput& diff = *aArgs.diff;
  // Nothing is written until the old data and the diff data have proven to be the right ones.
  auto checkOld = [&](std::uint64_t aSize, std::uint64_t aHash) -> int {
    GX_RETURN_ERROR_IF(aArgs.old->StreamSize != aSize, GX_HDIFF_OLD_DATA_MISMATCH);
    std::uint64_t hash = 0;
    GX_RETURN_IF_ERROR(HashRange(*aArgs.old, 0, aSize, chunk.data(), chunk.size(), hash));
    GX_RETURN_ERROR_IF(hash != aHash, GX_HDIFF_OLD_DATA_MISMATCH);
    return GX_HDIFF_OK;
  };
  auto checkCall = [&](std::uint64_t aDataSize, std::uint64_t aCoverCount,
                       std::uint64_t aStepMemSize) -> int {
    GX_RETURN_ERROR_IF(aArgs.uncompressedSize != aDataSize || aArgs.coverCount != aCoverCount ||
                           aArgs.stepMemSize != aStepMemSize,
                       GX_HDIFF_INFO_MISMATCH);
    GX_RETURN_ERROR_IF(cacheSize < aStepMemSize || cacheSize < kMinWorkBuffer,
                       GX_HDIFF_WORK_BUFFER_TOO_SMALL);
    return GX_HDIFF_OK;
  };

  TDiffPlan plan;
  if (aArgs.diffDataPos >= kPackedLead && IsPackedAt(diff, aArgs.diffDataPos - kPackedLead)) {
    const std::uint64_t headerPos = aArgs.diffDataPos - kPackedLead;
    TPackedHeader header;
    std::uint8_t bytes[kMaxPackedHeader];
    GX_RETURN_IF_ERROR(ReadPackedHeaderAt(diff, headerPos, header, bytes));
    GX_RETURN_IF_ERROR(
        checkCall(header.size - kPackedLead + header.BodySize(), header.coverCount, header.stepMemSize));
    GX_RETURN_IF_ERROR(checkOld(header.oldSize, header.oldHash));
    const TXxh3 state = NewHash();
    XXH3_64bits_update(state.get(), bytes, header.size - 4);
    std::uint64_t hash = 0;
    GX_RETURN_IF_ERROR(HashRange(diff, headerPos + header.size, header.BodySize(), chunk.data(), chunk.size(),
                                 *state, hash));
    GX_RETURN_ERROR_IF(static_cast<std::uint32_t>(hash) != header.check, GX_HDIFF_CORRUPT_DATA);
    plan = PlanFormat4(headerPos + header.size, header);
  } else {
    GX_RETURN_ERROR_IF(aArgs.diffDataPos < kHeaderSize, GX_HDIFF_INFO_MISMATCH);
    TDiffHeader header;
    GX_RETURN_IF_ERROR(ReadHeaderAt(diff, aArgs.diffDataPos - kHeaderSize, header));
    GX_RETURN_IF_ERROR(checkCall(header.BodySize(), header.coverCount, header.stepMemSize));
    GX_RETURN_IF_ERROR(checkOld(header.oldSize, header.oldHash));
    std::uint64_t hash = 0;
    GX_RETURN_IF_ERROR(
        HashRange(diff, aArgs.diffDataPos, header.BodySize(), chunk.data(), chunk.size(), hash));
    GX_RETURN_ERROR_IF(hash != header.bodyHash, GX_HDIFF_CORRUPT_DATA);
    GX_RETURN_IF_ERROR(PlanFormat3(diff, aArgs.diffDataPos, header, plan));
  }

  TPatcher patcher(aArgs, plan);
  GX_RETURN_IF_ERROR(patcher.Open());
  return patcher.Run();
}

}  // namespace gx::hdiffz

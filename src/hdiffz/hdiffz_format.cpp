// The diff header, the encoder of the four streams, and whole reads and writes through the callbacks.
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "hdiffz_internal.h"

namespace gx::hdiffz {
namespace {

void PutU32(std::uint8_t* aOut, std::uint32_t aValue) {
  for (int i = 0; i < 4; ++i) aOut[i] = static_cast<std::uint8_t>(aValue >> (8 * i));
}
void PutU64(std::uint8_t* aOut, std::uint64_t aValue) {
  for (int i = 0; i < 8; ++i) aOut[i] = static_cast<std::uint8_t>(aValue >> (8 * i));
}
std::uint32_t GetU32(const std::uint8_t* aIn) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | aIn[i];
  return value;
}
std::uint64_t GetU64(const std::uint8_t* aIn) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | aIn[i];
  return value;
}

void PutVarint(TBytes& aOut, std::uint64_t aValue) {
  while (aValue >= 0x80) {
    aOut.push_back(static_cast<std::uint8_t>(aValue | 0x80));
    aValue >>= 7;
  }
  aOut.push_back(static_cast<std::uint8_t>(aValue));
}

std::uint64_t ZigZag(std::int64_t aValue) {
  return (static_cast<std::uint64_t>(aValue) << 1) ^ static_cast<std::uint64_t>(aValue >> 63);
}

// A zero run shorter than this stays inside a literal run. Measured on executables and bundles, deflate
// does best when every zero run is its own (the run lengths are cheaper than the zeros among literals).
constexpr std::size_t kMinZeroRun = 1;

// Run-length codes the differences of all covers as one sequence of (zeros, literals) pairs, the two
// lengths in separate streams: zero runs are long and varied, literal runs short, and deflate's codes
// fit each kind better alone.
class TRunEncoder {
 public:
  TRunEncoder(TBytes& aZeros, TBytes& aLiteralRuns, TBytes& aLiterals)
      : fZeroRuns(aZeros), fLiteralRuns(aLiteralRuns), fLiterals(aLiterals) {}

  void Add(const std::uint8_t* aOld, const std::uint8_t* aNew, std::size_t aLength) {
    for (std::size_t i = 0; i < aLength; ++i) {
      const auto delta = static_cast<std::uint8_t>(aNew[i] - aOld[i]);
      if (delta == 0) {
        ++fPendingZeros;
        continue;
      }
      if (fPendingZeros > 0) {
        if (fLiteralCount > 0 && fPendingZeros < kMinZeroRun) {
          fLiterals.insert(fLiterals.end(), fPendingZeros, 0);
          fLiteralCount += fPendingZeros;
        } else {
          FlushPair();
          fZeros = fPendingZeros;
        }
        fPendingZeros = 0;
      }
      fLiterals.push_back(delta);
      ++fLiteralCount;
    }
  }

  void Finish() {
    if (fPendingZeros > 0) {
      FlushPair();
      fZeros = fPendingZeros;
      fPendingZeros = 0;
    }
    FlushPair();
  }

 private:
  void FlushPair() {
    if (fZeros == 0 && fLiteralCount == 0) return;
    PutVarint(fZeroRuns, fZeros);
    PutVarint(fLiteralRuns, fLiteralCount);
    fZeros = 0;
    fLiteralCount = 0;
  }

  TBytes& fZeroRuns;
  TBytes& fLiteralRuns;
  TBytes& fLiterals;
  std::uint64_t fZeros = 0;
  std::uint64_t fLiteralCount = 0;
  std::uint64_t fPendingZeros = 0;
};

// A section made of several streams: the sizes of all but the last, then the streams one after another.
void PutSection(TBytes& aOut, std::initializer_list<const TBytes*> aStreams) {
  std::size_t i = 0;
  for (const TBytes* stream : aStreams) {
    if (++i < aStreams.size()) PutVarint(aOut, stream->size());
  }
  for (const TBytes* stream : aStreams) aOut.insert(aOut.end(), stream->begin(), stream->end());
}

// The four sections of the body, in their order in the diff.
struct TSections {
  TBytes control;
  TBytes runs;
  TBytes literals;
  TBytes extra;
};

TBytes ControlSection(const std::vector<TCover>& aCovers) {
  TBytes gaps;
  TBytes offsets;
  TBytes lengths;
  std::uint64_t newEnd = 0;
  std::uint64_t oldEnd = 0;
  for (const TCover& cover : aCovers) {
    const std::uint64_t gap = cover.newPos - newEnd;
    PutVarint(gaps, gap);
    // Relative to the previous cover's alignment: a cover that follows a replaced stretch on the same
    // alignment costs a zero.
    const std::uint64_t sameAlignment = oldEnd + gap;
    PutVarint(offsets,
              ZigZag(static_cast<std::int64_t>(cover.oldPos) - static_cast<std::int64_t>(sameAlignment)));
    PutVarint(lengths, cover.length - 1);
    newEnd = cover.newPos + cover.length;
    oldEnd = cover.oldPos + cover.length;
  }
  TBytes section;
  PutSection(section, {&gaps, &offsets, &lengths});
  return section;
}

// The run section and the literals it refers to.
void EncodeRuns(std::span<const std::uint8_t> aOld, std::span<const std::uint8_t> aNew,
                const std::vector<TCover>& aCovers, TBytes& aRuns, TBytes& aLiterals) {
  TBytes zeroRuns;
  TBytes literalRuns;
  TRunEncoder runEncoder(zeroRuns, literalRuns, aLiterals);
  for (const TCover& cover : aCovers)
    runEncoder.Add(aOld.data() + cover.oldPos, aNew.data() + cover.newPos, cover.length);
  runEncoder.Finish();
  PutSection(aRuns, {&zeroRuns, &literalRuns});
}

// The new bytes before, between and after the covers.
TBytes ExtraSection(std::span<const std::uint8_t> aNew, const std::vector<TCover>& aCovers) {
  TBytes extra;
  std::uint64_t newEnd = 0;
  auto copyUpTo = [&](std::uint64_t aPos) {
    extra.insert(extra.end(), aNew.begin() + static_cast<std::ptrdiff_t>(newEnd),
                 aNew.begin() + static_cast<std::ptrdiff_t>(aPos));
  };
  for (const TCover& cover : aCovers) {
    copyUpTo(cover.newPos);
    newEnd = cover.newPos + cover.length;
  }
  copyUpTo(aNew.size());
  return extra;
}

// Everything in the header but the sizes of the sections and the checksum of the body.
TDiffHeader DataHeader(std::span<const std::uint8_t> aOld, std::span<const std::uint8_t> aNew,
                       std::uint64_t aCoverCount, std::uint32_t aStepMemSize, const TEncodeFilter* aFilter) {
  TDiffHeader header;
  header.oldSize = aOld.size();
  header.newSize = aNew.size();
  header.coverCount = aCoverCount;
  header.stepMemSize = std::clamp<std::uint64_t>(aStepMemSize, kMinWorkBuffer, kMaxStepMemSize);
  if (aFilter != nullptr) {
    header.flags = aFilter->flags;
    header.oldHash = aFilter->oldHash;
    header.newHash = aFilter->newHash;
  } else {
    header.oldHash = XXH3_64bits(aOld.data(), aOld.size());
    header.newHash = XXH3_64bits(aNew.data(), aNew.size());
  }
  return header;
}

// The header, completed with the sections' sizes and the body's checksum, followed by the sections.
TBytes Assemble(TDiffHeader aHeader, const TSections& aSections) {
  aHeader.controlSize = aSections.control.size();
  aHeader.runsSize = aSections.runs.size();
  aHeader.literalsSize = aSections.literals.size();
  aHeader.extraSize = aSections.extra.size();
  TBytes diff(kHeaderSize);
  diff.reserve(kHeaderSize + aHeader.BodySize());
  for (const TBytes* part : {&aSections.control, &aSections.runs, &aSections.literals, &aSections.extra})
    diff.insert(diff.end(), part->begin(), part->end());
  aHeader.bodyHash = XXH3_64bits(diff.data() + kHeaderSize, diff.size() - kHeaderSize);
  std::uint8_t head[kHeaderSize];
  WriteHeader(aHeader, head);
  std::memcpy(diff.data(), head, kHeaderSize);
  return diff;
}

}  // namespace

void WriteHeader(const TDiffHeader& aHeader, std::uint8_t (&aOut)[kHeaderSize]) {
  std::memcpy(aOut, kMagic, 4);
  PutU32(aOut + 4, kFormatVersion);
  const std::uint64_t fields[] = {aHeader.oldSize,      aHeader.newSize,     aHeader.coverCount,
                                  aHeader.stepMemSize,  aHeader.controlSize, aHeader.runsSize,
                                  aHeader.literalsSize, aHeader.extraSize,   aHeader.oldHash,
                                  aHeader.newHash,      aHeader.bodyHash,    aHeader.flags};
  for (std::size_t i = 0; i < std::size(fields); ++i) PutU64(aOut + 8 + 8 * i, fields[i]);
  PutU64(aOut + kHeaderSize - 8, XXH3_64bits(aOut, kHeaderSize - 8));
}

int ParseHeader(const std::uint8_t (&aIn)[kHeaderSize], TDiffHeader& aHeader) {
  if (std::memcmp(aIn, kMagic, 4) != 0) return GX_HDIFF_NOT_A_DIFF;
  if (GetU32(aIn + 4) != kFormatVersion) return GX_HDIFF_UNSUPPORTED_VERSION;
  if (GetU64(aIn + kHeaderSize - 8) != XXH3_64bits(aIn, kHeaderSize - 8)) return GX_HDIFF_CORRUPT_HEADER;
  std::uint64_t* fields[] = {&aHeader.oldSize,      &aHeader.newSize,     &aHeader.coverCount,
                             &aHeader.stepMemSize,  &aHeader.controlSize, &aHeader.runsSize,
                             &aHeader.literalsSize, &aHeader.extraSize,   &aHeader.oldHash,
                             &aHeader.newHash,      &aHeader.bodyHash,    &aHeader.flags};
  for (std::size_t i = 0; i < std::size(fields); ++i) *fields[i] = GetU64(aIn + 8 + 8 * i);
  // Every cover explains at least one new byte, and every extra byte is a new byte.
  const TDiffHeader& h = aHeader;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 62;
  if (h.oldSize > kLimit || h.newSize > kLimit || h.controlSize > kLimit || h.runsSize > kLimit ||
      h.literalsSize > kLimit || h.extraSize > kLimit)
    return GX_HDIFF_CORRUPT_HEADER;
  if (h.coverCount > h.newSize || h.extraSize > h.newSize || h.literalsSize > h.newSize)
    return GX_HDIFF_CORRUPT_HEADER;
  // A flag from a later writer changes what the streams mean: as good as a newer version.
  if ((h.flags & ~kKnownFlags) != 0) return GX_HDIFF_UNSUPPORTED_VERSION;
  if (h.stepMemSize < kMinWorkBuffer || h.stepMemSize > kMaxStepMemSize) return GX_HDIFF_CORRUPT_HEADER;
  return GX_HDIFF_OK;
}

TBytes EncodeDiff(std::span<const std::uint8_t> aOld, std::span<const std::uint8_t> aNew,
                  const std::vector<TCover>& aCovers, std::uint32_t aStepMemSize,
                  const TEncodeFilter* aFilter) {
  TSections sections;
  sections.control = ControlSection(aCovers);
  EncodeRuns(aOld, aNew, aCovers, sections.runs, sections.literals);
  sections.extra = ExtraSection(aNew, aCovers);
  return Assemble(DataHeader(aOld, aNew, aCovers.size(), aStepMemSize, aFilter), sections);
}

bool ReadWholeInput(const TStreamInput& aInput, TBytes& aOut) {
  if (aInput.R == nullptr) return false;
  if (aInput.StreamSize > std::numeric_limits<std::size_t>::max() / 2) throw std::bad_alloc();
  aOut.resize(static_cast<std::size_t>(aInput.StreamSize));
  constexpr std::size_t kChunk = std::size_t{1} << 24;
  for (std::size_t pos = 0; pos < aOut.size(); pos += kChunk) {
    const std::size_t length = std::min(kChunk, aOut.size() - pos);
    if (aInput.R(&aInput, pos, aOut.data() + pos, aOut.data() + pos + length) !=
        static_cast<std::int32_t>(length))
      return false;
  }
  return true;
}

bool WriteAll(TStreamOutput& aOut, std::span<const std::uint8_t> aBytes) {
  if (aOut.W == nullptr) return false;
  constexpr std::size_t kChunk = std::size_t{1} << 24;
  for (std::size_t pos = 0; pos < aBytes.size(); pos += kChunk) {
    const std::size_t length = std::min(kChunk, aBytes.size() - pos);
    if (aOut.W(&aOut, pos, aBytes.data() + pos, aBytes.data() + pos + length) !=
        static_cast<std::int32_t>(length))
      return false;
  }
  return true;
}

}  // namespace gx::hdiffz

// The diff library's insides: the diff format, the matchers and the patcher. Nothing here is exported;
// the four C entry points in hdiffz_exports.cpp are the library's only face.
//
// A diff is a fixed header followed by four streams, each stored whole and uncompressed:
//   control  per cover: the gap of extra bytes before it, its old position relative to where the previous
//            cover's alignment would put it (old end + gap, zigzag-coded), its length - 1; LEB128 varints,
//            each kind in a stream of its own: sizes of the gap and offset streams, then the three streams
//   runs     the differences new - old over all covered bytes, as pairs (zero run, literal run): the size
//            of the zero-run stream, then the zero runs and the literal runs as varints, each alone
//   literals the bytes of the literal runs
//   extra    the new bytes that no cover explains, in order
// Keeping like with like lets the patch archive's deflate find the repetitions in each kind of data.
// With the branch filter flag set, the streams describe the filtered old and new data (see
// hdiffz_filter.cpp); the checksums in the header are always those of the real data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "GX_HDiffPatchTypes.h"

namespace gx::hdiffz {

using TBytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kMagic[4] = {'G', 'X', 'H', 'D'};
inline constexpr std::uint32_t kFormatVersion = 3;
inline constexpr std::size_t kHeaderSize = 112;
// Header flags. A diff with a flag this library does not know is refused.
inline constexpr std::uint64_t kFlagBranchFilter = 1;
inline constexpr std::uint64_t kKnownFlags = kFlagBranchFilter;
// The patcher needs at least this much work memory; creators may ask for more (the step memory size).
inline constexpr std::uint64_t kMinWorkBuffer = 4096;
inline constexpr std::uint64_t kMaxStepMemSize = std::uint64_t{1} << 30;

struct TDiffHeader {
  std::uint64_t oldSize = 0;
  std::uint64_t newSize = 0;
  std::uint64_t coverCount = 0;
  std::uint64_t stepMemSize = 0;
  std::uint64_t controlSize = 0;
  std::uint64_t runsSize = 0;
  std::uint64_t literalsSize = 0;
  std::uint64_t extraSize = 0;
  std::uint64_t oldHash = 0;
  std::uint64_t newHash = 0;
  std::uint64_t bodyHash = 0;
  std::uint64_t flags = 0;

  std::uint64_t BodySize() const { return controlSize + runsSize + literalsSize + extraSize; }
};

void WriteHeader(const TDiffHeader& aHeader, std::uint8_t (&aOut)[kHeaderSize]);
// GX_HDIFF_OK, or the code that says what is wrong with the header bytes.
int ParseHeader(const std::uint8_t (&aIn)[kHeaderSize], TDiffHeader& aHeader);

// A run of new bytes [newPos, newPos + length) explained by old bytes [oldPos, oldPos + length) plus the
// differences stored for it.
struct TCover {
  std::uint64_t oldPos;
  std::uint64_t newPos;
  std::uint64_t length;
};

struct TMatchOptions {
  unsigned threads = 4;
  // How many more bytes a new match must explain than the current alignment before a cover ends there.
  int minScore = 8;
  // Block size of the hashing matcher, used when the old data is too large for a suffix array.
  int blockSize = 8;
  bool forceBlockHash = false;
};

// Old data up to this size is indexed with a suffix array (4 bytes per old byte); larger old data with
// hashed blocks.
inline constexpr std::uint64_t kSuffixArrayLimit = std::uint64_t{512} << 20;

// Covers sorted by new position, not overlapping in the new data. Throws std::bad_alloc.
std::vector<TCover> FindCovers(std::span<const std::uint8_t> aOld, std::span<const std::uint8_t> aNew,
                               const TMatchOptions& aOptions);

// What a diff between filtered data records: the flags and the checksums of the real data.
struct TEncodeFilter {
  std::uint64_t flags;
  std::uint64_t oldHash;
  std::uint64_t newHash;
};

// The whole diff (header and streams). Without aFilter the data is the real data. Throws std::bad_alloc.
TBytes EncodeDiff(std::span<const std::uint8_t> aOld, std::span<const std::uint8_t> aNew,
                  const std::vector<TCover>& aCovers, std::uint32_t aStepMemSize,
                  const TEncodeFilter* aFilter = nullptr);

// The x86 branch filter, forwards, in place over the unfiltered bytes of data positions
// [aPos, aPos + aLength) of data aTotal bytes long. Bytes before aPos are taken to hold no E8 or E9, so a
// window that does not start at 0 is exact from aPos + 8 on; an operand cut off by the window's end is
// left alone, so it is exact up to 4 bytes before its end unless it reaches aTotal.
void EncodeBranches(std::uint8_t* aData, std::size_t aLength, std::uint64_t aPos, std::uint64_t aTotal);

// The x86 branch filter backwards over filtered data that arrives in pieces of any size. The bytes of an
// operand split between pieces are held back until the operand is whole.
class TBranchDecoder {
 public:
  // Takes unfiltered bytes in order; returns GX_HDIFF_OK or the code that stops the patch.
  using TSink = std::function<int(const std::uint8_t*, std::size_t)>;

  // aPos: where the first byte fed lies in the data (nonzero only to look at one spot in tests).
  explicit TBranchDecoder(std::uint64_t aTotal, std::uint64_t aPos = 0)
      : fTotal(aTotal), fPos(aPos), fBlockedUntil(aPos) {}
  // Unfilters aData in place and hands it on, except for a held-back operand at its end.
  int Feed(std::uint8_t* aData, std::size_t aLength, const TSink& aSink);
  bool Idle() const { return fPendingCount == 0; }

 private:
  std::uint64_t fTotal;
  std::uint64_t fPos;
  std::uint64_t fBlockedUntil;
  std::uint8_t fPending[5] = {};
  std::size_t fPendingCount = 0;
  std::uint64_t fPendingPos = 0;
};

// Whether data starts like an x86 or x86-64 executable or library (ELF, PE or Mach-O).
bool LooksLikeX86Code(std::span<const std::uint8_t> aData);

enum class TFilterChoice { kAuto, kNone, kForceBranches };

// A whole diff: kAuto uses the branch filter when the new data looks like x86 code. Throws std::bad_alloc.
TBytes MakeDiff(std::span<const std::uint8_t> aOld, std::span<const std::uint8_t> aNew,
                const TMatchOptions& aOptions, std::uint32_t aStepMemSize,
                TFilterChoice aChoice = TFilterChoice::kAuto);
// The same for data the caller no longer needs: it filters aOld and aNew in place instead of copying.
TBytes MakeDiffConsuming(TBytes& aOld, TBytes& aNew, const TMatchOptions& aOptions,
                         std::uint32_t aStepMemSize, TFilterChoice aChoice = TFilterChoice::kAuto);

int ReadDiffInfo(TSingleCompressedDiffInfo& aInfo, const TStreamInput& aDiff, std::uint64_t aPos);

struct TPatchArgs {
  TStreamOutput* out;
  const TStreamInput* old;
  const TStreamInput* diff;
  std::uint64_t diffDataPos;
  std::uint64_t uncompressedSize;
  std::uint64_t compressedSize;
  std::uint64_t coverCount;
  std::uint32_t stepMemSize;
  std::uint8_t* cache;
  std::uint8_t* cacheEnd;
};
int PatchDiff(const TPatchArgs& aArgs);

// Reads a whole input through its read function; false when it fails. Throws std::bad_alloc.
bool ReadWholeInput(const TStreamInput& aInput, TBytes& aOut);
// Writes bytes through the output's write function from position 0; false when it fails.
bool WriteAll(TStreamOutput& aOut, std::span<const std::uint8_t> aBytes);

}  // namespace gx::hdiffz

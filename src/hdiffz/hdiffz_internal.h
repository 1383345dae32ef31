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
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "GX_HDiffPatchTypes.h"

namespace gx::hdiffz {

using TBytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kMagic[4] = {'G', 'X', 'H', 'D'};
inline constexpr std::uint32_t kFormatVersion = 2;
inline constexpr std::size_t kHeaderSize = 104;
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

// The whole diff (header and streams). Throws std::bad_alloc.
TBytes EncodeDiff(std::span<const std::uint8_t> aOld, std::span<const std::uint8_t> aNew,
                  const std::vector<TCover>& aCovers, std::uint32_t aStepMemSize);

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

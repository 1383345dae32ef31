// The diff library's insides: the diff format, the matchers and the patcher. Nothing here is exported;
// the four C entry points in hdiffz_exports.cpp are the library's only face.
//
// A diff describes the new data as covers (runs of new bytes explained by old bytes plus differences)
// and extra bytes between them, in up to seven streams:
//   gaps, offsets, lengths  per cover: the extra bytes before it, its old position relative to where the
//            previous cover's alignment would put it (old end + gap, zigzag-coded), its length - 1
//   zero runs, literal runs, literals  the differences new - old over all covered bytes as pairs (zero
//            run, literal run), the two lengths and the literal bytes each in a stream of their own
//   extra    the new bytes that no cover explains, in order
// Numbers are LEB128 varints. Keeping like with like lets a coder find the repetitions in each kind.
//
// Format 5, the one written: "GXHD", the version byte, then varints (flags, old size, new size minus old
// size zigzag-coded, cover count, step memory in 4 KiB units, per stream its stored size * 2 + 1 if it is
// packed, followed by its unpacked size if so), the old and new data's XXH3 checksums (8 bytes each) and a
// 4-byte check of everything before it and of the body. The body is the streams one after another, each
// stored as it is or packed with LZMA2 (raw, no container). With the interleaved-runs flag the three
// difference streams are one: per pair its zero run, its literal run and its literal bytes, which codes
// better where the same differences recur (pointer tables of executables); the encoder keeps whichever
// layout packs smaller.
//
// With the joined-streams flag, every stream but the extra bytes is packed into one LZMA2 stream that
// unpacks to them one after another (up to kMaxJoinedRaw bytes), and the extra bytes follow it, stored or
// packed on their own; with the joined-extra flag as well, the extra bytes are joined too. The header gives
// each joined stream's size as stored, then the joined stream's packed size after the others. Each stream
// packed on its own costs a dozen bytes of LZMA2 framing and learns its statistics alone, which on a diff
// of a few covers is a tenth of its size; extra bytes that do not shrink (compressed data) are better left
// out, text that repeats what the differences say is better joined.
//
// Format 4, still applied, is format 5 without the ARM64 filter and joined-streams flags.
//
// Format 3, still applied: a fixed 112-byte header with 64-bit checksums of itself and of the body, the
// seven streams always stored, the split layout only, and the sizes of the gap, offset and zero-run
// streams at the start of their sections.
//
// With the branch filter flag, the RIP-relative filter flag, the ARM64 filter flag or the table filter flag
// set, the streams describe the filtered old and new data (see hdiffz_filter.cpp, hdiffz_rip.cpp,
// hdiffz_arm64.cpp and hdiffz_table.cpp); the ARM64 filter never goes with the x86 ones;
// the checksums in the header are always those of the real data. The table filter's flag adds five
// varints after the step memory: the tables' entry size, then position and entry count in the old data
// and in the new data.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <lzma.h>
#include <xxhash.h>

#include "GX_HDiffPatchTypes.h"

namespace gx::hdiffz {

using TBytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kMagic[4] = {'G', 'X', 'H', 'D'};
// The format written, and the older ones still applied: format 4 (the same layout as 5, without the ARM64
// filter and joined streams) and format 3 (its header is TDiffHeader, kHeaderSize long).
inline constexpr std::uint32_t kFormatVersion = 5;
inline constexpr std::uint32_t kFormat4Version = 4;
inline constexpr std::uint32_t kFormat3Version = 3;
inline constexpr std::size_t kHeaderSize = 112;
// Magic and version byte of a format 4 or 5 diff; its header goes on with varints.
inline constexpr std::size_t kPackedLead = 5;
// Room for the longest format 5 header: lead, five numbers, the tables' five, seven streams of two
// varints each, the joined stream's size, the checksums.
inline constexpr std::size_t kMaxPackedHeader = kPackedLead + 10 * (5 + 5 + 2 * 7 + 1) + 20;
// The most bytes that joined streams unpack to: the patcher unpacks them whole into memory of its own
// before it starts.
inline constexpr std::uint64_t kMaxJoinedRaw = std::uint64_t{256} << 10;
// Header flags. A diff with a flag this library does not know is refused.
inline constexpr std::uint64_t kFlagBranchFilter = 1;
inline constexpr std::uint64_t kFlagInterleavedRuns = 2;
inline constexpr std::uint64_t kFlagRipFilter = 4;
inline constexpr std::uint64_t kFlagTableFilter = 8;
inline constexpr std::uint64_t kFlagArm64Filter = 16;
inline constexpr std::uint64_t kFlagJoinedStreams = 32;
inline constexpr std::uint64_t kFlagJoinedExtra = 64;
inline constexpr std::uint64_t kKnownFlags = kFlagBranchFilter | kFlagInterleavedRuns | kFlagRipFilter |
                                             kFlagTableFilter | kFlagArm64Filter | kFlagJoinedStreams |
                                             kFlagJoinedExtra;
inline constexpr std::uint64_t kFormat4Flags =
    kKnownFlags & ~(kFlagArm64Filter | kFlagJoinedStreams | kFlagJoinedExtra);
inline constexpr std::uint64_t kFormat3Flags = kFlagBranchFilter;
// The patcher needs at least this much work memory; creators may ask for more (the step memory size).
inline constexpr std::uint64_t kMinWorkBuffer = 4096;
inline constexpr std::uint64_t kMaxStepMemSize = std::uint64_t{1} << 30;

// A table of count entries of stride bytes at pos, whose 32-bit fields the table filter codes as
// differences from the entry before (hdiffz_table.cpp).
struct TDeltaTable {
  std::uint64_t pos = 0;
  std::uint64_t count = 0;
  std::uint32_t stride = 0;

  std::uint64_t End() const { return pos + count * stride; }
};
// Entry sizes the format allows: whole 32-bit fields, and small enough for the patcher's window context.
inline constexpr std::uint32_t kMaxTableStride = 16;

// What every diff records of the data it turns into other data, whatever its format.
struct TDiffData {
  std::uint64_t oldSize = 0;
  std::uint64_t newSize = 0;
  std::uint64_t coverCount = 0;
  std::uint64_t stepMemSize = 0;
  std::uint64_t flags = 0;
  std::uint64_t oldHash = 0;
  std::uint64_t newHash = 0;
  // With the table filter only.
  TDeltaTable oldTable;
  TDeltaTable newTable;
};

// A format 3 header.
struct TDiffHeader : TDiffData {
  std::uint64_t controlSize = 0;
  std::uint64_t runsSize = 0;
  std::uint64_t literalsSize = 0;
  std::uint64_t extraSize = 0;
  std::uint64_t bodyHash = 0;

  std::uint64_t BodySize() const { return controlSize + runsSize + literalsSize + extraSize; }
};

// Format 3 headers. Only tests and the reader of old diffs use them.
void WriteHeader(const TDiffHeader& aHeader, std::uint8_t (&aOut)[kHeaderSize]);
// GX_HDIFF_OK, or the code that says what is wrong with the header bytes.
int ParseHeader(const std::uint8_t (&aIn)[kHeaderSize], TDiffHeader& aHeader);

// The streams in the order of the split layout; the interleaved layout has only kGaps, kOffsets,
// kLengths, kRuns and kExtra.
enum TStreamId : std::size_t { kGaps, kOffsets, kLengths, kZeroRuns, kLiteralRuns, kLiterals, kExtra };
inline constexpr std::size_t kStreamCount = 7;
inline constexpr TStreamId kRuns = kZeroRuns;
inline constexpr TStreamId kSplitStreams[] = {kGaps,        kOffsets,  kLengths, kZeroRuns,
                                              kLiteralRuns, kLiterals, kExtra};
inline constexpr TStreamId kInterleavedStreams[] = {kGaps, kOffsets, kLengths, kRuns, kExtra};
// Whether a stream of a diff with these flags lies in the joined stream.
inline bool IsJoined(std::uint64_t aFlags, TStreamId aId) {
  return (aFlags & kFlagJoinedStreams) != 0 && (aId != kExtra || (aFlags & kFlagJoinedExtra) != 0);
}
inline std::span<const TStreamId> StreamsOf(std::uint64_t aFlags) {
  if ((aFlags & kFlagInterleavedRuns) != 0) return kInterleavedStreams;
  return kSplitStreams;
}

// How one stream lies in the body.
struct TStreamSize {
  std::uint64_t stored = 0;
  std::uint64_t raw = 0;
  bool packed = false;
};

// A format 4 or 5 header.
struct TPackedHeader : TDiffData {
  TStreamSize streams[kStreamCount];
  // With joined streams: the packed size of the streams joined.
  std::uint64_t joinedStored = 0;
  std::uint32_t check = 0;
  // Header bytes, from the magic to the check included.
  std::size_t size = 0;

  std::uint64_t BodySize() const;
};

// The header's bytes up to its check (which covers them and the body).
TBytes WritePackedHeader(const TPackedHeader& aHeader);
// Parses a format 4 header from the first aSize bytes of a diff; GX_HDIFF_OK or what is wrong with it.
int ParsePackedHeader(const std::uint8_t* aIn, std::size_t aSize, TPackedHeader& aHeader);
// The check over a header's bytes before it and the body.
std::uint32_t PackedCheck(std::span<const std::uint8_t> aHeadBytes, std::span<const std::uint8_t> aBody);

// LZMA2 dictionary size of a packed stream of aRaw bytes: at most 8 MiB, so that a patch needs at most
// seven of them however large the diff says its streams are.
std::uint32_t PackDictionarySize(std::uint64_t aRaw);
// The packed forms of streams, each empty when packing would not make it smaller, packed on up to
// aThreads threads; aQuick packs at a fraction of the time, for telling what kind of data it is or
// which layout packs smaller. Throws std::bad_alloc.
std::vector<TBytes> PackStreams(std::span<const std::span<const std::uint8_t>> aRaws, bool aQuick,
                                unsigned aThreads);
// The same for one stream on one thread.
TBytes PackStream(std::span<const std::uint8_t> aRaw, bool aQuick = false);

// Calls aWork(0) .. aWork(aCount - 1) on up to aThreads threads (the caller's among them), items taken
// in order as threads come free; the first exception thrown is rethrown once all have stopped.
void ForEachInParallel(std::size_t aCount, unsigned aThreads, const std::function<void(std::size_t)>& aWork);

// A run of new bytes [newPos, newPos + length) explained by old bytes [oldPos, oldPos + length) plus the
// differences stored for it.
struct TCover {
  std::uint64_t oldPos;
  std::uint64_t newPos;
  std::uint64_t length;
};

struct TMatchOptions {
  unsigned threads = 4;
  // How many more bytes a new match must explain than the current alignment before a cover ends there;
  // 0 lets the matcher choose by the kind of data.
  int minScore = 0;
  // Block size of the hashing matcher, used when the old data is too large for a suffix array.
  int blockSize = 8;
  bool forceBlockHash = false;
};

// Old data up to this size is indexed with a suffix array (4 bytes per old byte); larger old data with
// hashed blocks.
inline constexpr std::uint64_t kSuffixArrayLimit = std::uint64_t{512} << 20;

// The suffix array of aData. divsufsort sets up a quarter megabyte of buckets whatever the size, so data
// up to kSortedDirectlyUpTo bytes (the adapter's self-test at every program start among it) is sorted
// directly into the same order, at a cost not worth counting.
inline constexpr std::size_t kSortedDirectlyUpTo = 256;
std::vector<std::int32_t> SortSuffixes(std::span<const std::uint8_t> aData);

// Covers sorted by new position, not overlapping in the new data. Throws std::bad_alloc.
std::vector<TCover> FindCovers(std::span<const std::uint8_t> aOld, std::span<const std::uint8_t> aNew,
                               const TMatchOptions& aOptions);

// What a diff between filtered data records: the flags, the checksums of the real data and the tables.
struct TEncodeFilter {
  std::uint64_t flags;
  std::uint64_t oldHash;
  std::uint64_t newHash;
  TDeltaTable oldTable;
  TDeltaTable newTable;
};

// The whole diff (header and streams), its streams packed on up to aThreads threads. Without aFilter the
// data is the real data. Throws std::bad_alloc.
TBytes EncodeDiff(std::span<const std::uint8_t> aOld, std::span<const std::uint8_t> aNew,
                  const std::vector<TCover>& aCovers, std::uint32_t aStepMemSize, unsigned aThreads,
                  const TEncodeFilter* aFilter = nullptr);

// The x86 branch filter, forwards, in place over the unfiltered bytes of data positions
// [aPos, aPos + aLength) of data aTotal bytes long. Bytes before aPos are taken to hold no E8 or E9, so a
// window that does not start at 0 is exact from aPos + 8 on; an operand cut off by the window's end is
// left alone, so it is exact up to 4 bytes before its end unless it reaches aTotal.
void EncodeBranches(std::uint8_t* aData, std::size_t aLength, std::uint64_t aPos, std::uint64_t aTotal);

// An operand that a backwards filter met at the end of a piece, held back until the next pieces complete
// it (N bytes, the opcode included where the filter needs it).
template <std::size_t N>
class THeldOperand {
 public:
  bool Empty() const { return fCount == 0; }
  // Holds the aLength (< N) bytes at aData, which start at data position aPos.
  void Hold(const std::uint8_t* aData, std::size_t aLength, std::uint64_t aPos) {
    std::memcpy(fBytes, aData, aLength);
    fCount = aLength;
    fPos = aPos;
  }
  // Moves what the operand lacks from the front of the piece into it (aData and aLength advance, aDone
  // counts the bytes taken); true once it is whole, and then it is no longer held.
  bool Complete(std::uint8_t*& aData, std::size_t& aLength, std::uint64_t& aDone) {
    const std::size_t take = std::min(aLength, N - fCount);
    std::memcpy(fBytes + fCount, aData, take);
    fCount += take;
    aDone += take;
    aData += take;
    aLength -= take;
    if (fCount < N) return false;
    fCount = 0;
    return true;
  }
  std::uint8_t* Bytes() { return fBytes; }
  std::uint64_t Pos() const { return fPos; }

 private:
  std::uint8_t fBytes[N] = {};
  std::size_t fCount = 0;
  std::uint64_t fPos = 0;
};

// The x86 branch filter backwards over filtered data that arrives in pieces of any size. The bytes of an
// operand split between pieces are held back until the operand is whole.
class TBranchDecoder {
 public:
  // Takes unfiltered bytes in order (and may change them in place, as the next filter back does);
  // returns GX_HDIFF_OK or the code that stops the patch.
  using TSink = std::function<int(std::uint8_t*, std::size_t)>;

  // aPos: where the first byte fed lies in the data (nonzero only to look at one spot in tests).
  explicit TBranchDecoder(std::uint64_t aTotal, std::uint64_t aPos = 0)
      : fTotal(aTotal), fPos(aPos), fBlockedUntil(aPos) {}
  // Unfilters aData in place and hands it on, except for a held-back operand at its end.
  int Feed(std::uint8_t* aData, std::size_t aLength, const TSink& aSink);
  bool Idle() const { return fHeld.Empty(); }

 private:
  std::uint64_t fTotal;
  std::uint64_t fPos;
  std::uint64_t fBlockedUntil;
  THeldOperand<5> fHeld;
};

// The x86-64 RIP-relative filter (hdiffz_rip.cpp), forwards, in place over the unfiltered bytes of data
// positions [aPos, aPos + aLength) of data aTotal bytes long. A window that does not start at 0 is exact
// from aPos + 6 on; an operand cut off by the window's end is left alone, so it is exact up to 3 bytes
// before its end unless it reaches aTotal. Applied before the branch filter, undone after it.
void EncodeRipRelative(std::uint8_t* aData, std::size_t aLength, std::uint64_t aPos, std::uint64_t aTotal);

// The last six unfiltered bytes before a position, which decide whether the four bytes there are a
// RIP-relative operand.
class TRipHistory {
 public:
  bool Converts(std::uint64_t aPos, std::uint64_t aTotal) const {
    // Nearly every position ends here: the byte before it is no ModRM byte that selects RIP + disp32.
    if ((fBytes & 0xC7) != 0x05) return false;
    return ConvertsAfterRipModRM(aPos, aTotal);
  }
  void Push(std::uint8_t aByte) { fBytes = (fBytes << 8) | aByte; }

 private:
  bool ConvertsAfterRipModRM(std::uint64_t aPos, std::uint64_t aTotal) const;

  // The byte just before the position in the lowest eight bits, the ones before it above.
  std::uint64_t fBytes = 0;
};

// The RIP-relative filter backwards over filtered data that arrives in pieces of any size.
class TRipDecoder {
 public:
  using TSink = TBranchDecoder::TSink;

  explicit TRipDecoder(std::uint64_t aTotal) : fTotal(aTotal) {}
  // Unfilters aData in place and hands it on, except for a held-back operand at its end.
  int Feed(std::uint8_t* aData, std::size_t aLength, const TSink& aSink);
  bool Idle() const { return fHeld.Empty(); }

 private:
  std::uint64_t fTotal;
  std::uint64_t fPos = 0;
  TRipHistory fHistory;
  THeldOperand<4> fHeld;
};

// The ARM64 branch filter (hdiffz_arm64.cpp), forwards, in place over the unfiltered bytes of data
// positions [aPos, aPos + aLength) of data aTotal bytes long: exact on every whole word (four bytes from a
// multiple of four) inside the window.
void EncodeArm64(std::uint8_t* aData, std::size_t aLength, std::uint64_t aPos, std::uint64_t aTotal);

// The ARM64 branch filter backwards over filtered data that arrives in pieces of any size.
class TArm64Decoder {
 public:
  using TSink = TBranchDecoder::TSink;

  explicit TArm64Decoder(std::uint64_t aTotal) : fTotal(aTotal) {}
  // Unfilters aData in place and hands it on, except for a held-back word at its end.
  int Feed(std::uint8_t* aData, std::size_t aLength, const TSink& aSink);
  bool Idle() const { return fHeld.Empty(); }

 private:
  std::uint64_t fTotal;
  std::uint64_t fPos = 0;
  THeldOperand<4> fHeld;
};

// The unwind table of a 64-bit little-endian ELF file (the binary search table of .eh_frame_hdr) or the
// exception table of a PE32+ file for x86-64 or ARM64 (.pdata), if it has one the table filter can code.
std::optional<TDeltaTable> FindUnwindTable(std::span<const std::uint8_t> aData);

// The table filter, forwards, in place over the unfiltered bytes of data positions [aPos, aPos + aLength).
// A window that does not start at 0 is exact from aPos + stride + 3 on (the entry before and a word's low
// bytes are needed); a window's end cuts nothing off. Applied before the x86 filters, undone after them.
void EncodeTable(std::uint8_t* aData, std::size_t aLength, std::uint64_t aPos, const TDeltaTable& aTable);

// The table filter backwards, in place over filtered data that arrives in pieces of any size.
class TTableDecoder {
 public:
  explicit TTableDecoder(const TDeltaTable& aTable) : fTable(aTable) {}
  void Feed(std::uint8_t* aData, std::size_t aLength);

 private:
  TDeltaTable fTable;
  std::uint64_t fPos = 0;
  unsigned fCarry = 0;
  std::uint8_t fPrevious[kMaxTableStride] = {};
  std::uint8_t fCurrent[kMaxTableStride] = {};
};

// Whether data starts like an x86 or x86-64 executable or library (ELF, PE or Mach-O).
bool LooksLikeX86Code(std::span<const std::uint8_t> aData);

enum class TFilterChoice { kAuto, kNone, kForceBranches, kForceArm64 };

// A whole diff: kAuto uses the branch filter when the new data looks like x86 code and the RIP-relative
// filter too when it is x86-64 code, the ARM64 filter when it is ARM64 code, and the table filter when both
// have unwind tables; kForceBranches uses both x86 filters on any data, kForceArm64 the ARM64 one.
// Throws std::bad_alloc.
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

// An XXH3-64 state of its own, reset; throws std::bad_alloc.
struct TXxh3Deleter {
  void operator()(XXH3_state_t* aState) const { XXH3_freeState(aState); }
};
using TXxh3 = std::unique_ptr<XXH3_state_t, TXxh3Deleter>;
TXxh3 NewHash();

// An LZMA stream (encoder or decoder) that ends with its owner.
struct TLzmaStream {
  lzma_stream stream = LZMA_STREAM_INIT;
  TLzmaStream() = default;
  TLzmaStream(const TLzmaStream&) = delete;
  TLzmaStream& operator=(const TLzmaStream&) = delete;
  ~TLzmaStream() { lzma_end(&stream); }
};

// Reads a whole input through its read function; false when it fails. Throws std::bad_alloc.
bool ReadWholeInput(const TStreamInput& aInput, TBytes& aOut);
// Writes bytes through the output's write function from position 0; false when it fails.
bool WriteAll(TStreamOutput& aOut, std::span<const std::uint8_t> aBytes);

}  // namespace gx::hdiffz

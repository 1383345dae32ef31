// The diff headers, the encoder of the streams, and whole reads and writes through the callbacks.
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "hdiffz_internal.h"

namespace gx::hdiffz {
namespace {

// Byte i gets bits 8i to 8i+7, so the lowest byte comes first on every machine: 0x01020304 is
// stored as 04 03 02 01.
void PutU32(std::uint8_t* aOut, std::uint32_t aValue) {
  for (int i = 0; i < 4; ++i) aOut[i] = static_cast<std::uint8_t>(aValue >> (8 * i));
}
void PutU64(std::uint8_t* aOut, std::uint64_t aValue) {
  for (int i = 0; i < 8; ++i) aOut[i] = static_cast<std::uint8_t>(aValue >> (8 * i));
}
// Goes from the last byte down, so that aIn[0] ends up in the lowest bits, undoing PutU32. The
// caller makes sure that four bytes are there.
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

// Seven bits a byte, lowest first, the top bit set on each byte but the last: 300 becomes AC 02.
// Zero still takes one byte, and a full 64-bit value takes ten.
void PutVarint(TBytes& aOut, std::uint64_t aValue) {
  while (aValue >= 0x80) {
    aOut.push_back(static_cast<std::uint8_t>(aValue | 0x80));
    aValue >>= 7;
  }
  aOut.push_back(static_cast<std::uint8_t>(aValue));
}

// The sign moves to the lowest bit, so small changes either way stay short varints: 0, -1, 1, -2
// become 0, 1, 2, 3. The right shift gives all ones for a negative value, which flips the other
// bits.
std::uint64_t ZigZag(std::int64_t aValue) {
  return (static_cast<std::uint64_t>(aValue) << 1) ^ static_cast<std::uint64_t>(aValue >> 63);
}

// A zero run shorter than this stays inside a literal run. Measured on executables and bundles, deflate
// does best when every zero run is its own (the run lengths are cheaper than the zeros among literals).
constexpr std::size_t kMinZeroRun = 1;

// Run-length codes the differences of all covers as one sequence of (zeros, literals) pairs, in both
// layouts at once: the two lengths and the literals in streams of their own, and all three interleaved.
class TRunEncoder {
 public:
  // The four streams are held by reference and must outlive the encoder. Nothing else may append
  // to the literals meanwhile, since FlushPair takes a pair's literals from their end.
  TRunEncoder(TBytes& aZeros, TBytes& aLiteralRuns, TBytes& aLiterals, TBytes& aInterleaved)
      : fZeroRuns(aZeros), fLiteralRuns(aLiteralRuns), fLiterals(aLiterals), fInterleaved(aInterleaved) {}

  // The open pair and the pending zeros carry over from call to call, so a run may span several
  // covers. Differences 0 0 5 7 0 3 give the pairs (2, 2) and (1, 1), the second written only by
  // Finish.
  void Add(const std::uint8_t* aOld, const std::uint8_t* aNew, std::size_t aLength) {
    for (std::size_t i = 0; i < aLength; ++i) {
      // The difference is taken modulo 256: old 250 and new 4 give 10, and adding 10 to 250 in a
      // byte gives 4 again.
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
          // These zeros begin a new pair, so the open one has to be written before fZeros is
          // overwritten.
          FlushPair();
          fZeros = fPendingZeros;
        }
        fPendingZeros = 0;
      }
      fLiterals.push_back(delta);
      ++fLiteralCount;
    }
  }

  // To be called once after the last Add, or the last pair is lost. Zeros at the very end have no
  // literal after them to start their pair, so they become a pair with a literal run of 0.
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
    // No pair is open before the first run, nor at the end when there were no covers; writing (0,
    // 0) then would only cost bytes.
    if (fZeros == 0 && fLiteralCount == 0) return;
    PutVarint(fZeroRuns, fZeros);
    PutVarint(fLiteralRuns, fLiteralCount);
    PutVarint(fInterleaved, fZeros);
    PutVarint(fInterleaved, fLiteralCount);
    // Add only ever appends literals, so those of the open pair are the last fLiteralCount bytes
    // of the stream.
    fInterleaved.insert(fInterleaved.end(), fLiterals.end() - static_cast<std::ptrdiff_t>(fLiteralCount),
                        fLiterals.end());
    fZeros = 0;
    fLiteralCount = 0;
  }

  TBytes& fZeroRuns;
  TBytes& fLiteralRuns;
  TBytes& fLiterals;
  TBytes& fInterleaved;
  // The open pair: its zeros, and below them the literals that followed so far.
  std::uint64_t fZeros = 0;
  std::uint64_t fLiteralCount = 0;
  // Zeros met since the last literal, not yet part of any pair.
  std::uint64_t fPendingZeros = 0;
};

// Every stream of both layouts, unpacked (kRuns holds the interleaved differences).
struct TRawStreams {
  TBytes streams[kStreamCount];
  TBytes interleaved;
};

// Relies on covers sorted by new position without overlap, as otherwise the gap would wrap around.
// A cover of 20 bytes at old 100, new 10 gives gap 10, offset 90 (coded 180) and length 19; one at
// old 125, new 35 after it gives gap 5 and offset 125 - (120 + 5) = 0.
void EncodeControl(const std::vector<TCover>& aCovers, TRawStreams& aOut) {
  std::uint64_t newEnd = 0;
  std::uint64_t oldEnd = 0;
  for (const TCover& cover : aCovers) {
    const std::uint64_t gap = cover.newPos - newEnd;
    PutVarint(aOut.streams[kGaps], gap);
    // Relative to the previous cover's alignment: a cover that follows a replaced stretch on the same
    // alignment costs a zero.
    const std::uint64_t sameAlignment = oldEnd + gap;
    PutVarint(aOut.streams[kOffsets],
              ZigZag(static_cast<std::int64_t>(cover.oldPos) - static_cast<std::int64_t>(sameAlignment)));
    // A cover has at least one byte, so the length less one never wraps, and 128 bytes still fit a
    // one-byte varint.
    PutVarint(aOut.streams[kLengths], cover.length - 1);
    newEnd = cover.newPos + cover.length;
    oldEnd = cover.oldPos + cover.length;
  }
}

void EncodeRuns(std::span<const std::uint8_t> aOld, std::span<const std::uint8_t> aNew,
                const std::vector<TCover>& aCovers, TRawStreams& aOut) {
  // One encoder serves all covers, as the pairs take no notice of where a cover ends; the lengths
  // stream tells that.
  TRunEncoder runEncoder(aOut.streams[kZeroRuns], aOut.streams[kLiteralRuns], aOut.streams[kLiterals],
                         aOut.interleaved);
  for (const TCover& cover : aCovers)
    runEncoder.Add(aOld.data() + cover.oldPos, aNew.data() + cover.newPos, cover.length);
  runEncoder.Finish();
}

// The new bytes before, between and after the covers.
void EncodeExtra(std::span<const std::uint8_t> aNew, const std::vector<TCover>& aCovers, TBytes& aExtra) {
  // Reserved exactly: a stream grown by doubling leaves its earlier buffers resident in the heap.
  std::uint64_t covered = 0;
  for (const TCover& cover : aCovers) covered += cover.length;
  aExtra.reserve(aNew.size() - covered);
  std::uint64_t newEnd = 0;
  // Copies from newEnd, which it sees by reference, so the loop below moves newEnd on only after
  // the copy. With covers at new 10 to 30 and 35 to 40 of 50 bytes, it copies 0 to 10, 30 to 35
  // and 40 to 50.
  auto copyUpTo = [&](std::uint64_t aPos) {
    aExtra.insert(aExtra.end(), aNew.begin() + static_cast<std::ptrdiff_t>(newEnd),
                  aNew.begin() + static_cast<std::ptrdiff_t>(aPos));
  };
  for (const TCover& cover : aCovers) {
    copyUpTo(cover.newPos);
    newEnd = cover.newPos + cover.length;
  }
  copyUpTo(aNew.size());
}

// Counts the bytes PutVarint would write, and has to stay in step with it: 127 takes one, 128 two.
std::size_t VarintSize(std::uint64_t aValue) {
  std::size_t size = 1;
  for (; aValue >= 0x80; aValue >>= 7) ++size;
  return size;
}

// A stream as the body holds it: packed when that is smaller.
struct TCodedStream {
  // Not owned: points at a stream that must outlive this object, and must be set before Stored or
  // Cost is called.
  const TBytes* raw = nullptr;
  TBytes packed;

  // An empty packed form stands for "stored as it is", which is what the packer returns when
  // packing does not help.
  bool IsPacked() const { return !packed.empty(); }
  const TBytes& Stored() const { return IsPacked() ? packed : *raw; }
  // What the stream costs in the diff, its sizes in the header included.
  std::uint64_t Cost() const {
    const std::uint64_t stored = Stored().size();
    // Mirrors the sizes that WritePackedHeader writes. 1000 bytes packed to 60 cost 60 + 1 + 2 =
    // 63: the varint of 121 takes one byte, that of 1000 two. The packed bit never changes the
    // length of the first varint.
    return stored + VarintSize(stored * 2 + 1) + (IsPacked() ? VarintSize(raw->size()) : 0);
  }
};

// The streams of the layout that costs less, packed.
class TCodedStreams {
 public:
  TCodedStreams(std::span<const std::uint8_t> aOld, std::span<const std::uint8_t> aNew,
                const std::vector<TCover>& aCovers, unsigned aThreads) {
    EncodeControl(aCovers, fRaw);
    EncodeRuns(aOld, aNew, aCovers, fRaw);
    EncodeExtra(aNew, aCovers, fRaw.streams[kExtra]);
    for (std::size_t i = 0; i < kStreamCount; ++i) fCoded[i].raw = &fRaw.streams[i];
    fCoded[kStreamCount].raw = &fRaw.interleaved;
    // The layout of the differences is chosen by packing both quickly, which ranks them as packing them
    // fully would at a fraction of the time; only the chosen one is then packed fully.
    constexpr std::size_t kInterleaved = kStreamCount;
    constexpr std::size_t kLayoutStreams[] = {kZeroRuns, kLiteralRuns, kLiterals, kInterleaved};
    Pack(kLayoutStreams, aThreads, true);
    // On a tie the split layout stays.
    fInterleaved = fCoded[kInterleaved].Cost() <
                   fCoded[kZeroRuns].Cost() + fCoded[kLiteralRuns].Cost() + fCoded[kLiterals].Cost();
    // kRuns is the same slot as kZeroRuns, so the swap puts the interleaved stream where StreamsOf
    // looks for it. Raw pointer and packed form move together; the zero runs end up in the extra
    // slot, which is not read again.
    if (fInterleaved) std::swap(fCoded[kRuns], fCoded[kInterleaved]);
    std::vector<std::size_t> chosen;
    // Flags() reads fInterleaved, so the layout must be settled before this.
    for (const TStreamId id : StreamsOf(Flags())) chosen.push_back(id);
    // Replaces the quick results of the chosen streams, and packs the control and extra streams
    // for the first time.
    Pack(chosen, aThreads, false);
  }
  // fCoded points into this object's own fRaw, so a copy would point into the object it was copied
  // from.
  TCodedStreams(const TCodedStreams&) = delete;
  TCodedStreams& operator=(const TCodedStreams&) = delete;

  std::uint64_t Flags() const { return fInterleaved ? kFlagInterleavedRuns : 0; }
  // A stream of the chosen layout.
  const TCodedStream& operator[](TStreamId aId) const { return fCoded[aId]; }

 private:
  void Pack(std::span<const std::size_t> aStreams, unsigned aThreads, bool aQuick) {
    std::vector<std::span<const std::uint8_t>> raws;
    for (const std::size_t stream : aStreams) raws.emplace_back(*fCoded[stream].raw);
    std::vector<TBytes> packed = PackStreams(raws, aQuick, aThreads);
    // The packed forms come back in the order of aStreams, and overwrite any form from an earlier
    // pass.
    for (std::size_t i = 0; i < aStreams.size(); ++i) fCoded[aStreams[i]].packed = std::move(packed[i]);
  }

  TRawStreams fRaw;
  // One slot per stream of the split layout, and a last one for the interleaved differences.
  TCodedStream fCoded[kStreamCount + 1];
  bool fInterleaved = false;
};

}  // namespace

std::uint64_t TPackedHeader::BodySize() const {
  std::uint64_t total = joinedStored;
  // A joined stream's stored size is its length inside the unpacked joined stream, not bytes of
  // the body; joinedStored counts those instead, and is 0 when nothing is joined.
  for (const TStreamId id : StreamsOf(flags)) total += IsJoined(flags, id) ? 0 : streams[id].stored;
  return total;
}

// The order of the fields has to match ParsePackedHeader exactly, as nothing in the bytes names
// them. The check is left for the caller to append, since it covers the body too.
TBytes WritePackedHeader(const TPackedHeader& aHeader) {
  TBytes out(kMagic, kMagic + sizeof(kMagic));
  out.push_back(static_cast<std::uint8_t>(kFormatVersion));
  PutVarint(out, aHeader.flags);
  PutVarint(out, aHeader.oldSize);
  // The unsigned difference wraps when the data shrinks, and the cast makes it negative again:
  // 1000 to 990 gives -10, coded as 19.
  PutVarint(out, ZigZag(static_cast<std::int64_t>(aHeader.newSize - aHeader.oldSize)));
  PutVarint(out, aHeader.coverCount);
  // Only whole units are recorded, so the step memory must already be a multiple of
  // kMinWorkBuffer; EncodeDiff rounds it up.
  PutVarint(out, aHeader.stepMemSize / kMinWorkBuffer);
  if ((aHeader.flags & kFlagTableFilter) != 0) {
    // Written once, because both tables share one entry size.
    PutVarint(out, aHeader.oldTable.stride);
    for (const TDeltaTable* table : {&aHeader.oldTable, &aHeader.newTable}) {
      PutVarint(out, table->pos);
      PutVarint(out, table->count);
    }
  }
  for (const TStreamId id : StreamsOf(aHeader.flags)) {
    const TStreamSize& stream = aHeader.streams[id];
    PutVarint(out, stream.stored * 2 + (stream.packed ? 1 : 0));
    if (stream.packed) PutVarint(out, stream.raw);
  }
  if ((aHeader.flags & kFlagJoinedStreams) != 0) PutVarint(out, aHeader.joinedStored);
  out.resize(out.size() + 16);
  PutU64(out.data() + out.size() - 16, aHeader.oldHash);
  PutU64(out.data() + out.size() - 8, aHeader.newHash);
  return out;
}

// Hashing the two parts in turn gives the same result as hashing them joined, so the check's own
// four bytes between them are simply left out. The low 32 bits of the hash are kept.
std::uint32_t PackedCheck(std::span<const std::uint8_t> aHeadBytes, std::span<const std::uint8_t> aBody) {
  const TXxh3 state = NewHash();
  XXH3_64bits_update(state.get(), aHeadBytes.data(), aHeadBytes.size());
  XXH3_64bits_update(state.get(), aBody.data(), aBody.size());
  return static_cast<std::uint32_t>(XXH3_64bits_digest(state.get()));
}

// aSize may reach past the header into the body. The fields are filled in as they are read, so
// after a failure aHeader holds only part of them. The check is read but not compared here, as
// that takes the whole body.
int ParsePackedHeader(const std::uint8_t* aIn, std::size_t aSize, TPackedHeader& aHeader) {
  if (aSize < kPackedLead || std::memcmp(aIn, kMagic, sizeof(kMagic)) != 0) return GX_HDIFF_NOT_A_DIFF;
  if (aIn[4] != kFormatVersion && aIn[4] != kFormat4Version) return GX_HDIFF_UNSUPPORTED_VERSION;
  std::size_t at = kPackedLead;
  bool cut = false;
  // Reads one varint. Instead of failing at once it sets cut, which is never cleared, and returns
  // 0; so several fields can be read in a row, as long as cut is tested before they are relied on.
  auto next = [&]() -> std::uint64_t {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at == aSize) break;
      const std::uint8_t byte = aIn[at++];
      // The tenth byte has room for bit 63 alone: anything above 1 would overflow 64 bits or ask
      // for an eleventh byte.
      if (shift == 63 && byte > 1) break;
      value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    cut = true;
    return 0;
  };
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 62;
  TPackedHeader& h = aHeader;
  h.flags = next();
  // A flag from a later writer changes what the streams mean: as good as a newer version.
  if (!cut && (h.flags & ~kKnownFlags) != 0) return GX_HDIFF_UNSUPPORTED_VERSION;
  // No format 4 writer set a later flag; the x86 filters and the ARM64 one never share data.
  if (!cut && ((aIn[4] == kFormat4Version && (h.flags & ~kFormat4Flags) != 0) ||
               ((h.flags & kFlagArm64Filter) != 0 && (h.flags & (kFlagBranchFilter | kFlagRipFilter)) != 0)))
    return GX_HDIFF_CORRUPT_HEADER;
  h.oldSize = next();
  const std::uint64_t sizeChange = next();
  // Undoes the zigzag code in unsigned arithmetic: 19 gives 9 xor all ones, which is -10, so 1000
  // becomes 990. A change that would take the size below zero wraps to a value far above kLimit
  // and is refused below.
  h.newSize = h.oldSize + ((sizeChange >> 1) ^ (~(sizeChange & 1) + 1));
  h.coverCount = next();
  const std::uint64_t steps = next();
  if (cut || h.oldSize > kLimit || h.newSize > kLimit || h.coverCount > h.newSize || steps == 0 ||
      steps > kMaxStepMemSize / kMinWorkBuffer)
    return GX_HDIFF_CORRUPT_HEADER;
  // steps was bounded above to 2^30 / 4096 = 262144, so the product cannot overflow.
  h.stepMemSize = steps * kMinWorkBuffer;
  h.oldTable = {};
  h.newTable = {};
  if ((h.flags & kFlagTableFilter) != 0) {
    const std::uint64_t stride = next();
    // Lets through 4, 8, 12 and 16. Ruling out 0 here also keeps the division below valid.
    if (cut || stride == 0 || stride % 4 != 0 || stride > kMaxTableStride) return GX_HDIFF_CORRUPT_HEADER;
    for (auto [table, size] : {std::pair{&h.oldTable, h.oldSize}, std::pair{&h.newTable, h.newSize}}) {
      table->stride = static_cast<std::uint32_t>(stride);
      table->pos = next();
      // The position is tested before it is subtracted, and the count against a quotient, so that
      // neither test can wrap: with 1000 bytes, position 100 and stride 8, at most 112 entries
      // fit.
      table->count = next();
      // Each table lies inside its data.
      if (cut || table->pos > size || table->count > (size - table->pos) / stride)
        return GX_HDIFF_CORRUPT_HEADER;
    }
  }
  // Streams that the layout does not have must read as empty, also when aHeader is used again: the
  // test of the literals further down looks at them in either layout.
  for (TStreamSize& stream : h.streams) stream = {};
  // The stored sizes together stay below the limit too, so that the body's size cannot wrap around.
  std::uint64_t body = 0;
  for (const TStreamId id : StreamsOf(h.flags)) {
    TStreamSize& stream = h.streams[id];
    const std::uint64_t stored = next();
    stream.stored = stored >> 1;
    stream.packed = (stored & 1) != 0;
    stream.raw = stream.packed ? next() : stream.stored;
    // Tested on each round: the sum so far is at most 2^62 and a stored size below 2^63, so the
    // addition cannot wrap before the test sees it.
    body += stream.stored;
    if (cut || stream.stored > kLimit || body > kLimit || stream.raw > kLimit ||
        (stream.packed && stream.stored == 0))
      return GX_HDIFF_CORRUPT_HEADER;
  }
  h.joinedStored = 0;
  if ((h.flags & kFlagJoinedStreams) != 0) {
    // The streams joined lie stored inside the joined stream; their sizes are its unpacked size.
    h.joinedStored = next();
    // Joined streams lie unpacked within the joined one, so a packed bit on any of them
    // contradicts the flags.
    bool packedInside = false;
    std::uint64_t joinedRaw = 0;
    for (const TStreamId id : StreamsOf(h.flags)) {
      if (!IsJoined(h.flags, id)) continue;
      packedInside = packedInside || h.streams[id].packed;
      joinedRaw += h.streams[id].stored;
    }
    if (cut || packedInside || joinedRaw > kMaxJoinedRaw || h.joinedStored == 0 || h.joinedStored > kLimit)
      return GX_HDIFF_CORRUPT_HEADER;
  } else if ((h.flags & kFlagJoinedExtra) != 0) {
    // The joined-extra flag means nothing without the joined-streams flag.
    return GX_HDIFF_CORRUPT_HEADER;
  }
  // Literals and extra bytes are new bytes each.
  if (h.streams[kExtra].raw > h.newSize || h.streams[kLiterals].raw > h.newSize)
    return GX_HDIFF_CORRUPT_HEADER;
  // The two 8-byte checksums and the 4-byte check. at never passes aSize, so the subtraction
  // cannot wrap.
  if (aSize - at < 20) return GX_HDIFF_CORRUPT_HEADER;
  h.oldHash = GetU64(aIn + at);
  h.newHash = GetU64(aIn + at + 8);
  h.check = GetU32(aIn + at + 16);
  // Also where the body starts, counted from the magic.
  h.size = at + 20;
  return GX_HDIFF_OK;
}

// Magic and 4-byte version, then twelve 8-byte fields from offset 8 to 104, then the checksum of
// those 104 bytes, which makes 112.
void WriteHeader(const TDiffHeader& aHeader, std::uint8_t (&aOut)[kHeaderSize]) {
  std::memcpy(aOut, kMagic, 4);
  PutU32(aOut + 4, kFormat3Version);
  // Same order as the list in ParseHeader; a change to one needs the same change to the other.
  const std::uint64_t fields[] = {aHeader.oldSize,      aHeader.newSize,     aHeader.coverCount,
                                  aHeader.stepMemSize,  aHeader.controlSize, aHeader.runsSize,
                                  aHeader.literalsSize, aHeader.extraSize,   aHeader.oldHash,
                                  aHeader.newHash,      aHeader.bodyHash,    aHeader.flags};
  for (std::size_t i = 0; i < std::size(fields); ++i) PutU64(aOut + 8 + 8 * i, fields[i]);
  PutU64(aOut + kHeaderSize - 8, XXH3_64bits(aOut, kHeaderSize - 8));
}

int ParseHeader(const std::uint8_t (&aIn)[kHeaderSize], TDiffHeader& aHeader) {
  if (std::memcmp(aIn, kMagic, 4) != 0) return GX_HDIFF_NOT_A_DIFF;
  if (GetU32(aIn + 4) != kFormat3Version) return GX_HDIFF_UNSUPPORTED_VERSION;
  // Checked before any field is read, so damaged bytes leave aHeader untouched.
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
  if ((h.flags & ~kFormat3Flags) != 0) return GX_HDIFF_UNSUPPORTED_VERSION;
  if (h.stepMemSize < kMinWorkBuffer || h.stepMemSize > kMaxStepMemSize) return GX_HDIFF_CORRUPT_HEADER;
  return GX_HDIFF_OK;
}

// Encodes and packs the streams on their own first, then tries joining them in two ways and keeps
// the smallest result. The body is laid out last, and the check over it is filled in at the end.
TBytes EncodeDiff(std::span<const std::uint8_t> aOld, std::span<const std::uint8_t> aNew,
                  const std::vector<TCover>& aCovers, std::uint32_t aStepMemSize, unsigned aThreads,
                  const TEncodeFilter* aFilter) {
  const TCodedStreams coded(aOld, aNew, aCovers, aThreads);

  TPackedHeader header;
  header.flags = (aFilter != nullptr ? aFilter->flags : 0) | coded.Flags();
  header.oldSize = aOld.size();
  header.newSize = aNew.size();
  header.coverCount = aCovers.size();
  const std::uint64_t step = std::clamp<std::uint64_t>(aStepMemSize, kMinWorkBuffer, kMaxStepMemSize);
  // Rounds up to whole units, as the header counts in those: 5000 becomes 8192. The upper bound is
  // itself a multiple, so rounding never passes it.
  header.stepMemSize = (step + kMinWorkBuffer - 1) / kMinWorkBuffer * kMinWorkBuffer;
  header.oldHash = aFilter != nullptr ? aFilter->oldHash : XXH3_64bits(aOld.data(), aOld.size());
  header.newHash = aFilter != nullptr ? aFilter->newHash : XXH3_64bits(aNew.data(), aNew.size());
  if (aFilter != nullptr) {
    header.oldTable = aFilter->oldTable;
    header.newTable = aFilter->newTable;
  }
  for (const TStreamId id : StreamsOf(header.flags)) {
    header.streams[id] = {coded[id].Stored().size(), coded[id].raw->size(), coded[id].IsPacked()};
  }
  // The streams of a diff with few covers may pack smaller as one, with the extra bytes or without them:
  // the smallest diff is kept, header included.
  TBytes joined;
  TPackedHeader chosen = header;
  // The four bytes of the check are left out for every candidate alike, so the comparison holds.
  std::uint64_t chosenSize = WritePackedHeader(header).size() + header.BodySize();
  for (const std::uint64_t joinFlags : {kFlagJoinedStreams, kFlagJoinedStreams | kFlagJoinedExtra}) {
    // Each try starts from the unjoined header, not from the try before it.
    TPackedHeader joinedHeader = header;
    joinedHeader.flags |= joinFlags;
    std::uint64_t rawTotal = 0;
    for (const TStreamId id : StreamsOf(joinedHeader.flags))
      rawTotal += IsJoined(joinedHeader.flags, id) ? coded[id].raw->size() : 0;
    // ParsePackedHeader refuses a joined stream that unpacks to more than this.
    if (rawTotal > kMaxJoinedRaw) continue;
    TBytes raw;
    raw.reserve(static_cast<std::size_t>(rawTotal));
    for (const TStreamId id : StreamsOf(joinedHeader.flags)) {
      if (!IsJoined(joinedHeader.flags, id)) continue;
      // Joined in the order of StreamsOf, since a reader has only the sizes to split them by. The
      // raw bytes go in, even for a stream that was packed on its own.
      raw.insert(raw.end(), coded[id].raw->begin(), coded[id].raw->end());
      joinedHeader.streams[id] = {coded[id].raw->size(), coded[id].raw->size(), false};
    }
    TBytes packed = PackStream(raw);
    if (packed.empty()) continue;
    joinedHeader.joinedStored = packed.size();
    const std::uint64_t size = WritePackedHeader(joinedHeader).size() + joinedHeader.BodySize();
    if (size < chosenSize) {
      // Header, size and packed bytes must change together. If no try wins, joined stays empty and
      // the insert below adds nothing.
      chosen = joinedHeader;
      chosenSize = size;
      joined = std::move(packed);
    }
  }
  header = chosen;
  TBytes diff = WritePackedHeader(header);
  const std::size_t headSize = diff.size();
  // Leaves room for the check, which can be computed only once the body is in place.
  diff.resize(headSize + 4);
  diff.reserve(diff.size() + header.BodySize());
  diff.insert(diff.end(), joined.begin(), joined.end());
  for (const TStreamId id : StreamsOf(header.flags)) {
    if (IsJoined(header.flags, id)) continue;
    const TBytes& stored = coded[id].Stored();
    diff.insert(diff.end(), stored.begin(), stored.end());
  }
  PutU32(diff.data() + headSize,
         PackedCheck({diff.data(), headSize}, {diff.data() + headSize + 4, diff.size() - headSize - 4}));
  return diff;
}

TXxh3 NewHash() {
  TXxh3 state(XXH3_createState());
  if (state == nullptr) throw std::bad_alloc();
  XXH3_64bits_reset(state.get());
  return state;
}

bool ReadWholeInput(const TStreamInput& aInput, TBytes& aOut) {
  if (aInput.R == nullptr) return false;
  // Keeps the narrowing to std::size_t from cutting the size short, and treats a size that memory
  // could never hold as out of memory.
  if (aInput.StreamSize > std::numeric_limits<std::size_t>::max() / 2) throw std::bad_alloc();
  aOut.resize(static_cast<std::size_t>(aInput.StreamSize));
  // Pieces of 16 MiB keep each length within the 32-bit count that the callback returns: 40 MiB
  // are read as 16, 16 and 8.
  constexpr std::size_t kChunk = std::size_t{1} << 24;
  for (std::size_t pos = 0; pos < aOut.size(); pos += kChunk) {
    const std::size_t length = std::min(kChunk, aOut.size() - pos);
    // Anything but the full length counts as failure, a short read included. aOut then has its
    // full size but only part of the data.
    if (aInput.R(&aInput, pos, aOut.data() + pos, aOut.data() + pos + length) !=
        static_cast<std::int32_t>(length))
      return false;
  }
  return true;
}

bool WriteAll(TStreamOutput& aOut, std::span<const std::uint8_t> aBytes) {
  // Tested even when there is nothing to write; with no bytes the callback itself is never called.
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

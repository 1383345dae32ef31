// Finding covers: a suffix array of the old data (or hashed old blocks when the old data is too large
// for one) proposes exact matches; the scan keeps following the current old alignment while it still
// explains the new bytes well, and extends every cover forwards and backwards over small differences.
// The new data is split into one slice per thread; the index is shared and read-only.
#include <divsufsort.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>

#include "hdiffz_internal.h"

namespace gx::hdiffz {
namespace {

using TSpan = std::span<const std::uint8_t>;

std::size_t MatchLength(const std::uint8_t* aLeft, std::size_t aLeftSize, const std::uint8_t* aRight,
                        std::size_t aRightSize) {
  const std::size_t limit = std::min(aLeftSize, aRightSize);
  std::size_t i = 0;
  // Eight bytes at a time: matches in versions of the same file run long.
  while (i + 8 <= limit) {
    std::uint64_t left;
    std::uint64_t right;
    std::memcpy(&left, aLeft + i, 8);
    std::memcpy(&right, aRight + i, 8);
    if (left != right) return i + static_cast<std::size_t>(__builtin_ctzll(left ^ right) / 8);
    i += 8;
  }
  while (i < limit && aLeft[i] == aRight[i]) ++i;
  return i;
}

class TSuffixArrayIndex {
 public:
  explicit TSuffixArrayIndex(TSpan aOld) : fOld(aOld), fSuffixes(SortSuffixes(aOld)) {
    // Where each two-byte prefix starts in the suffix array: a search begins inside its prefix's range,
    // which saves the first, most cache-hostile steps of every binary search. (Three-byte prefixes cost a
    // 64 MiB table and gained nothing once the substring filter spared most searches.) Small old data
    // stays in the caches and is searched whole, without the table's quarter megabyte.
    if (aOld.size() < kBucketsFrom) return;
    fBuckets.assign(kBucketCount + 1, 0);
    for (const saidx_t suffix : fSuffixes) ++fBuckets[Key(static_cast<std::size_t>(suffix)) + 1];
    for (std::size_t i = 1; i <= kBucketCount; ++i) fBuckets[i] += fBuckets[i - 1];
  }

  static constexpr std::size_t kKeyBytes = 2;
  static constexpr std::size_t kBucketsFrom = std::size_t{64} << 10;
  static constexpr std::size_t kBucketCount = 256 * 257;

  // Keys follow suffix order: a suffix shorter than the key sorts before every longer suffix that starts
  // with its bytes (a missing byte counts 0, a byte b counts b + 1).
  std::size_t Key(std::size_t aPos) const {
    return fOld[aPos] * 257u + (aPos + 1 < fOld.size() ? fOld[aPos + 1] + 1u : 0u);
  }
  static std::size_t KeyOf(const std::uint8_t* aNew) { return aNew[0] * 257u + aNew[1] + 1u; }

  // The longest old match of aNew[aPos..aEnd): its length, with its old position in aOldPos.
  class TSearcher {
   public:
    explicit TSearcher(const TSuffixArrayIndex& aIndex) : fIndex(aIndex) {}
    std::size_t Search(const std::uint8_t* aNew, std::size_t aSize, std::size_t& aOldPos) {
      const TSpan old = fIndex.fOld;
      const auto& sa = fIndex.fSuffixes;
      if (sa.empty() || aSize == 0) return 0;
      std::size_t low = 0;
      std::size_t high = sa.size() - 1;
      std::size_t known = 0;
      if (aSize >= kKeyBytes && !fIndex.fBuckets.empty()) {
        const std::size_t key = KeyOf(aNew);
        const auto& buckets = fIndex.fBuckets;
        // No old suffix starts with these bytes: a match of two bytes or less is worth nothing anyway.
        if (buckets[key] == buckets[key + 1]) return 0;
        low = buckets[key];
        high = buckets[key + 1] - 1;
        known = kKeyBytes;
      }
      // Every suffix between low and high shares at least min(lowLength, highLength) bytes with aNew,
      // so each comparison starts there instead of at the first byte.
      std::size_t lowLength = Lcp(sa[low], aNew, aSize, known);
      std::size_t highLength = Lcp(sa[high], aNew, aSize, known);
      while (high - low > 1) {
        const std::size_t middle = low + (high - low) / 2;
        const auto pos = static_cast<std::size_t>(sa[middle]);
        const std::size_t length = Lcp(sa[middle], aNew, aSize, std::min(lowLength, highLength));
        const bool suffixIsSmaller =
            length < aSize && (pos + length == old.size() || old[pos + length] < aNew[length]);
        if (length == aSize || !suffixIsSmaller) {
          high = middle;
          highLength = length;
        } else {
          low = middle;
          lowLength = length;
        }
      }
      const auto lowPos = static_cast<std::size_t>(sa[low]);
      const auto highPos = static_cast<std::size_t>(sa[high]);
      if (lowLength >= highLength) {
        aOldPos = lowPos;
        return lowLength;
      }
      aOldPos = highPos;
      return highLength;
    }

   private:
    std::size_t Lcp(saidx_t aSuffix, const std::uint8_t* aNew, std::size_t aSize, std::size_t aKnown) const {
      const TSpan old = fIndex.fOld;
      const auto pos = static_cast<std::size_t>(aSuffix);
      return aKnown +
             MatchLength(old.data() + pos + aKnown, old.size() - pos - aKnown, aNew + aKnown, aSize - aKnown);
    }

    const TSuffixArrayIndex& fIndex;
  };

 private:
  TSpan fOld;
  std::vector<std::int32_t> fSuffixes;
  std::vector<std::uint32_t> fBuckets;
};

// Tells, in one cache miss, that the aLength bytes at a new position occur nowhere in the old data: a
// bit per hash of every aLength bytes of old data (two bits in one word, a Bloom filter of one probe).
// Most searches find only matches too short to end a cover (inside changed code, or all through
// compressed data); the filter spares those the suffix array's binary search and its cache misses.
class TSubstringFilter {
 public:
  TSubstringFilter(TSpan aOld, std::size_t aLength) : fLength(std::clamp<std::size_t>(aLength, 4, 16)) {
    fWords.assign(std::max<std::size_t>(aOld.size() * kBitsPerOldByte / 64, 1024), 0);
    if (aOld.size() < fLength) return;
    // Hashing reads eight bytes at least; the last positions are hashed from a padded copy.
    const std::size_t direct = aOld.size() >= 16 ? aOld.size() - 15 : 0;
    for (std::size_t i = 0; i < direct; ++i) Insert(Hash(aOld.data() + i));
    for (std::size_t i = direct; i + fLength <= aOld.size(); ++i) {
      std::uint8_t padded[16] = {};
      std::memcpy(padded, aOld.data() + i, aOld.size() - i);
      Insert(Hash(padded));
    }
  }

  // Whether the fLength bytes at aNew (16 of them readable) may occur in the old data.
  bool MayOccur(const std::uint8_t* aNew) const {
    const std::uint64_t hash = Hash(aNew);
    const std::uint64_t bits = Bits(hash);
    return (fWords[Word(hash)] & bits) == bits;
  }

 private:
  // A byte of filter per old byte lets about one probe in twenty for absent bytes pass.
  static constexpr std::size_t kBitsPerOldByte = 8;

  std::uint64_t Hash(const std::uint8_t* aBytes) const {
    std::uint64_t low;
    std::memcpy(&low, aBytes, 8);
    if (fLength < 8) low &= ~std::uint64_t{0} >> (64 - 8 * fLength);
    std::uint64_t hash = low * 0x9E3779B97F4A7C15ULL;
    if (fLength > 8) {
      std::uint64_t high;
      std::memcpy(&high, aBytes + fLength - 8, 8);
      hash = (hash ^ (hash >> 29)) + high * 0xC2B2AE3D27D4EB4FULL;
      hash = (hash ^ (hash >> 31)) * 0x165667B19E3779F9ULL;
    }
    return hash ^ (hash >> 32);
  }
  static std::uint64_t Bits(std::uint64_t aHash) {
    return (std::uint64_t{1} << (aHash & 63)) | (std::uint64_t{1} << ((aHash >> 6) & 63));
  }
  // The high 32 bits of the hash scaled to the word count (bits 0-11 choose the bits in the word).
  std::size_t Word(std::uint64_t aHash) const {
    return static_cast<std::size_t>(((aHash >> 32) * fWords.size()) >> 32);
  }
  void Insert(std::uint64_t aHash) { fWords[Word(aHash)] |= Bits(aHash); }

  std::size_t fLength;
  std::vector<std::uint64_t> fWords;
};

// Old blocks at multiples of the block size, found by a rolling hash of the new data.
class TBlockHashIndex {
 public:
  TBlockHashIndex(TSpan aOld, std::size_t aBlockSize) : fOld(aOld), fBlockSize(aBlockSize) {
    const std::size_t blocks = aOld.size() / aBlockSize;
    std::size_t slots = 1024;
    while (slots < blocks * 2) slots *= 2;
    fMask = slots - 1;
    fSlots.assign(slots, kEmpty);
    fPower = 1;
    for (std::size_t i = 0; i + 1 < aBlockSize; ++i) fPower *= kMultiplier;
    // Later blocks overwrite earlier ones with the same hash: any one candidate is as good.
    for (std::size_t b = 0; b < blocks; ++b) fSlots[Hash(aOld.data() + b * aBlockSize) & fMask] = b;
  }

  std::uint64_t Hash(const std::uint8_t* aData) const {
    std::uint64_t hash = 0;
    for (std::size_t i = 0; i < fBlockSize; ++i) hash = hash * kMultiplier + aData[i] + 1;
    return hash;
  }

  class TSearcher {
   public:
    explicit TSearcher(const TBlockHashIndex& aIndex) : fIndex(aIndex) {}
    std::size_t Search(const std::uint8_t* aNew, std::size_t aSize, std::size_t& aOldPos) {
      const std::size_t block = fIndex.fBlockSize;
      if (aSize < block || fIndex.fOld.size() < block) {
        fLast = nullptr;
        return 0;
      }
      // Rolls the hash on when the scan moves by one byte, as it mostly does.
      if (fLast != nullptr && aNew == fLast + 1) {
        fHash = (fHash - (fLast[0] + 1) * fIndex.fPower) * kMultiplier + aNew[block - 1] + 1;
      } else {
        fHash = fIndex.Hash(aNew);
      }
      fLast = aNew;
      const std::size_t candidate = fIndex.fSlots[fHash & fIndex.fMask];
      if (candidate == kEmpty) return 0;
      const std::size_t oldPos = candidate * block;
      const TSpan old = fIndex.fOld;
      const std::size_t length = MatchLength(old.data() + oldPos, old.size() - oldPos, aNew, aSize);
      if (length < block) return 0;
      aOldPos = oldPos;
      return length;
    }

   private:
    const TBlockHashIndex& fIndex;
    const std::uint8_t* fLast = nullptr;
    std::uint64_t fHash = 0;
  };

 private:
  static constexpr std::uint64_t kMultiplier = 0x100000001B3ULL;
  static constexpr std::size_t kEmpty = std::numeric_limits<std::size_t>::max();
  TSpan fOld;
  std::size_t fBlockSize;
  std::size_t fMask = 0;
  std::uint64_t fPower = 1;
  std::vector<std::size_t> fSlots;
};

// Follows a running score over bytes compared one after another (+1 when they agree, -1 when not) and
// keeps the length where it peaked, the shortest one on a tie: where matches outweigh mismatches most.
class TBestLength {
 public:
  void Add(bool aAgrees) {
    ++fLength;
    if (aAgrees) ++fScore;
    if (fScore * 2 - fLength > fBestScore * 2 - fBestLength) {
      fBestScore = fScore;
      fBestLength = fLength;
    }
  }
  std::int64_t Length() const { return fBestLength; }

 private:
  std::int64_t fLength = 0;
  std::int64_t fScore = 0;
  std::int64_t fBestScore = 0;
  std::int64_t fBestLength = 0;
};

// The scan over one slice [aBegin, aEnd) of the new data. Matches never reach past the slice.
//
// The scan keeps a current alignment (old position - new position) and the cover it is growing on it. It
// moves on until the searcher finds a match that explains clearly more than the current alignment does;
// there the cover ends, both it and the new match are extended over small differences, and the new match's
// alignment becomes the current one.
template <typename TSearcherType>
class TSliceScanner {
 public:
  TSliceScanner(TSpan aOld, TSpan aNew, std::size_t aBegin, std::size_t aEnd, TSearcherType& aSearcher,
                const TSubstringFilter* aFilter, int aMinScore, std::vector<TCover>& aCovers)
      : fOld(aOld.data()),
        fNew(aNew.data()),
        fOldSize(static_cast<std::int64_t>(aOld.size())),
        fEnd(static_cast<std::int64_t>(aEnd)),
        fSearcher(aSearcher),
        fFilter(aFilter),
        fMinScore(aMinScore),
        fCovers(aCovers),
        fScan(static_cast<std::int64_t>(aBegin)),
        fCoverNew(fScan),
        // Each slice starts on the diagonal (old position = new position), the usual alignment of versions.
        fCoverOld(fScan) {}

  void Run() {
    while (fScan < fEnd) {
      fScan += fMatchLength;
      if (FindBetterMatch()) SwitchToMatch();
    }
  }

 private:
  // Moves fScan on to a match worth looking at, or to the slice's end. False when the match is one the
  // current alignment explains just as well: the cover then goes on past it.
  bool FindBetterMatch() {
    // What the current alignment explains of [fScan, scored): scored runs ahead to the end of each match
    // found, so every byte is compared once however many matches overlap it.
    std::int64_t alignedScore = 0;
    std::int64_t scored = fScan;
    for (; fScan < fEnd; ++fScan) {
      Search();
      if (scored < fScan + fMatchLength) {
        alignedScore += AlignedCount(scored, fScan + fMatchLength);
        scored = fScan + fMatchLength;
      }
      const bool explainsTheSame = fMatchLength == alignedScore && fMatchLength != 0;
      if (explainsTheSame || fMatchLength > alignedScore + fMinScore) break;
      if (Aligned(fScan)) --alignedScore;
    }
    return !(fMatchLength == alignedScore && fScan != fEnd);
  }

  void Search() {
    std::size_t found = 0;
    // Only a match longer than the minimum score can end a cover (the current alignment explaining
    // nothing ahead), and the filter's length is chosen no longer than that: a match it rules out is
    // one the scan would pass over anyway.
    if (fFilter != nullptr && fScan + 16 <= fEnd && !fFilter->MayOccur(fNew + fScan)) {
      fMatchLength = 0;
      return;
    }
    fMatchLength = static_cast<std::int64_t>(
        fSearcher.Search(fNew + fScan, static_cast<std::size_t>(fEnd - fScan), found));
    fMatchOld = static_cast<std::int64_t>(found);
  }

  bool Aligned(std::int64_t aNewPos) const {
    const std::int64_t o = aNewPos + fAlignment;
    return o >= 0 && o < fOldSize && fOld[o] == fNew[aNewPos];
  }

  std::int64_t AlignedCount(std::int64_t aBegin, std::int64_t aEnd) const {
    std::int64_t count = 0;
    for (std::int64_t i = aBegin; i < aEnd; ++i) count += Aligned(i) ? 1 : 0;
    return count;
  }

  // The new match may start with bytes the cover explains as well, and the cover may reach past its last
  // exact byte: both extensions decide where one ends and the other begins.
  void SwitchToMatch() {
    std::int64_t forward = ForwardExtension();
    std::int64_t backward = fScan < fEnd ? BackwardExtension() : 0;
    SplitOverlap(forward, backward);
    if (forward > 0) {
      fCovers.push_back({static_cast<std::uint64_t>(fCoverOld), static_cast<std::uint64_t>(fCoverNew),
                         static_cast<std::uint64_t>(forward)});
    }
    fCoverNew = fScan - backward;
    fCoverOld = fMatchOld - backward;
    fAlignment = fMatchOld - fScan;
  }

  // Covers run on over small differences: a few literal bytes cost less than a new cover and its control
  // entry.
  std::int64_t ForwardExtension() const {
    TBestLength best;
    const std::int64_t limit = std::min(fScan - fCoverNew, fOldSize - fCoverOld);
    for (std::int64_t i = 0; i < limit; ++i) best.Add(fOld[fCoverOld + i] == fNew[fCoverNew + i]);
    return best.Length();
  }

  std::int64_t BackwardExtension() const {
    TBestLength best;
    const std::int64_t limit = std::min(fScan - fCoverNew, fMatchOld);
    for (std::int64_t i = 1; i <= limit; ++i) best.Add(fOld[fMatchOld - i] == fNew[fScan - i]);
    return best.Length();
  }

  // Where the two extensions claim the same new bytes, splits them at the point that keeps the most
  // matches: every byte before it goes to the current cover, every byte from it to the new match.
  void SplitOverlap(std::int64_t& aForward, std::int64_t& aBackward) const {
    const std::int64_t overlap = (fCoverNew + aForward) - (fScan - aBackward);
    if (overlap <= 0) return;
    const std::int64_t begin = fScan - aBackward;
    std::int64_t score = 0;
    std::int64_t best = 0;
    std::int64_t split = 0;
    for (std::int64_t i = 0; i < overlap; ++i) {
      const std::int64_t at = begin + i;
      if (fNew[at] == fOld[at + (fCoverOld - fCoverNew)]) ++score;
      if (fNew[at] == fOld[at + (fMatchOld - fScan)]) --score;
      if (score > best) {
        best = score;
        split = i + 1;
      }
    }
    aForward += split - overlap;
    aBackward -= split;
  }

  const std::uint8_t* fOld;
  const std::uint8_t* fNew;
  std::int64_t fOldSize;
  std::int64_t fEnd;
  TSearcherType& fSearcher;
  const TSubstringFilter* fFilter;
  int fMinScore;
  std::vector<TCover>& fCovers;
  // The scan position, and the match found there: fMatchLength bytes at old position fMatchOld.
  std::int64_t fScan;
  std::int64_t fMatchLength = 0;
  std::int64_t fMatchOld = 0;
  // Where the current cover starts in the new and the old data, and its alignment (old - new position).
  std::int64_t fCoverNew;
  std::int64_t fCoverOld;
  std::int64_t fAlignment = 0;
};

template <typename TIndex>
std::vector<TCover> ScanAll(TSpan aOld, TSpan aNew, const TIndex& aIndex, const TSubstringFilter* aFilter,
                            int aMinScore, unsigned aThreads) {
  // Small inputs are not worth a thread; slices of a few megabytes at least keep the seams rare.
  constexpr std::size_t kMinSlice = std::size_t{1} << 20;
  const std::size_t threads =
      std::clamp<std::size_t>(std::min<std::size_t>(aThreads, aNew.size() / kMinSlice), 1, 64);
  std::vector<std::vector<TCover>> parts(threads);
  // One slice per thread: the slices' seams are where a cover may end early.
  ForEachInParallel(threads, static_cast<unsigned>(threads), [&](std::size_t aPart) {
    const std::size_t begin = aNew.size() * aPart / threads;
    const std::size_t end = aNew.size() * (aPart + 1) / threads;
    typename TIndex::TSearcher searcher(aIndex);
    TSliceScanner(aOld, aNew, begin, end, searcher, aFilter, aMinScore, parts[aPart]).Run();
  });
  std::vector<TCover> covers;
  for (auto& part : parts) covers.insert(covers.end(), part.begin(), part.end());
  return covers;
}

// How much more a new match must explain than the current alignment before a cover ends there depends
// on the kind of data, since a packed stream makes differences inside a running cover cheap. Measured on
// real releases:
//   compressed data (media, archives): 2, a short match is all there is to find;
//   Go executables: 6, their code and tables move in small pieces;
//   other executables (Rust, C, C++): 16, covers run on over changed pointers;
//   anything else (text, data): 12.
constexpr int kScoreCompressed = 2;
constexpr int kScoreGo = 6;
constexpr int kScoreExecutable = 16;
constexpr int kScoreOther = 12;

// Whether the new data looks compressed: two of three slices of it hardly shrink when packed quickly.
// (An archive or a packed executable has a little index or code beside its compressed bulk.) A few
// kilobytes tell nothing, as packing them gains little whatever they are.
bool LooksCompressed(TSpan aNew) {
  constexpr std::size_t kSlice = std::size_t{128} << 10;
  constexpr std::size_t kTooSmallToTell = 4096;
  if (aNew.size() < kTooSmallToTell) return false;
  auto hardlyShrinks = [](TSpan aPart) {
    const std::size_t packed = PackStream(aPart, true).size();
    return packed == 0 || packed * 10 > aPart.size() * 9;
  };
  // Data no larger than a slice is its own only sample.
  if (aNew.size() <= kSlice) return hardlyShrinks(aNew);
  int compressed = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (hardlyShrinks(aNew.subspan((aNew.size() - kSlice) * i / 2, kSlice))) ++compressed;
  }
  return compressed >= 2;
}

// Every Go executable carries its build information behind this marker, whatever its file format.
bool LooksLikeGo(TSpan aNew) {
  constexpr std::string_view kMarker = "\xff Go buildinf:";
  const auto* begin = reinterpret_cast<const char*>(aNew.data());
  return std::string_view(begin, aNew.size()).find(kMarker) != std::string_view::npos;
}

// A cover shorter than this costs more in the control streams than its bytes would as extra bytes; in
// compressed data, where short covers are the rule, the bar is lower since the extra bytes are dear.
constexpr std::uint64_t kMinCoverCompressed = 6;
constexpr std::uint64_t kMinCover = 8;

// How the scan runs on a pair: the minimum score and the shortest cover kept.
struct TScanChoice {
  int minScore;
  std::uint64_t minCover;
};

TScanChoice ChooseScan(TSpan aNew, const TMatchOptions& aOptions) {
  if (aOptions.minScore > 0) return {aOptions.minScore, 0};
  if (LooksCompressed(aNew)) return {kScoreCompressed, kMinCoverCompressed};
  if (!LooksLikeX86Code(aNew)) return {kScoreOther, kMinCover};
  return {LooksLikeGo(aNew) ? kScoreGo : kScoreExecutable, kMinCover};
}

}  // namespace

std::vector<std::int32_t> SortSuffixes(std::span<const std::uint8_t> aData) {
  static_assert(std::is_same_v<saidx_t, std::int32_t>);
  std::vector<std::int32_t> suffixes(aData.size());
  if (aData.size() > kSortedDirectlyUpTo) {
    if (divsufsort(aData.data(), suffixes.data(), static_cast<saidx_t>(aData.size())) != 0)
      throw std::bad_alloc();
    return suffixes;
  }
  // A suffix that is a prefix of another sorts first, as in divsufsort's order.
  for (std::size_t i = 0; i < suffixes.size(); ++i) suffixes[i] = static_cast<std::int32_t>(i);
  std::sort(suffixes.begin(), suffixes.end(), [aData](std::int32_t aLeft, std::int32_t aRight) {
    return std::lexicographical_compare(aData.begin() + aLeft, aData.end(), aData.begin() + aRight,
                                        aData.end());
  });
  return suffixes;
}

std::vector<TCover> FindCovers(TSpan aOld, TSpan aNew, const TMatchOptions& aOptions) {
  if (aOld.empty() || aNew.empty()) return {};
  const TScanChoice choice = ChooseScan(aNew, aOptions);
  std::vector<TCover> covers;
  if (aOptions.forceBlockHash || aOld.size() > kSuffixArrayLimit ||
      aOld.size() > static_cast<std::size_t>(std::numeric_limits<saidx_t>::max())) {
    const auto blockSize = static_cast<std::size_t>(std::clamp(aOptions.blockSize, 4, 1 << 16));
    const TBlockHashIndex index(aOld, blockSize);
    covers = ScanAll(aOld, aNew, index, nullptr, choice.minScore, aOptions.threads);
  } else {
    // Suffix sorting runs on one thread; the filter is built beside it. Small old data needs none: its
    // suffix array stays in the caches.
    constexpr std::size_t kFilterFrom = std::size_t{1} << 20;
    std::optional<TSuffixArrayIndex> index;
    std::optional<TSubstringFilter> filter;
    ForEachInParallel(aOld.size() >= kFilterFrom ? 2 : 1, aOptions.threads, [&](std::size_t aPart) {
      if (aPart == 0)
        index.emplace(aOld);
      else
        filter.emplace(aOld, static_cast<std::size_t>(choice.minScore) + 1);
    });
    covers = ScanAll(aOld, aNew, *index, filter ? &*filter : nullptr, choice.minScore, aOptions.threads);
  }
  std::erase_if(covers, [&](const TCover& aCover) { return aCover.length < choice.minCover; });
  return covers;
}

}  // namespace gx::hdiffz

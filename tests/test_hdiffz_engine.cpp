// The diff library's engine, reached directly: both matchers on the same cases, and the cover
// invariants the encoder relies on.
#include <gtest/gtest.h>

#include <divsufsort.h>
#include <xxhash.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <string>

#include "hdiffz_internal.h"

namespace gx::hdiffz {
namespace {

TBytes RandomBytes(std::size_t aSize, std::uint32_t aSeed) {
  std::mt19937 random(aSeed);
  TBytes bytes(aSize);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

std::int32_t ReadBytes(const TStreamInput* aStream, std::uint64_t aPos, std::uint8_t* aOut,
                       std::uint8_t* aEnd) {
  const auto& bytes = *static_cast<const TBytes*>(aStream->ss);
  const auto length = static_cast<std::size_t>(aEnd - aOut);
  if (aPos > bytes.size() || length > bytes.size() - aPos) return -1;
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(aPos), length, aOut);
  return static_cast<std::int32_t>(length);
}

std::int32_t WriteBytes(TStreamOutput* aStream, std::uint64_t aPos, const std::uint8_t* aData,
                        const std::uint8_t* aEnd) {
  auto& bytes = *static_cast<TBytes*>(aStream->ms);
  const auto length = static_cast<std::size_t>(aEnd - aData);
  if (bytes.size() < aPos + length) bytes.resize(aPos + length);
  std::copy(aData, aEnd, bytes.begin() + static_cast<std::ptrdiff_t>(aPos));
  return static_cast<std::int32_t>(length);
}

int Patch(const TBytes& aOld, const TBytes& aDiff, TBytes& aOut, std::size_t aCacheSize = 262144) {
  const TStreamInput old{nullptr, aOld.size(), &ReadBytes, const_cast<TBytes*>(&aOld)};
  const TStreamInput diff{nullptr, aDiff.size(), &ReadBytes, const_cast<TBytes*>(&aDiff)};
  TStreamOutput out{nullptr, 0, nullptr, &WriteBytes, &aOut};
  TSingleCompressedDiffInfo info{};
  const int result = ReadDiffInfo(info, diff, 0);
  if (result != GX_HDIFF_OK) return result;
  TBytes cache(aCacheSize);
  return PatchDiff({&out, &old, &diff, info.diffDataPos, info.uncompressedSize, info.compressedSize,
                    info.coverCount, static_cast<std::uint32_t>(info.stepMemSize), cache.data(),
                    cache.data() + cache.size()});
}

struct TCase {
  const char* name;
  TBytes oldData;
  TBytes newData;
};

std::vector<TCase> Cases() {
  const TBytes base = RandomBytes(3 << 20, 21);
  TBytes edited = base;
  for (std::size_t i = 777; i < edited.size(); i += 65537) edited[i] ^= 0x42;
  TBytes shuffled(base.begin() + (2 << 20), base.end());
  shuffled.insert(shuffled.end(), base.begin(), base.begin() + (2 << 20));
  shuffled.insert(shuffled.begin() + 12345, 5000, 0x00);
  // Differences of random value at random spacing: their lengths and values code best apart.
  const TBytes small = RandomBytes(300000, 24);
  TBytes sprinkled = small;
  std::mt19937 random(25);
  for (std::size_t i = 0; i < sprinkled.size(); i += 1 + random() % 100)
    sprinkled[i] = static_cast<std::uint8_t>(random());
  return {{"edited", base, edited},
          {"shuffled", base, shuffled},
          {"sprinkled", small, sprinkled},
          {"unrelated", RandomBytes(100000, 22), RandomBytes(90000, 23)}};
}

void ExpectValidCovers(const std::vector<TCover>& aCovers, const TBytes& aOld, const TBytes& aNew) {
  std::uint64_t newEnd = 0;
  for (const TCover& cover : aCovers) {
    ASSERT_GE(cover.newPos, newEnd);
    ASSERT_GT(cover.length, 0u);
    ASSERT_LE(cover.oldPos + cover.length, aOld.size());
    newEnd = cover.newPos + cover.length;
  }
  ASSERT_LE(newEnd, aNew.size());
}

TPackedHeader HeaderOf(const TBytes& aDiff) {
  TPackedHeader header;
  EXPECT_EQ(ParsePackedHeader(aDiff.data(), aDiff.size(), header), GX_HDIFF_OK);
  return header;
}

TEST(HDiffEngineTest, BothMatchersRoundTripOnOneAndFourThreads) {
  std::set<std::uint64_t> layouts;
  for (const TCase& c : Cases()) {
    for (const bool blockHash : {false, true}) {
      for (const int blockSize : {8, 64}) {
        for (const unsigned threads : {1u, 4u}) {
          if (!blockHash && blockSize != 8) continue;
          TMatchOptions options;
          options.threads = threads;
          options.blockSize = blockSize;
          options.forceBlockHash = blockHash;
          const auto covers = FindCovers(c.oldData, c.newData, options);
          ExpectValidCovers(covers, c.oldData, c.newData);
          const TBytes diff = EncodeDiff(c.oldData, c.newData, covers, 262144, threads);
          layouts.insert(HeaderOf(diff).flags & kFlagInterleavedRuns);
          TBytes out;
          EXPECT_EQ(Patch(c.oldData, diff, out), GX_HDIFF_OK) << c.name << blockHash << blockSize << threads;
          EXPECT_TRUE(out == c.newData) << c.name << blockHash << blockSize << threads;
          // Matching data must leave few bytes unexplained.
          if (std::string_view(c.name) == "edited" || std::string_view(c.name) == "shuffled") {
            EXPECT_LT(diff.size(), c.newData.size() / 50 + 20000)
                << c.name << blockHash << blockSize << threads;
          }
        }
      }
    }
  }
  // The cases are chosen so that each layout of the differences wins somewhere and is applied.
  EXPECT_EQ(layouts.size(), 2u);
}

// Large old data is searched through a filter of its substrings; pieces of it copied between fresh
// bytes, at its very start and end too, must still be found whole at either minimum score (whose filter
// lengths are 4 and 16 bytes).
TEST(HDiffEngineTest, FilteredSearchFindsEveryCopiedPiece) {
  const TBytes old = RandomBytes(2 << 20, 26);
  struct TPiece {
    std::size_t oldPos;
    std::size_t length;
  };
  for (const int minScore : {2, 16}) {
    const std::size_t tail = minScore == 2 ? 6 : 20;
    const TPiece pieces[] = {{0, 40}, {1 << 20, 100}, {old.size() - 3000, 2000}, {old.size() - tail, tail}};
    TBytes fresh = RandomBytes(5000, 27);
    TBytes newData;
    std::vector<std::size_t> newPos;
    for (std::size_t i = 0; i < std::size(pieces); ++i) {
      newData.insert(newData.end(), fresh.begin() + i * 1000, fresh.begin() + i * 1000 + 1000);
      newPos.push_back(newData.size());
      newData.insert(newData.end(), old.begin() + pieces[i].oldPos,
                     old.begin() + pieces[i].oldPos + pieces[i].length);
    }
    newData.insert(newData.end(), fresh.begin() + 4000, fresh.end());
    TMatchOptions options;
    options.threads = 1;
    options.minScore = minScore;
    const auto covers = FindCovers(old, newData, options);
    ExpectValidCovers(covers, old, newData);
    for (std::size_t i = 0; i < std::size(pieces); ++i) {
      const bool found = std::any_of(covers.begin(), covers.end(), [&](const TCover& aCover) {
        return aCover.newPos <= newPos[i] && aCover.newPos + aCover.length >= newPos[i] + pieces[i].length &&
               aCover.oldPos + (newPos[i] - aCover.newPos) == pieces[i].oldPos;
      });
      EXPECT_TRUE(found) << "piece " << i << " at score " << minScore;
    }
  }
}

// Tiny data is sorted without divsufsort, into the same order: on data whose suffixes share long
// prefixes, and where one suffix is a prefix of another (the end of the data repeating its start).
TEST(HDiffEngineTest, TinyDataSortsItsSuffixesAsDivsufsortDoes) {
  const TBytes random = RandomBytes(kSortedDirectlyUpTo, 29);
  for (const std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{40}, kSortedDirectlyUpTo}) {
    TBytes letters(size);
    TBytes periodic(size);
    for (std::size_t i = 0; i < size; ++i) {
      letters[i] = static_cast<std::uint8_t>('a' + random[i] % 4);
      periodic[i] = static_cast<std::uint8_t>("abc"[i % 3]);
    }
    TBytes repeats = letters;
    std::copy_n(letters.begin(), size / 3, repeats.end() - static_cast<std::ptrdiff_t>(size / 3));
    const std::pair<const char*, TBytes> contents[] = {
        {"random", TBytes(random.begin(), random.begin() + static_cast<std::ptrdiff_t>(size))},
        {"zeros", TBytes(size, 0)},
        {"letters", letters},
        {"periodic", periodic},
        {"repeats", repeats}};
    for (const auto& [name, data] : contents) {
      std::vector<saidx_t> expected(size);
      ASSERT_EQ(divsufsort(data.data(), expected.data(), static_cast<saidx_t>(size)), 0);
      EXPECT_EQ(SortSuffixes(data), expected) << name << " of " << size << " bytes";
    }
  }
}

// A large stream that hardly shrinks is packed in one part per thread; the parts, joined, must decode as
// one stream, and a part that grows (LZMA2 storing it) must not keep the whole from being packed.
TEST(HDiffEngineTest, PoorlyShrinkingStreamsPackedInPartsApplyAsOne) {
  std::mt19937 random(28);
  TBytes newData(3 << 20);
  for (auto& byte : newData) byte = static_cast<std::uint8_t>(random() % 180);
  // The last part is incompressible, so it grows.
  const TBytes noise = RandomBytes(1 << 20, 29);
  std::copy(noise.begin(), noise.end(), newData.end() - static_cast<std::ptrdiff_t>(noise.size()));
  const TBytes old = RandomBytes(4096, 30);
  std::vector<TBytes> streams;
  for (const unsigned threads : {1u, 3u}) {
    const TBytes diff = EncodeDiff(old, newData, {}, 262144, threads);
    const TPackedHeader header = HeaderOf(diff);
    EXPECT_TRUE(header.streams[kExtra].packed) << threads;
    EXPECT_LT(header.streams[kExtra].stored, newData.size() - newData.size() / 100) << threads;
    streams.emplace_back(diff.end() - static_cast<std::ptrdiff_t>(header.streams[kExtra].stored), diff.end());
    TBytes out;
    EXPECT_EQ(Patch(old, diff, out), GX_HDIFF_OK) << threads;
    EXPECT_TRUE(out == newData) << threads;
  }
  EXPECT_NE(streams[0], streams[1]) << "three threads pack the stream in parts, one thread whole";
}

TEST(HDiffEngineTest, PatchingNeedsTheStepMemoryAndNoMore) {
  const TBytes oldData = RandomBytes(50000, 31);
  TBytes newData = oldData;
  newData[25000] ^= 1;
  const TBytes diff = EncodeDiff(oldData, newData, FindCovers(oldData, newData, {}), 4096, 1);
  TBytes out;
  EXPECT_EQ(Patch(oldData, diff, out, 4096), GX_HDIFF_OK);
  EXPECT_TRUE(out == newData);
  const TBytes bigStep = EncodeDiff(oldData, newData, FindCovers(oldData, newData, {}), 262144, 1);
  out.clear();
  EXPECT_EQ(Patch(oldData, bigStep, out, 4096), GX_HDIFF_WORK_BUFFER_TOO_SMALL);
  EXPECT_TRUE(out.empty());
}

TBytes ReadFixture(const std::string& aName, const std::string& aFolder = "hdiff-format3") {
  std::ifstream file(std::string(GX_TEST_DATA_DIR) + "/" + aFolder + "/" + aName, std::ios::binary);
  EXPECT_TRUE(file.good()) << aFolder << "/" + aName;
  return TBytes(std::istreambuf_iterator<char>(file), {});
}

// Diffs of the earlier formats still apply: format 3, made by the library before it packed its streams,
// and format 4, made before the ARM64 filter (of the same files; the executable through the x86 filters).
TEST(HDiffEngineTest, EarlierFormatsStillApply) {
  const std::pair<const char*, std::uint8_t> formats[] = {{"hdiff-format3", 3}, {"hdiff-format4", 4}};
  for (const auto& [folder, version] : formats) {
    for (const std::string name : {"text", "exe"}) {
      const TBytes diff = ReadFixture(name + ".diff", folder);
      ASSERT_GT(diff.size(), kPackedLead) << folder << " " << name;
      EXPECT_EQ(diff[4], version) << folder << " " << name;
      TSingleCompressedDiffInfo info{};
      const TStreamInput input{nullptr, diff.size(), &ReadBytes, const_cast<TBytes*>(&diff)};
      ASSERT_EQ(ReadDiffInfo(info, input, 0), GX_HDIFF_OK) << folder << " " << name;
      if (version == 3) {
        EXPECT_EQ(info.diffDataPos, kHeaderSize) << name;
      }
      // In the least work memory the diff asks for, and in more.
      for (const std::size_t cache : {static_cast<std::size_t>(info.stepMemSize), std::size_t{1} << 20}) {
        TBytes out;
        EXPECT_EQ(Patch(ReadFixture(name + ".old"), diff, out, cache), GX_HDIFF_OK) << folder << " " << name;
        EXPECT_TRUE(out == ReadFixture(name + ".new")) << folder << " " << name << " " << cache;
      }
    }
  }
}

// A diff whose checksums were made to fit after its body was changed: only the decoder stands between
// the bad body and the output.
void RehashFormat3Body(TBytes& aDiff) {
  std::uint8_t head[kHeaderSize];
  std::copy_n(aDiff.begin(), kHeaderSize, head);
  TDiffHeader header;
  ASSERT_EQ(ParseHeader(head, header), GX_HDIFF_OK);
  header.bodyHash = XXH3_64bits(aDiff.data() + kHeaderSize, aDiff.size() - kHeaderSize);
  WriteHeader(header, head);
  std::copy_n(head, kHeaderSize, aDiff.begin());
}

void Recheck(TBytes& aDiff) {
  const TPackedHeader header = HeaderOf(aDiff);
  const std::uint32_t check =
      PackedCheck({aDiff.data(), header.size - 4}, {aDiff.data() + header.size, aDiff.size() - header.size});
  for (int i = 0; i < 4; ++i) aDiff[header.size - 4 + i] = static_cast<std::uint8_t>(check >> (8 * i));
}

TEST(HDiffEngineTest, Format3StreamSizesThatDoNotFitTheirSectionFail) {
  const TBytes good = ReadFixture("text.diff");
  // The control section starts with the sizes of its gap and offset streams.
  const std::vector<TBytes> sizes = {{0xFF, 0xFF, 0xFF, 0x7F},
                                     {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
                                     {0x00, 0xFF, 0xFF, 0xFF, 0x7F}};
  for (const TBytes& size : sizes) {
    TBytes diff = good;
    std::copy(size.begin(), size.end(), diff.begin() + kHeaderSize);
    RehashFormat3Body(diff);
    TBytes out;
    EXPECT_EQ(Patch(ReadFixture("text.old"), diff, out), GX_HDIFF_CORRUPT_DATA);
    EXPECT_TRUE(out.empty());
  }
}

void BreakPackedStreams(const TBytes& aOld, const TBytes& aNew, bool aJoined) {
  const TBytes good = MakeDiff(aOld, aNew, {}, 262144);
  const TPackedHeader header = HeaderOf(good);
  ASSERT_EQ((header.flags & kFlagJoinedStreams) != 0, aJoined);
  std::size_t packedAt = header.size;
  std::size_t storedSize = header.joinedStored;
  TStreamId packed = kGaps;
  bool found = aJoined;
  for (const TStreamId id : StreamsOf(header.flags)) {
    if (found) break;
    if (header.streams[id].packed && header.streams[id].stored > 16) {
      packed = id;
      storedSize = header.streams[id].stored;
      found = true;
      break;
    }
    packedAt += header.streams[id].stored;
  }
  ASSERT_TRUE(found);
  struct TBreak {
    const char* name;
    std::function<void(TBytes&)> apply;
  };
  const TBreak breaks[] = {
      {"garbage in the middle", [&](TBytes& d) { d[packedAt + storedSize / 2] ^= 0x5A; }},
      {"end marker gone", [&](TBytes& d) { d[packedAt + storedSize - 1] ^= 0xFF; }},
      {"all zeros", [&](TBytes& d) { std::fill_n(d.begin() + packedAt, storedSize, 0); }},
  };
  for (const TBreak& b : breaks) {
    TBytes diff = good;
    b.apply(diff);
    Recheck(diff);
    TBytes out;
    const int result = Patch(aOld, diff, out);
    EXPECT_TRUE(result == GX_HDIFF_CORRUPT_DATA || result == GX_HDIFF_NEW_DATA_MISMATCH) << b.name << result;
  }
  // The unpacked size in the header is one byte off either way (joined: a stream's, so their sum).
  if (aJoined) {
    for (const TStreamId id : StreamsOf(header.flags)) {
      if (IsJoined(header.flags, id) && header.streams[id].stored > 0) packed = id;
    }
  }
  for (const int change : {-1, 1}) {
    TPackedHeader wrong = header;
    wrong.streams[packed].raw += change;
    if (aJoined) wrong.streams[packed].stored += change;
    TBytes diff = WritePackedHeader(wrong);
    diff.resize(diff.size() + 4);
    diff.insert(diff.end(), good.begin() + static_cast<std::ptrdiff_t>(header.size), good.end());
    Recheck(diff);
    TBytes out;
    EXPECT_EQ(Patch(aOld, diff, out), GX_HDIFF_CORRUPT_DATA) << change;
  }
}

// Packed streams that end early, run on, or decode to garbage are refused, even with a matching check:
// streams packed each on their own (a diff too large to join) and a joined body (a small diff).
TEST(HDiffEngineTest, BrokenPackedStreamsFail) {
  const TCase c = Cases()[0];
  BreakPackedStreams(c.oldData, c.newData, true);
  // A difference every eight bytes makes the streams too large to join.
  const TBytes old = RandomBytes(1 << 20, 54);
  TBytes changed = old;
  for (std::size_t i = 0; i < changed.size(); i += 8)
    changed[i] = static_cast<std::uint8_t>(changed[i] + 1 + i % 7);
  BreakPackedStreams(old, changed, false);
}

TEST(HDiffEngineTest, Format3HeaderRoundTripsAndRejectsNonsense) {
  TDiffHeader header;
  header.oldSize = 10;
  header.newSize = 20;
  header.coverCount = 2;
  header.stepMemSize = 8192;
  header.extraSize = 5;
  header.newHash = 0x1234;
  std::uint8_t bytes[kHeaderSize];
  WriteHeader(header, bytes);
  TDiffHeader read;
  ASSERT_EQ(ParseHeader(bytes, read), GX_HDIFF_OK);
  EXPECT_EQ(read.newHash, 0x1234u);
  EXPECT_EQ(read.extraSize, 5u);

  // Both an earlier layout and a later one are turned away.
  for (const std::uint32_t version : {kFormat3Version - 1, kFormat3Version + 1}) {
    bytes[4] = static_cast<std::uint8_t>(version);
    EXPECT_EQ(ParseHeader(bytes, read), GX_HDIFF_UNSUPPORTED_VERSION) << version;
  }
  bytes[4] = static_cast<std::uint8_t>(kFormat3Version);
  header.coverCount = 21;  // more covers than new bytes
  WriteHeader(header, bytes);
  EXPECT_EQ(ParseHeader(bytes, read), GX_HDIFF_CORRUPT_HEADER);
}

// Both tables alike, with the table filter's flag.
void SetTables(TPackedHeader& aHeader, std::uint32_t aStride, std::uint64_t aPos, std::uint64_t aCount) {
  aHeader.flags |= kFlagTableFilter;
  aHeader.oldTable = {aPos, aCount, aStride};
  aHeader.newTable = aHeader.oldTable;
}

TEST(HDiffEngineTest, HeaderRoundTripsAndRejectsNonsense) {
  TPackedHeader header;
  header.flags = kFlagInterleavedRuns;
  header.oldSize = 1000;
  header.newSize = 900;
  header.coverCount = 2;
  header.stepMemSize = 8192;
  header.streams[kExtra] = {5, 5, false};
  header.streams[kRuns] = {30, 400, true};
  header.newHash = 0x1234;
  TBytes bytes = WritePackedHeader(header);
  bytes.resize(bytes.size() + 4);
  TPackedHeader read;
  ASSERT_EQ(ParsePackedHeader(bytes.data(), bytes.size(), read), GX_HDIFF_OK);
  EXPECT_EQ(read.newSize, 900u);
  EXPECT_EQ(read.newHash, 0x1234u);
  EXPECT_EQ(read.streams[kRuns].raw, 400u);
  EXPECT_EQ(read.BodySize(), 35u);
  EXPECT_EQ(read.size, bytes.size());
  TPackedHeader tables = header;
  SetTables(tables, 12, 100, 70);
  tables.newTable.pos = 40;
  TBytes tableBytes = WritePackedHeader(tables);
  tableBytes.resize(tableBytes.size() + 4);
  ASSERT_EQ(ParsePackedHeader(tableBytes.data(), tableBytes.size(), read), GX_HDIFF_OK);
  EXPECT_EQ(read.oldTable.pos, 100u);
  EXPECT_EQ(read.oldTable.End(), 940u);
  EXPECT_EQ(read.newTable.pos, 40u);
  EXPECT_EQ(read.newTable.stride, 12u);
  EXPECT_EQ(read.BodySize(), 35u);
  // Joined, the streams' sizes are those inside the one packed stream, whose size follows them; the extra
  // bytes follow it unless they are joined too.
  TPackedHeader joined = header;
  joined.flags |= kFlagJoinedStreams;
  joined.streams[kRuns] = {400, 400, false};
  joined.joinedStored = 120;
  TBytes joinedBytes = WritePackedHeader(joined);
  joinedBytes.resize(joinedBytes.size() + 4);
  ASSERT_EQ(ParsePackedHeader(joinedBytes.data(), joinedBytes.size(), read), GX_HDIFF_OK);
  EXPECT_EQ(read.streams[kRuns].stored, 400u);
  EXPECT_EQ(read.BodySize(), 125u);
  joined.flags |= kFlagJoinedExtra;
  TBytes joinedExtraBytes = WritePackedHeader(joined);
  joinedExtraBytes.resize(joinedExtraBytes.size() + 4);
  ASSERT_EQ(ParsePackedHeader(joinedExtraBytes.data(), joinedExtraBytes.size(), read), GX_HDIFF_OK);
  EXPECT_EQ(read.BodySize(), 120u);

  struct TNonsense {
    const char* name;
    std::function<void(TPackedHeader&)> change;
    int expected;
  };
  const TNonsense cases[] = {
      {"unknown flag", [](TPackedHeader& h) { h.flags |= 128; }, GX_HDIFF_UNSUPPORTED_VERSION},
      {"joined streams packed inside",
       [](TPackedHeader& h) {
         h.flags |= kFlagJoinedStreams;
         h.joinedStored = 20;
       },
       GX_HDIFF_CORRUPT_HEADER},
      {"joined streams too large to unpack whole",
       [](TPackedHeader& h) {
         h.flags |= kFlagJoinedStreams;
         h.joinedStored = 20;
         h.streams[kRuns] = {kMaxJoinedRaw + 1, kMaxJoinedRaw + 1, false};
       },
       GX_HDIFF_CORRUPT_HEADER},
      {"extra bytes joined without the other streams", [](TPackedHeader& h) { h.flags |= kFlagJoinedExtra; },
       GX_HDIFF_CORRUPT_HEADER},
      {"joined streams in no body",
       [](TPackedHeader& h) {
         h.flags |= kFlagJoinedStreams;
         h.streams[kRuns] = {400, 400, false};
       },
       GX_HDIFF_CORRUPT_HEADER},
      {"ARM64 and x86 filters together",
       [](TPackedHeader& h) { h.flags |= kFlagArm64Filter | kFlagBranchFilter; }, GX_HDIFF_CORRUPT_HEADER},
      {"more covers than new bytes", [](TPackedHeader& h) { h.coverCount = 901; }, GX_HDIFF_CORRUPT_HEADER},
      {"no step memory", [](TPackedHeader& h) { h.stepMemSize = 0; }, GX_HDIFF_CORRUPT_HEADER},
      {"more extra than new bytes",
       [](TPackedHeader& h) {
         h.streams[kExtra] = {901, 901, false};
       },
       GX_HDIFF_CORRUPT_HEADER},
      {"streams adding up past any diff",
       [](TPackedHeader& h) {
         for (const TStreamId id : StreamsOf(h.flags)) h.streams[id] = {std::uint64_t{1} << 61, 1, true};
       },
       GX_HDIFF_CORRUPT_HEADER},
      {"packed into nothing",
       [](TPackedHeader& h) {
         h.streams[kRuns] = {0, 400, true};
       },
       GX_HDIFF_CORRUPT_HEADER},
      {"table entries of no whole fields", [](TPackedHeader& h) { SetTables(h, 6, 0, 10); },
       GX_HDIFF_CORRUPT_HEADER},
      {"table entries of no bytes", [](TPackedHeader& h) { SetTables(h, 0, 0, 10); },
       GX_HDIFF_CORRUPT_HEADER},
      {"table entries too long", [](TPackedHeader& h) { SetTables(h, 20, 0, 10); }, GX_HDIFF_CORRUPT_HEADER},
      {"table past the old data", [](TPackedHeader& h) { SetTables(h, 8, 921, 10); },
       GX_HDIFF_CORRUPT_HEADER},
      {"table past the new data",
       [](TPackedHeader& h) {
         SetTables(h, 8, 0, 10);
         h.newTable.pos = 821;
       },
       GX_HDIFF_CORRUPT_HEADER},
      {"table whose end wraps around", [](TPackedHeader& h) { SetTables(h, 8, 16, std::uint64_t{1} << 61); },
       GX_HDIFF_CORRUPT_HEADER},
  };
  for (const TNonsense& c : cases) {
    TPackedHeader changed = header;
    c.change(changed);
    TBytes changedBytes = WritePackedHeader(changed);
    changedBytes.resize(changedBytes.size() + 4);
    EXPECT_EQ(ParsePackedHeader(changedBytes.data(), changedBytes.size(), read), c.expected) << c.name;
  }
  // Cut anywhere, the header is refused; a later version too.
  for (std::size_t size = 0; size < bytes.size(); ++size)
    EXPECT_NE(ParsePackedHeader(bytes.data(), size, read), GX_HDIFF_OK) << size;
  // Format 4 headers read alike, without the flag that came after them.
  bytes[4] = kFormat4Version;
  EXPECT_EQ(ParsePackedHeader(bytes.data(), bytes.size(), read), GX_HDIFF_OK);
  TPackedHeader arm64 = header;
  arm64.flags |= kFlagArm64Filter;
  TBytes arm64Bytes = WritePackedHeader(arm64);
  arm64Bytes.resize(arm64Bytes.size() + 4);
  EXPECT_EQ(ParsePackedHeader(arm64Bytes.data(), arm64Bytes.size(), read), GX_HDIFF_OK);
  arm64Bytes[4] = kFormat4Version;
  EXPECT_EQ(ParsePackedHeader(arm64Bytes.data(), arm64Bytes.size(), read), GX_HDIFF_CORRUPT_HEADER);
  joinedBytes[4] = kFormat4Version;
  EXPECT_EQ(ParsePackedHeader(joinedBytes.data(), joinedBytes.size(), read), GX_HDIFF_CORRUPT_HEADER);
  bytes[4] = kFormatVersion + 1;
  EXPECT_EQ(ParsePackedHeader(bytes.data(), bytes.size(), read), GX_HDIFF_UNSUPPORTED_VERSION);
}

// A diff between equal data is a header and a handful of bytes: the price of shipping a file unchanged.
TEST(HDiffEngineTest, EqualDataCostsAFewDozenBytes) {
  const TBytes data = RandomBytes(1 << 20, 51);
  const TBytes diff = MakeDiff(data, data, {}, 262144);
  EXPECT_LE(diff.size(), 48u);
  TBytes out;
  EXPECT_EQ(Patch(data, diff, out), GX_HDIFF_OK);
  EXPECT_TRUE(out == data);
}

// Machine code in miniature: an ELF header, then filler and calls or jumps, half of them to neighbours,
// half to "runtime" code at the start. Inserting filler moves everything after it: the calls from there
// into the runtime change their displacements.
TBytes FakeExecutable(std::uint32_t aSeed, std::size_t aInsertAt, std::size_t aInsertLength) {
  std::mt19937 random(aSeed);
  struct TItem {
    TBytes filler;
    std::uint8_t opcode = 0;
    std::size_t target = 0;
  };
  std::vector<TItem> items;
  constexpr std::size_t kItems = 40000;
  for (std::size_t i = 0; i < kItems; ++i) {
    TItem item;
    if (random() % 3 == 0) {
      item.opcode = random() % 2 == 0 ? 0xE8 : 0xE9;
      item.target = random() % 2 == 0 ? random() % 50
                                      : std::clamp<std::size_t>(i + random() % 61, 30, kItems + 29) - 30;
    } else {
      // Filler holds the odd E8 and E9 too, as data and other instructions do.
      item.filler.resize(1 + random() % 24);
      for (auto& byte : item.filler) byte = static_cast<std::uint8_t>(random() % 16 == 0 ? 0xE8 : random());
    }
    items.push_back(std::move(item));
  }
  TItem inserted;
  inserted.filler = RandomBytes(aInsertLength, aSeed + 1);
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(aInsertAt), inserted);
  TBytes code = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 62, 0};
  std::vector<std::size_t> positions;
  std::size_t pos = code.size();
  for (const TItem& item : items) {
    positions.push_back(pos);
    pos += item.opcode != 0 ? 5 : item.filler.size();
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    const TItem& item = items[i];
    if (item.opcode == 0) {
      code.insert(code.end(), item.filler.begin(), item.filler.end());
      continue;
    }
    // Targets are counted among the original items, so that both versions call the same places.
    const std::size_t label = item.target + (item.target >= aInsertAt ? 1 : 0);
    const auto displacement = static_cast<std::uint32_t>(positions[label] - (positions[i] + 5));
    code.push_back(item.opcode);
    for (int k = 0; k < 4; ++k) code.push_back(static_cast<std::uint8_t>(displacement >> (8 * k)));
  }
  return code;
}

// Position-independent code in miniature: an x86-64 ELF header, then filler and instructions that reach
// a table through RIP + disp32, some of them back to back or starting inside another one's operand.
// aInsert filler bytes at the start move the code but not the table it reaches, so every displacement
// changes while every absolute target stays.
TBytes FakeRipCode(std::uint32_t aSeed, std::size_t aInsert) {
  std::mt19937 random(aSeed);
  TBytes code = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 62, 0};
  const TBytes inserted = RandomBytes(aInsert, aSeed + 1);
  code.insert(code.end(), inserted.begin(), inserted.end());
  constexpr std::uint32_t kTable = 1 << 22;
  constexpr std::uint8_t kOpcodes[] = {0x8B, 0x8D, 0x3B, 0x89, 0x63};
  for (int i = 0; i < 6000; ++i) {
    if (random() % 8 == 0) {
      // A trigger whose operand holds another trigger.
      code.insert(code.end(), {0x48, 0x8D, 0x05, 0x48, 0x8B, 0x05, 0x11, 0x22, 0x33, 0x44});
      continue;
    }
    const TBytes filler = RandomBytes(random() % 12, static_cast<std::uint32_t>(random()));
    code.insert(code.end(), filler.begin(), filler.end());
    code.push_back(static_cast<std::uint8_t>(0x48 | random() % 8));
    code.push_back(kOpcodes[random() % std::size(kOpcodes)]);
    code.push_back(static_cast<std::uint8_t>(0x05 | (random() % 8) << 3));
    const auto next = static_cast<std::uint32_t>(code.size() + 4);
    const std::uint32_t displacement = kTable + static_cast<std::uint32_t>(random() % 4096) * 8 - next;
    for (int k = 0; k < 4; ++k) code.push_back(static_cast<std::uint8_t>(displacement >> (8 * k)));
  }
  code.insert(code.end(), {0x48, 0x8B, 0x05, 0x01});  // an operand cut off by the end
  return code;
}

// Both filters as the diff uses them on x86-64 code: the RIP-relative one first.
void EncodeFilters(std::uint8_t* aData, std::size_t aLength, std::uint64_t aPos, std::uint64_t aTotal) {
  EncodeRipRelative(aData, aLength, aPos, aTotal);
  EncodeBranches(aData, aLength, aPos, aTotal);
}

TBytes Unfilter(TBytes aData, std::mt19937& aRandom, std::size_t aMaxPiece) {
  TBytes out;
  TBranchDecoder decoder(aData.size());
  TRipDecoder rip(aData.size());
  const TBranchDecoder::TSink emit = [&](std::uint8_t* aBytes, std::size_t aLength) {
    out.insert(out.end(), aBytes, aBytes + aLength);
    return GX_HDIFF_OK;
  };
  const TBranchDecoder::TSink sink = [&](std::uint8_t* aBytes, std::size_t aLength) {
    return rip.Feed(aBytes, aLength, emit);
  };
  for (std::size_t pos = 0; pos < aData.size();) {
    const std::size_t n = std::min<std::size_t>(aData.size() - pos, 1 + aRandom() % aMaxPiece);
    EXPECT_EQ(decoder.Feed(aData.data() + pos, n, sink), GX_HDIFF_OK);
    pos += n;
  }
  EXPECT_TRUE(decoder.Idle());
  EXPECT_TRUE(rip.Idle());
  return out;
}

std::vector<TCase> FilterCases() {
  TBytes opcodes(4000, 0xE8);
  for (std::size_t i = 0; i < opcodes.size(); i += 7) opcodes[i] = 0xE9;
  TBytes tailCall = FakeExecutable(41, 100, 0);
  tailCall.resize(tailCall.size() - 2);  // the last instruction cut short
  tailCall.insert(tailCall.end(), {0x00, 0xE8, 0x01, 0x02, 0x03});
  return {{"executable", FakeExecutable(41, 0, 0), FakeExecutable(41, 3000, 777)},
          {"rip operands", FakeRipCode(46, 0), FakeRipCode(46, 300)},
          {"cut short", FakeExecutable(41, 0, 0), tailCall},
          {"random", RandomBytes(60000, 42), RandomBytes(60000, 42)},
          {"only opcodes", opcodes, TBytes(opcodes.begin() + 3, opcodes.end())},
          {"tiny", {0xE8, 0x01, 0x02, 0x03}, {0xE8, 0x00}},
          {"one call", {0xE8, 0x01, 0x02, 0x03, 0x04}, {0xE9, 0xFF, 0xFF, 0xFF, 0xFF}},
          {"empty", {}, {0xE8}}};
}

TEST(HDiffBranchFilterTest, UnfilteringInAnyPiecesRestoresTheData) {
  std::mt19937 random(43);
  for (const TCase& c : FilterCases()) {
    for (const TBytes* data : {&c.oldData, &c.newData}) {
      TBytes filtered = *data;
      EncodeFilters(filtered.data(), filtered.size(), 0, filtered.size());
      for (const std::size_t maxPiece : {1, 3, 6, 1000000})
        EXPECT_TRUE(Unfilter(filtered, random, maxPiece) == *data) << c.name << " " << maxPiece;
    }
  }
  // Each filter must change something on code, or the diff gains nothing from it.
  TBytes code = FakeExecutable(44, 0, 0);
  EncodeBranches(code.data(), code.size(), 0, code.size());
  EXPECT_FALSE(code == FakeExecutable(44, 0, 0));
  TBytes ripCode = FakeRipCode(44, 0);
  EncodeRipRelative(ripCode.data(), ripCode.size(), 0, ripCode.size());
  EXPECT_FALSE(ripCode == FakeRipCode(44, 0));
}

TEST(HDiffBranchFilterTest, DisplacementsAtTheEdgesOfTheConvertedRangeComeBack) {
  constexpr std::int64_t kNear = 131072;
  constexpr std::int64_t kFar = std::int64_t{1} << 24;
  auto isFar = [&](std::int64_t aValue) {
    return (aValue >= -kFar && aValue < -kNear) || (aValue >= kNear && aValue < kFar);
  };
  for (const std::int64_t value :
       {-kFar - 1, -kFar, -kFar + 1, -kNear - 1, -kNear, -kNear + 1, std::int64_t{0}, kNear - 1, kNear,
        kNear + 1, kFar - 1, kFar, std::int64_t{INT32_MIN}, std::int64_t{INT32_MAX}}) {
    for (const std::uint64_t pos :
         {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{(2 * (kFar - kNear)) - 5},
          std::uint64_t{(2 * (kFar - kNear)) - 6}, std::uint64_t{1} << 33}) {
      const auto raw = static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
      TBytes data = {0xE8};
      for (int k = 0; k < 4; ++k) data.push_back(static_cast<std::uint8_t>(raw >> (8 * k)));
      const TBytes original = data;
      EncodeBranches(data.data(), data.size(), pos, pos + 5);
      std::int32_t converted = 0;
      std::memcpy(&converted, data.data() + 1, 4);
      EXPECT_EQ(isFar(converted), isFar(value)) << value << " at " << pos;
      if (!isFar(value)) {
        EXPECT_TRUE(data == original) << value << " at " << pos;
      }
      TBranchDecoder decoder(pos + 5, pos);
      TBytes out;
      const TBranchDecoder::TSink sink = [&](const std::uint8_t* aBytes, std::size_t aLength) {
        out.insert(out.end(), aBytes, aBytes + aLength);
        return GX_HDIFF_OK;
      };
      ASSERT_EQ(decoder.Feed(data.data(), data.size(), sink), GX_HDIFF_OK);
      EXPECT_TRUE(out == original) << value << " at " << pos;
    }
  }
}

TEST(HDiffBranchFilterTest, WindowsWithTheirContextFilterLikeTheWhole) {
  std::mt19937 random(45);
  for (const TCase& c : FilterCases()) {
    const TBytes& data = c.newData;
    TBytes whole = data;
    EncodeFilters(whole.data(), whole.size(), 0, whole.size());
    // The context the patcher reads around a window of old data.
    for (int i = 0; i < 300 && !data.empty(); ++i) {
      const std::size_t begin = random() % data.size();
      const std::size_t end = begin + 1 + random() % std::min<std::size_t>(data.size() - begin, 40);
      const std::size_t from = begin - std::min<std::size_t>(begin, 16);
      const std::size_t to = std::min(data.size(), end + 8);
      TBytes window(data.begin() + static_cast<std::ptrdiff_t>(from),
                    data.begin() + static_cast<std::ptrdiff_t>(to));
      EncodeFilters(window.data(), window.size(), from, data.size());
      EXPECT_TRUE(std::equal(whole.begin() + static_cast<std::ptrdiff_t>(begin),
                             whole.begin() + static_cast<std::ptrdiff_t>(end),
                             window.begin() + static_cast<std::ptrdiff_t>(begin - from)))
          << c.name << " " << begin << ".." << end;
    }
  }
}

std::uint64_t FlagsOf(const TBytes& aDiff) {
  return HeaderOf(aDiff).flags & (kFlagBranchFilter | kFlagRipFilter);
}

TEST(HDiffBranchFilterTest, FilteredDiffsRoundTripInSmallAndLargeSteps) {
  for (const TCase& c : FilterCases()) {
    for (const auto choice : {TFilterChoice::kAuto, TFilterChoice::kForceBranches}) {
      const TBytes diff = MakeDiff(c.oldData, c.newData, {}, 4096, choice);
      if (choice == TFilterChoice::kForceBranches) {
        EXPECT_EQ(FlagsOf(diff), kFlagBranchFilter | kFlagRipFilter) << c.name;
      }
      for (const std::size_t cache : {std::size_t{4096}, std::size_t{262144}}) {
        TBytes out;
        EXPECT_EQ(Patch(c.oldData, diff, out, cache), GX_HDIFF_OK) << c.name << " " << cache;
        EXPECT_TRUE(out == c.newData) << c.name << " " << cache;
      }
    }
  }
}

TEST(HDiffBranchFilterTest, ExecutablesAreFilteredAndMovedCodeCostsLess) {
  const TBytes oldData = FakeExecutable(46, 0, 0);
  const TBytes newData = FakeExecutable(46, 20000, 300);
  const TBytes filtered = MakeDiff(oldData, newData, {}, 4096);
  const TBytes plain = MakeDiff(oldData, newData, {}, 4096, TFilterChoice::kNone);
  EXPECT_EQ(FlagsOf(filtered), kFlagBranchFilter | kFlagRipFilter);
  EXPECT_EQ(FlagsOf(plain), 0u);
  EXPECT_LT(filtered.size() * 2, plain.size());
  // Code that reaches its data relative to itself and moved.
  const TBytes ripOld = FakeRipCode(48, 0);
  const TBytes ripNew = FakeRipCode(48, 300);
  EXPECT_LT(MakeDiff(ripOld, ripNew, {}, 4096).size() * 2,
            MakeDiff(ripOld, ripNew, {}, 4096, TFilterChoice::kNone).size());
  // 32-bit code has no RIP-relative operands: its bytes mean something else there.
  TBytes i386 = oldData;
  i386[18] = 3;
  EXPECT_EQ(FlagsOf(MakeDiff(i386, i386, {}, 4096)), kFlagBranchFilter);
  TBytes oldCopy = oldData;
  TBytes newCopy = newData;
  EXPECT_TRUE(MakeDiffConsuming(oldCopy, newCopy, {}, 4096) == filtered);
  EXPECT_EQ(FlagsOf(MakeDiff(RandomBytes(1000, 47), RandomBytes(1000, 48), {}, 4096)), 0u);

  TBytes pe(512, 0);
  pe[0] = 'M';
  pe[1] = 'Z';
  pe[0x3C] = 0x80;
  std::copy_n("PE\0\0\x64\x86", 6, pe.begin() + 0x80);
  EXPECT_TRUE(LooksLikeX86Code(pe));
  pe[0x3C] = 0xFF;  // the PE header would lie past the end
  pe[0x3D] = 0xFF;
  EXPECT_FALSE(LooksLikeX86Code(pe));
  TBytes arm = oldData;
  arm[18] = 183;  // AArch64
  EXPECT_FALSE(LooksLikeX86Code(arm));
}

TEST(HDiffBranchFilterTest, UnknownFlagsAreRefused) {
  const TCase c = FilterCases()[0];
  TBytes diff = MakeDiff(c.oldData, c.newData, {}, 4096);
  // The flags, the header's first varint, gain a second byte: refused before any check.
  diff[kPackedLead] |= 0x80;
  diff.insert(diff.begin() + kPackedLead + 1, 0x01);
  TBytes out;
  EXPECT_EQ(Patch(c.oldData, diff, out), GX_HDIFF_UNSUPPORTED_VERSION);
  EXPECT_TRUE(out.empty());
}

// A 64-bit ELF file in miniature for the table filter: its program header points at an unwind table
// header, whose table has an entry (function start, frame description) per function, both relative to
// the table; filler stands for code. Inserting code in a function moves every function after it.
struct TUnwindElf {
  TBytes data;
  std::uint64_t tablePos = 0;
  std::uint64_t entries = 0;
};

TUnwindElf FakeUnwindElf(std::uint32_t aSeed, std::size_t aInsertAt, std::uint32_t aInsert) {
  std::mt19937 random(aSeed);
  constexpr std::size_t kFunctions = 6000;
  constexpr std::uint64_t kHeaderAt = 30000;
  TUnwindElf elf;
  elf.data = RandomBytes(kHeaderAt + 12 + kFunctions * 8 + 5000, aSeed + 1);
  TBytes& d = elf.data;
  auto put = [&](std::size_t aPos, std::uint64_t aValue, std::size_t aBytes) {
    for (std::size_t i = 0; i < aBytes; ++i) d[aPos + i] = static_cast<std::uint8_t>(aValue >> (8 * i));
  };
  std::copy_n(
      "\x7F"
      "ELF\x02\x01\x01",
      7, d.begin());
  put(18, 183, 2);  // AArch64: no x86 filter gets in the way
  put(0x20, 64, 8);
  put(0x36, 56, 2);
  put(0x38, 1, 2);
  put(64, 0x6474E550, 4);
  put(64 + 8, kHeaderAt, 8);
  put(64 + 32, 12 + kFunctions * 8, 8);
  const std::uint8_t lead[] = {1, 0x1B, 0x03, 0x3B};
  std::copy_n(lead, 4, d.begin() + kHeaderAt);
  put(kHeaderAt + 8, kFunctions, 4);
  std::uint32_t start = 0x10000000;
  std::uint32_t description = 0x20000;
  for (std::size_t i = 0; i < kFunctions; ++i) {
    put(kHeaderAt + 12 + i * 8, start, 4);
    put(kHeaderAt + 16 + i * 8, description, 4);
    start += static_cast<std::uint32_t>(16 + random() % 400) + (i == aInsertAt ? aInsert : 0);
    description += static_cast<std::uint32_t>(24 + 8 * (random() % 4));
  }
  elf.tablePos = kHeaderAt + 12;
  elf.entries = kFunctions;
  return elf;
}

TEST(HDiffTableFilterTest, UnwindTablesAreFoundAndBrokenOnesRefused) {
  const TUnwindElf elf = FakeUnwindElf(60, 0, 0);
  const auto table = FindUnwindTable(elf.data);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->pos, elf.tablePos);
  EXPECT_EQ(table->count, elf.entries);
  EXPECT_EQ(table->stride, 8u);

  struct TBroken {
    const char* name;
    std::size_t at;
    std::uint8_t value;
  };
  const TBroken cases[] = {
      {"32-bit ELF", 4, 1},
      {"big-endian ELF", 5, 2},
      {"program headers past the end", 0x27, 0x7F},
      {"program header entries too small", 0x36, 40},
      {"program header count past the end", 0x39, 0xFF},
      {"unwind header past the end", 64 + 12, 0x7F},
      {"unwind header of another version", 30000, 2},
      {"table of other entries", 30003, 0x1B},
      {"entry count of variable length", 30002, 0x01},
      {"entry count relative to something", 30002, 0x13},
      {"more entries than the header holds", 30000 + 10, 0x01},
  };
  for (const TBroken& c : cases) {
    TBytes broken = elf.data;
    broken[c.at] = c.value;
    EXPECT_FALSE(FindUnwindTable(broken).has_value()) << c.name;
  }
  // Cut inside its header or its table, the file has none to filter.
  for (const std::size_t size : {std::size_t{63}, std::size_t{100}, std::size_t{30010}, std::size_t{40000}})
    EXPECT_FALSE(FindUnwindTable(std::span(elf.data).first(size)).has_value()) << size;
}

TEST(HDiffTableFilterTest, WindowsAndPiecesUndoTheWhole) {
  const TUnwindElf elf = FakeUnwindElf(61, 100, 40);
  const TDeltaTable table = *FindUnwindTable(elf.data);
  TBytes whole = elf.data;
  EncodeTable(whole.data(), whole.size(), 0, table);
  EXPECT_NE(whole, elf.data);
  std::mt19937 random(62);
  // Windows with an entry and three bytes of context before them filter like the whole.
  constexpr std::size_t kLead = kMaxTableStride + 3;
  for (int i = 0; i < 2000; ++i) {
    const std::size_t begin = table.pos - 50 + random() % (table.count * 8 + 100);
    const std::size_t length = 1 + random() % 40;
    const std::size_t lead = std::min(begin, kLead);
    TBytes window(elf.data.begin() + static_cast<std::ptrdiff_t>(begin - lead),
                  elf.data.begin() + static_cast<std::ptrdiff_t>(begin + length));
    EncodeTable(window.data(), window.size(), begin - lead, table);
    ASSERT_TRUE(std::equal(window.begin() + static_cast<std::ptrdiff_t>(lead), window.end(),
                           whole.begin() + static_cast<std::ptrdiff_t>(begin)))
        << begin << " " << length;
  }
  // Undone in pieces of any size, the data comes back.
  for (const std::size_t maxPiece : {std::size_t{1}, std::size_t{5}, std::size_t{13}, whole.size()}) {
    TBytes data = whole;
    TTableDecoder decoder(table);
    for (std::size_t at = 0; at < data.size();) {
      const std::size_t piece = std::min<std::size_t>(1 + random() % maxPiece, data.size() - at);
      decoder.Feed(data.data() + at, piece);
      at += piece;
    }
    EXPECT_TRUE(data == elf.data) << maxPiece;
  }
}

TEST(HDiffTableFilterTest, MovedFunctionsCostLittleAndApplyInSmallSteps) {
  const TUnwindElf oldElf = FakeUnwindElf(63, 0, 0);
  // Code inserted in one function moves the rest, and the new table lies elsewhere too.
  TUnwindElf newElf = FakeUnwindElf(63, 2000, 48);
  newElf.data.insert(newElf.data.begin() + 20000, 64, 0x90);
  newElf.data[64 + 8] = static_cast<std::uint8_t>(newElf.data[64 + 8] + 64);
  const TBytes filtered = MakeDiff(oldElf.data, newElf.data, {}, 4096);
  const TBytes plain = MakeDiff(oldElf.data, newElf.data, {}, 4096, TFilterChoice::kNone);
  const TPackedHeader header = HeaderOf(filtered);
  EXPECT_EQ(header.flags & (kFlagTableFilter | kFlagBranchFilter | kFlagRipFilter), kFlagTableFilter);
  EXPECT_EQ(header.newTable.pos, newElf.tablePos + 64);
  EXPECT_LT(filtered.size() * 3, plain.size());
  for (const std::size_t cache : {std::size_t{4096}, std::size_t{262144}}) {
    TBytes out;
    EXPECT_EQ(Patch(oldElf.data, filtered, out, cache), GX_HDIFF_OK) << cache;
    EXPECT_TRUE(out == newElf.data) << cache;
  }
}

// ARM64 code in miniature: a little-endian ELF header for AArch64, then words: filler, calls (BL) to a
// "runtime" far from the code, and page references (ADRP) to data far behind the code.
// aInsert words of filler at the start of the code move everything after them, so calls into the runtime
// and page references change their operands while their targets stay.
TBytes FakeArm64Code(std::uint32_t aSeed, std::size_t aInsert) {
  std::mt19937 random(aSeed);
  TBytes code = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 183, 0};
  code.resize(64, 0);
  auto push = [&](std::uint32_t aWord) {
    for (int k = 0; k < 4; ++k) code.push_back(static_cast<std::uint8_t>(aWord >> (8 * k)));
  };
  for (std::size_t i = 0; i < aInsert; ++i) push(static_cast<std::uint32_t>(random()));
  constexpr std::uint64_t kRuntime = std::uint64_t{8} << 20;  // far from the code, as calls to libraries are
  constexpr std::uint64_t kDataPage = 0x4000;                 // page number, far behind the code
  for (int i = 0; i < 30000; ++i) {
    const std::uint64_t pos = code.size();
    switch (random() % 4) {
      case 0: {
        const std::uint64_t target = kRuntime + 4 * (random() % 256);
        push(0x94000000u | (static_cast<std::uint32_t>((target - pos) >> 2) & 0x03FFFFFFu));
        break;
      }
      case 1: {
        const auto page = static_cast<std::uint32_t>(kDataPage + random() % 64 - (pos >> 12));
        push(0x90000000u | (page & 3u) << 29 | ((page >> 2) & 0x7FFFFu) << 5 | (random() % 32));
        break;
      }
      default:
        // Filler: ordinary instructions, never a BL or an ADRP.
        push(0xD2800000u | (static_cast<std::uint32_t>(random()) & 0x001FFFFFu));
    }
  }
  code.insert(code.end(), {0x01, 0x00, 0x00});  // a last word cut off by the end
  return code;
}

TBytes UnfilterArm64(TBytes aData, std::mt19937& aRandom, std::size_t aMaxPiece) {
  TBytes out;
  TArm64Decoder decoder(aData.size());
  const TArm64Decoder::TSink emit = [&](std::uint8_t* aBytes, std::size_t aLength) {
    out.insert(out.end(), aBytes, aBytes + aLength);
    return GX_HDIFF_OK;
  };
  for (std::size_t pos = 0; pos < aData.size();) {
    const std::size_t n = std::min<std::size_t>(aData.size() - pos, 1 + aRandom() % aMaxPiece);
    EXPECT_EQ(decoder.Feed(aData.data() + pos, n, emit), GX_HDIFF_OK);
    pos += n;
  }
  EXPECT_TRUE(decoder.Idle());
  return out;
}

std::uint32_t WordAt(const TBytes& aData, std::size_t aPos) {
  std::uint32_t word = 0;
  for (int k = 0; k < 4; ++k) word |= static_cast<std::uint32_t>(aData[aPos + k]) << (8 * k);
  return word;
}

// A far call or a page reference moved with its code but not its target filters to the same word; the
// operands wrap around at the ends of their ranges and come back; near calls and other instructions stay
// as they are.
TEST(HDiffArm64FilterTest, MovedCallsAndPageReferencesFilterAlike) {
  struct TMove {
    const char* name;
    std::uint32_t before;  // the word at position 0x10000
    std::uint32_t after;   // the same instruction at position 0x10000 + 0x3000 * 4
    bool converted;
  };
  auto call = [](std::int32_t aWords) {
    return 0x94000000u | (0x03FFFFFFu & static_cast<std::uint32_t>(aWords));
  };
  const TMove cases[] = {
      {"far call backwards", call(-0x100000), call(-0x100000 - 0x3000), true},
      {"far call forwards at the end of the range", call(0x01FFFFFF), call(0x01FFFFFF - 0x3000), true},
      {"near call, moved with its target", call(-0x100), call(-0x100), false},
      {"page reference", 0x90000000u | (1u << 29) | (0x40u << 5) | 7u,
       0x90000000u | (1u << 29) | (0x3Du << 5) | 7u, true},
      {"page reference across the end of the range", 0xF0FFFFE3u, 0xF0FFFFE3u - (3u << 5), true},
      {"plain branch", 0x14000010u, 0x14000010u, false},
      {"address of the neighbouring bytes (ADR)", 0x10000041u, 0x10000041u, false},
  };
  for (const TMove& c : cases) {
    TBytes before(0x10000 + 0x3000 * 4 + 4, 0);
    TBytes after = before;
    for (int k = 0; k < 4; ++k) {
      before[0x10000 + k] = static_cast<std::uint8_t>(c.before >> (8 * k));
      after[0x10000 + 0x3000 * 4 + k] = static_cast<std::uint8_t>(c.after >> (8 * k));
    }
    const TBytes originalBefore = before;
    const TBytes originalAfter = after;
    EncodeArm64(before.data(), before.size(), 0, before.size());
    EncodeArm64(after.data(), after.size(), 0, after.size());
    EXPECT_EQ(WordAt(before, 0x10000), WordAt(after, 0x10000 + 0x3000 * 4)) << c.name;
    EXPECT_EQ(WordAt(before, 0x10000) != c.before, c.converted) << c.name;
    std::mt19937 random(70);
    EXPECT_TRUE(UnfilterArm64(before, random, 7) == originalBefore) << c.name;
    EXPECT_TRUE(UnfilterArm64(after, random, 7) == originalAfter) << c.name;
  }
}

TEST(HDiffArm64FilterTest, WindowsAndPiecesUndoTheWhole) {
  const std::pair<const char*, TBytes> cases[] = {
      {"code", FakeArm64Code(71, 0)},
      {"random", RandomBytes(50001, 72)},
      {"every word a call", TBytes(4000, 0x97)},
      {"less than a word", {0x00, 0x00, 0x94}},
      {"empty", {}},
  };
  std::mt19937 random(73);
  for (const auto& [name, data] : cases) {
    TBytes whole = data;
    EncodeArm64(whole.data(), whole.size(), 0, whole.size());
    for (const std::size_t maxPiece : {1, 3, 6, 1000000})
      EXPECT_TRUE(UnfilterArm64(whole, random, maxPiece) == data) << name << " " << maxPiece;
    // Any window, even one that starts or ends inside a word, filters its whole words like the whole data.
    for (int i = 0; i < 300 && !data.empty(); ++i) {
      const std::size_t begin = random() % data.size();
      const std::size_t end = begin + 1 + random() % std::min<std::size_t>(data.size() - begin, 40);
      TBytes window(data.begin() + static_cast<std::ptrdiff_t>(begin),
                    data.begin() + static_cast<std::ptrdiff_t>(end));
      EncodeArm64(window.data(), window.size(), begin, data.size());
      for (std::size_t word = (begin + 3) / 4 * 4; word + 4 <= end; word += 4)
        ASSERT_EQ(WordAt(window, word - begin), WordAt(whole, word)) << name << " " << begin << ".." << end;
    }
  }
}

TEST(HDiffArm64FilterTest, Arm64CodeIsFilteredAndMovedCodeCostsLess) {
  const TBytes oldCode = FakeArm64Code(74, 0);
  const TBytes newCode = FakeArm64Code(74, 700);
  const TBytes filtered = MakeDiff(oldCode, newCode, {}, 4096);
  const TBytes plain = MakeDiff(oldCode, newCode, {}, 4096, TFilterChoice::kNone);
  EXPECT_EQ(HeaderOf(filtered).flags & (kFlagArm64Filter | kFlagBranchFilter | kFlagRipFilter),
            kFlagArm64Filter);
  EXPECT_LT(filtered.size() * 2, plain.size());
  for (const std::size_t cache : {std::size_t{4096}, std::size_t{262144}}) {
    TBytes out;
    EXPECT_EQ(Patch(oldCode, filtered, out, cache), GX_HDIFF_OK) << cache;
    EXPECT_TRUE(out == newCode) << cache;
  }
  // ARM64 PE and Mach-O files are ARM64 code too.
  TBytes pe(512, 0);
  pe[0] = 'M';
  pe[1] = 'Z';
  pe[0x3C] = 0x80;
  std::copy_n("PE\0\0\x64\xAA", 6, pe.begin() + 0x80);
  const TBytes machO = {0xCF, 0xFA, 0xED, 0xFE, 0x0C, 0x00, 0x00, 0x01, 0, 0, 0, 0};
  for (const TBytes* data : {static_cast<const TBytes*>(&pe), &machO}) {
    EXPECT_FALSE(LooksLikeX86Code(*data));
    EXPECT_EQ(HeaderOf(MakeDiff(*data, *data, {}, 4096)).flags & (kFlagArm64Filter | kFlagBranchFilter),
              kFlagArm64Filter);
  }
}

// A PE32+ file in miniature for the table filter: the headers, a code section of filler and an exception
// table section (.pdata) whose entries (function start, end and unwind information, all RVAs) the
// exception directory points at. Inserting code in a function moves every function after it.
struct TExceptionPe {
  TBytes data;
  std::uint64_t tablePos = 0;
  std::uint64_t entries = 0;
};

TExceptionPe FakeExceptionPe(std::uint32_t aSeed, std::size_t aInsertAt, std::uint32_t aInsert) {
  std::mt19937 random(aSeed);
  constexpr std::size_t kFunctions = 5000;
  constexpr std::uint64_t kSections = 0x80 + 24 + 240;
  constexpr std::uint64_t kTableAt = 0x8000;
  constexpr std::uint32_t kTableRva = 0x20000;
  TExceptionPe pe;
  pe.data = RandomBytes(kTableAt + kFunctions * 12 + 3000, aSeed + 1);
  TBytes& d = pe.data;
  std::fill(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(kSections + 80), 0);
  auto put = [&](std::size_t aPos, std::uint64_t aValue, std::size_t aBytes) {
    for (std::size_t i = 0; i < aBytes; ++i) d[aPos + i] = static_cast<std::uint8_t>(aValue >> (8 * i));
  };
  d[0] = 'M';
  d[1] = 'Z';
  put(0x3C, 0x80, 4);
  std::copy_n("PE\0\0\x64\x86", 6, d.begin() + 0x80);
  put(0x80 + 6, 2, 2);     // sections
  put(0x80 + 20, 240, 2);  // optional header size
  put(0x80 + 24, 0x20B, 2);
  put(0x80 + 24 + 108, 16, 4);                 // data directories
  put(0x80 + 24 + 112 + 3 * 8, kTableRva, 4);  // the exception directory
  put(0x80 + 24 + 112 + 3 * 8 + 4, kFunctions * 12, 4);
  // .text: RVA 0x1000 from file position 0x400; .pdata: its RVA from kTableAt.
  put(kSections + 12, 0x1000, 4);
  put(kSections + 16, kTableAt - 0x400, 4);
  put(kSections + 20, 0x400, 4);
  put(kSections + 40 + 12, kTableRva, 4);
  put(kSections + 40 + 16, kFunctions * 12 + 512, 4);
  put(kSections + 40 + 20, kTableAt, 4);
  std::uint32_t start = 0x1000;
  std::uint32_t unwind = 0x30000;
  for (std::size_t i = 0; i < kFunctions; ++i) {
    const std::uint32_t end =
        start + static_cast<std::uint32_t>(16 + random() % 400) + (i == aInsertAt ? aInsert : 0);
    put(kTableAt + i * 12, start, 4);
    put(kTableAt + i * 12 + 4, end, 4);
    put(kTableAt + i * 12 + 8, unwind, 4);
    start = end + static_cast<std::uint32_t>(random() % 16);
    unwind += static_cast<std::uint32_t>(8 + 4 * (random() % 4));
  }
  pe.tablePos = kTableAt;
  pe.entries = kFunctions;
  return pe;
}

TEST(HDiffTableFilterTest, ExceptionTablesAreFoundAndBrokenOnesRefused) {
  const TExceptionPe pe = FakeExceptionPe(80, 0, 0);
  const auto table = FindUnwindTable(pe.data);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->pos, pe.tablePos);
  EXPECT_EQ(table->count, pe.entries);
  EXPECT_EQ(table->stride, 12u);

  constexpr std::size_t kOptional = 0x80 + 24;
  constexpr std::size_t kSections = kOptional + 240;
  constexpr std::size_t kException = kOptional + 112 + 3 * 8;
  struct TBroken {
    const char* name;
    std::size_t at;
    std::vector<std::uint8_t> bytes;
  };
  const TBroken cases[] = {
      {"PE header past the end", 0x3E, {0x7F}},
      {"no PE signature", 0x81, {'X'}},
      {"a machine without such tables (i386)", 0x84, {0x4C, 0x01}},
      {"PE32 optional header", kOptional, {0x0B, 0x01}},
      {"optional header too short for the directories", 0x80 + 20, {100, 0}},
      {"no exception directory", kOptional + 108, {3}},
      {"exception table in no section", kException + 2, {0x7F}},
      {"exception table of one entry", kException + 4, {12, 0}},
      {"section table past the end", 0x80 + 7, {0x7F}},
      {"exception section's data past the end", kSections + 40 + 23, {0x7F}},
  };
  for (const TBroken& c : cases) {
    TBytes broken = pe.data;
    std::copy(c.bytes.begin(), c.bytes.end(), broken.begin() + static_cast<std::ptrdiff_t>(c.at));
    EXPECT_FALSE(FindUnwindTable(broken).has_value()) << c.name;
  }
  // Cut inside the table, only the whole entries before the cut are coded.
  const auto cut = FindUnwindTable(std::span(pe.data).first(pe.tablePos + 12 * 100 + 5));
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->count, 100u);
  for (const std::size_t size : {std::size_t{63}, std::size_t{0x90}, std::size_t{kSections + 50}})
    EXPECT_FALSE(FindUnwindTable(std::span(pe.data).first(size)).has_value()) << size;
}

TEST(HDiffTableFilterTest, MovedFunctionsOfPeFilesCostLittle) {
  const TExceptionPe oldPe = FakeExceptionPe(81, 0, 0);
  const TExceptionPe newPe = FakeExceptionPe(81, 1500, 32);
  const TBytes filtered = MakeDiff(oldPe.data, newPe.data, {}, 4096);
  const TBytes plain = MakeDiff(oldPe.data, newPe.data, {}, 4096, TFilterChoice::kNone);
  EXPECT_NE(HeaderOf(filtered).flags & kFlagTableFilter, 0u);
  EXPECT_LT(filtered.size() * 3, plain.size());
  TBytes out;
  EXPECT_EQ(Patch(oldPe.data, filtered, out, 4096), GX_HDIFF_OK);
  EXPECT_TRUE(out == newPe.data);
}

}  // namespace
}  // namespace gx::hdiffz

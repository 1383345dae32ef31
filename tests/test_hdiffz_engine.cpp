// The diff library's engine, reached directly: both matchers on the same cases, and the cover
// invariants the encoder relies on.
#include <gtest/gtest.h>

#include <xxhash.h>

#include <random>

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
  return {{"edited", base, edited},
          {"shuffled", base, shuffled},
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

TEST(HDiffEngineTest, BothMatchersRoundTripOnOneAndFourThreads) {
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
          const TBytes diff = EncodeDiff(c.oldData, c.newData, covers, 262144);
          TBytes out;
          EXPECT_EQ(Patch(c.oldData, diff, out), GX_HDIFF_OK) << c.name << blockHash << blockSize << threads;
          EXPECT_TRUE(out == c.newData) << c.name << blockHash << blockSize << threads;
          // Matching data must leave few bytes unexplained.
          if (std::string_view(c.name) != "unrelated") {
            EXPECT_LT(diff.size(), c.newData.size() / 50 + 20000)
                << c.name << blockHash << blockSize << threads;
          }
        }
      }
    }
  }
}

TEST(HDiffEngineTest, PatchingNeedsTheStepMemoryAndNoMore) {
  const TBytes oldData = RandomBytes(50000, 31);
  TBytes newData = oldData;
  newData[25000] ^= 1;
  const TBytes diff = EncodeDiff(oldData, newData, FindCovers(oldData, newData, {}), 4096);
  TBytes out;
  EXPECT_EQ(Patch(oldData, diff, out, 4096), GX_HDIFF_OK);
  EXPECT_TRUE(out == newData);
  const TBytes bigStep = EncodeDiff(oldData, newData, FindCovers(oldData, newData, {}), 262144);
  out.clear();
  EXPECT_EQ(Patch(oldData, bigStep, out, 4096), GX_HDIFF_WORK_BUFFER_TOO_SMALL);
  EXPECT_TRUE(out.empty());
}

// A diff whose checksums were made to fit after its body was changed: only the decoder stands between
// the bad body and the output.
void RehashBody(TBytes& aDiff) {
  std::uint8_t head[kHeaderSize];
  std::copy_n(aDiff.begin(), kHeaderSize, head);
  TDiffHeader header;
  ASSERT_EQ(ParseHeader(head, header), GX_HDIFF_OK);
  header.bodyHash = XXH3_64bits(aDiff.data() + kHeaderSize, aDiff.size() - kHeaderSize);
  WriteHeader(header, head);
  std::copy_n(head, kHeaderSize, aDiff.begin());
}

TEST(HDiffEngineTest, StreamSizesThatDoNotFitTheirSectionFail) {
  const TCase c = Cases()[0];
  const TBytes good = EncodeDiff(c.oldData, c.newData, FindCovers(c.oldData, c.newData, {}), 262144);
  // The control section starts with the sizes of its gap and offset streams.
  const std::vector<TBytes> sizes = {{0xFF, 0xFF, 0xFF, 0x7F},
                                     {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
                                     {0x00, 0xFF, 0xFF, 0xFF, 0x7F}};
  for (const TBytes& size : sizes) {
    TBytes diff = good;
    std::copy(size.begin(), size.end(), diff.begin() + kHeaderSize);
    RehashBody(diff);
    TBytes out;
    EXPECT_EQ(Patch(c.oldData, diff, out), GX_HDIFF_CORRUPT_DATA);
    EXPECT_TRUE(out.empty());
  }
}

TEST(HDiffEngineTest, HeaderRoundTripsAndRejectsNonsense) {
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
  for (const std::uint32_t version : {kFormatVersion - 1, kFormatVersion + 1}) {
    bytes[4] = static_cast<std::uint8_t>(version);
    EXPECT_EQ(ParseHeader(bytes, read), GX_HDIFF_UNSUPPORTED_VERSION) << version;
  }
  bytes[4] = static_cast<std::uint8_t>(kFormatVersion);
  header.coverCount = 21;  // more covers than new bytes
  WriteHeader(header, bytes);
  EXPECT_EQ(ParseHeader(bytes, read), GX_HDIFF_CORRUPT_HEADER);
}

}  // namespace
}  // namespace gx::hdiffz

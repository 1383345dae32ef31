// The diff adapter over the real diff library (and over broken stand-ins of it from bin/fakes/).
#include "GX_HDiffPatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "GX_Error.h"
#include "GX_Utils.h"
#include "TestSupport.h"
#include "platform/GX_Platform.h"
#include "platform/GX_PlatformNames.h"

namespace gx {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using test::ErrorOf;

// gtest's own regular expressions are a small subset of its POSIX ones on Windows; std::regex reads these
// patterns the same everywhere.
MATCHER_P(MatchesRegex, aPattern, "matches regular expression \"" + std::string(aPattern) + "\"") {
  // regex_match has to cover the whole string, so the patterns below need no anchors and any extra
  // text in a log line fails the match.
  return std::regex_match(arg, std::regex(aPattern));
}

// The C++ standard fixes the sequence mt19937 gives for a seed, so the same size and seed yield
// the same bytes on every platform. The cast keeps the low 8 bits of each 32-bit number.
TGXBytes RandomBytes(std::size_t aSize, std::uint32_t aSeed) {
  std::mt19937 random(aSeed);
  TGXBytes bytes(aSize);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

TGXBytes Concat(std::initializer_list<TGXBytes> aParts) {
  TGXBytes result;
  for (const auto& part : aParts) result.insert(result.end(), part.begin(), part.end());
  return result;
}

// Takes the half-open range from aBegin up to, but not including, aEnd. Nothing checks the bounds,
// so callers must keep aBegin <= aEnd <= aBytes.size().
TGXBytes Slice(const TGXBytes& aBytes, std::size_t aBegin, std::size_t aEnd) {
  return TGXBytes(aBytes.begin() + static_cast<std::ptrdiff_t>(aBegin),
                  aBytes.begin() + static_cast<std::ptrdiff_t>(aEnd));
}

std::string LoadingLine() {
  return Format("Loading \"%s\"", platform::kDiffLibrary);
}

// Each variant is a folder under "fakes" beside the test program, holding a library with the
// normal file name. Passing the folder as the adapter's second argument makes it load that one.
std::filesystem::path FakeFolder(const char* aVariant) {
  return platform::ProgramFolder() / "fakes" / aVariant;
}

class HDiffPatchTest : public ::testing::Test {
 protected:
  // Building the adapter already logs its loading, linking and self-test lines. Clearing them lets
  // each test compare fLog with its own operations alone.
  HDiffPatchTest() : fAdapter([this](const std::string& aLine) { fLog.push_back(aLine); }) { fLog.clear(); }

  // Every call starts with a new, empty diff stream, because CreateDiffStream asserts that its
  // target is empty.
  TGXBytes Diff(const TGXBytes& aOld, const TGXBytes& aNew) {
    TGXMemoryStream oldStream(aOld);
    TGXMemoryStream newStream(aNew);
    TGXMemoryStream diff;
    fAdapter.CreateDiffStream(oldStream, newStream, diff);
    return diff.Bytes();
  }

  TGXBytes Apply(const TGXBytes& aOld, const TGXBytes& aDiff) {
    TGXMemoryStream oldStream(aOld);
    TGXMemoryStream diff(aDiff);
    TGXMemoryStream output;
    fAdapter.ApplyPatch(oldStream, diff, output);
    return output.Bytes();
  }

  // Applies aDiff and returns the error text, checking that nothing was written.
  std::string ApplyError(const TGXBytes& aOld, const TGXBytes& aDiff) {
    TGXMemoryStream oldStream(aOld);
    TGXMemoryStream diff(aDiff);
    TGXMemoryStream output;
    // A patch that unexpectedly succeeds comes back as "no error", so the caller's comparison with
    // an error text fails as well.
    const std::string error = ErrorOf([&] { fAdapter.ApplyPatch(oldStream, diff, output); });
    EXPECT_EQ(output.Size(), 0) << error;
    return error;
  }

  // Must stay declared before fAdapter: members are built in order of declaration, and the
  // adapter's constructor already pushes lines into this vector.
  std::vector<std::string> fLog;
  TGXHDiffPatch fAdapter;
};

// The constructor alone produces all ten lines. Its self-test makes and applies a diff between two
// 28-byte inputs, which is why the creating and applying lines appear before any caller has used
// the adapter.
TEST(HDiffPatchLoadTest, LogsLoadingLinkingAndTheSelfTest) {
  std::vector<std::string> log;
  TGXHDiffPatch adapter([&](const std::string& aLine) { log.push_back(aLine); });
  EXPECT_THAT(
      log, ElementsAre(
               LoadingLine(), MatchesRegex("Linked create_single_compressed_diff at \"\\$[0-9A-F]{8,}\""),
               MatchesRegex("Linked create_single_compressed_diff_stream at \"\\$[0-9A-F]{8,}\""),
               MatchesRegex("Linked getSingleCompressedDiffInfo at \"\\$[0-9A-F]{8,}\""),
               MatchesRegex("Linked patch_single_compressed_diff at \"\\$[0-9A-F]{8,}\""),
               "Creating diff_stream for 28b <-> 28b", MatchesRegex("  \\.\\. created [0-9]+b in [0-9]+ms"),
               MatchesRegex("Applying diff for 28b \\+ [0-9]+b"),
               MatchesRegex("  \\.\\. applied [0-9]+b in [0-9]+ms"), "DLL self-test - Ok"));
}

// The file is looked for before the loading line is written, so a missing library leaves the log
// empty, unlike a library that is present but unusable.
TEST(HDiffPatchLoadTest, MissingLibraryFailsWithoutLogging) {
  test::TScratchFolder folder;
  std::vector<std::string> log;
  EXPECT_EQ(ErrorOf([&] {
              TGXHDiffPatch adapter([&](const std::string& aLine) { log.push_back(aLine); }, folder.Path());
            }),
            Format("Error - %s not found", platform::kDiffLibrary));
  EXPECT_TRUE(log.empty());
}

TEST(HDiffPatchLoadTest, LibraryLackingAnyExportFailsAfterTheLoadingLine) {
  for (const char* variant : {"missing_create", "missing_stream", "missing_info", "missing_patch"}) {
    std::vector<std::string> log;
    EXPECT_EQ(ErrorOf([&] {
                TGXHDiffPatch adapter([&](const std::string& aLine) { log.push_back(aLine); },
                                      FakeFolder(variant));
              }),
              "Could not get process address in the DLL")
        << variant;
    // No "Linked" line appears even when only the last export is absent, so all four addresses
    // must be found before the first of them is logged.
    EXPECT_THAT(log, ElementsAre(LoadingLine())) << variant;
  }
}

TEST(HDiffPatchLoadTest, LibraryThatPatchesWronglyFailsTheSelfTest) {
  std::vector<std::string> log;
  EXPECT_EQ(ErrorOf([&] {
              TGXHDiffPatch adapter([&](const std::string& aLine) { log.push_back(aLine); },
                                    FakeFolder("wrong_output"));
            }),
            "DLL self-test - Fail");
  // Calling back() on an empty vector is undefined, hence the fatal assertion before it.
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back(), "DLL self-test - Ok");
}

TEST(HDiffPatchLoadTest, FileThatIsNoLibraryIsNotLoaded) {
  test::TScratchFolder folder;
  test::WriteFile(folder / platform::kDiffLibrary, "not a shared object");
  std::vector<std::string> log;
  EXPECT_THAT(ErrorOf([&] {
                TGXHDiffPatch adapter([&](const std::string& aLine) { log.push_back(aLine); }, folder.Path());
              }),
              "DLL was NOT loaded - 8");
  // The system's own reason is in the log, just before the failure.
  EXPECT_THAT(log, ElementsAre(LoadingLine(), HasSubstr(platform::kDiffLibrary)));
}

// The planted library would fail the self-test, as the "wrong_output" test shows. Ending without
// an error and with the self-test line therefore proves that another library was loaded.
TEST(HDiffPatchLoadTest, LibraryPlantedInTheWorkingFolderIsIgnored) {
  test::TScratchFolder folder;
  // A broken library where a search of the working folder would find it first.
  std::filesystem::copy_file(FakeFolder("wrong_output") / platform::kDiffLibrary,
                             folder / platform::kDiffLibrary);
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(folder.Path());
  std::string error;
  std::vector<std::string> log;
  error = ErrorOf([&] { TGXHDiffPatch adapter([&](const std::string& aLine) { log.push_back(aLine); }); });
  // The working folder belongs to the whole process, so it is put back before the checks. ErrorOf
  // catches what the constructor raises, so this line is reached after a failed load too.
  std::filesystem::current_path(previous);
  EXPECT_EQ(error, "no error");
  EXPECT_EQ(log.back(), "DLL self-test - Ok");
}

struct TRoundTrip {
  const char* name;
  TGXBytes oldData;
  TGXBytes newData;
};

// Builds the old and new data pairs, from empty and one-byte inputs up to 300000 random bytes with
// edits, insertions, deletions and moved blocks. Fixed seeds make a failing case repeatable by its
// name.
std::vector<TRoundTrip> RoundTripCases() {
  const TGXBytes random = RandomBytes(300000, 1);
  const TGXBytes other = RandomBytes(5000, 2);
  TGXBytes edited = random;
  // Changes 30 single bytes, at 1000, 10973, 20946 and so on. XOR with a non-zero value guarantees
  // that each of them really differs.
  for (std::size_t i = 1000; i < edited.size(); i += 9973) edited[i] ^= 0x5A;
  TGXBytes block = RandomBytes(777, 3);
  TGXBytes repeated;
  for (int i = 0; i < 200; ++i) repeated.insert(repeated.end(), block.begin(), block.end());
  TGXBytes repeatedEdited = repeated;
  // The 200 copies of the block make 155400 bytes. Inserting 100 more at 50000 breaks the regular
  // period, so everything behind it matches only at a shifted offset.
  repeatedEdited.insert(repeatedEdited.begin() + 50000, block.begin(), block.begin() + 100);
  repeatedEdited[120000] ^= 1;
  // Executable-like data: the same records with a field that shifts, as code does when addresses move.
  TGXBytes records;
  TGXBytes recordsShifted;
  for (std::uint32_t i = 0; i < 20000; ++i) {
    // One pass fills both buffers: the plain address goes to records, the one raised by 4096 to
    // recordsShifted. The two values always differ, so the comparison below picks the target
    // without a flag.
    for (const std::uint32_t address : {i * 16, i * 16 + 4096}) {
      TGXBytes& target = address == i * 16 ? records : recordsShifted;
      // The address is stored low byte first in three bytes, enough for the largest value, 19999 *
      // 16 + 4096 = 324080. Adding 4096 leaves the low byte alone: for i = 0 the three bytes go
      // from 0, 0, 0 to 0, 0x10, 0.
      const std::uint8_t record[8] = {0x8B,
                                      0x45,
                                      static_cast<std::uint8_t>(i % 7),
                                      static_cast<std::uint8_t>(address),
                                      static_cast<std::uint8_t>(address >> 8),
                                      static_cast<std::uint8_t>(address >> 16),
                                      0xE8,
                                      0x90};
      target.insert(target.end(), std::begin(record), std::end(record));
    }
  }
  return {
      {"both empty", {}, {}},
      {"empty old", {}, other},
      {"empty new", other, {}},
      {"identical", random, random},
      {"unrelated", other, RandomBytes(4000, 4)},
      {"small edits", random, edited},
      {"insert at start", random, Concat({other, random})},
      {"insert at end", random, Concat({random, other})},
      {"insert in middle", random,
       Concat({Slice(random, 0, 150000), other, Slice(random, 150000, random.size())})},
      {"delete at start", random, Slice(random, 4321, random.size())},
      {"delete at end", random, Slice(random, 0, random.size() - 4321)},
      {"moved blocks", random, Concat({Slice(random, 200000, 300000), Slice(random, 0, 200000)})},
      {"repeated blocks", repeated, repeatedEdited},
      {"shifted fields", records, recordsShifted},
      {"one byte", {1}, {2}},
  };
}

TEST_F(HDiffPatchTest, RoundTripsEveryKindOfChange) {
  for (const TRoundTrip& c : RoundTripCases()) {
    const TGXBytes diff = Diff(c.oldData, c.newData);
    EXPECT_EQ(Apply(c.oldData, diff), c.newData) << c.name;
    TGXMemoryStream oldStream(c.oldData);
    TGXMemoryStream diffStream(diff);
    TGXMemoryStream newStream(c.newData);
    // TestPatch applies the diff itself and compares the result with newStream, so this covers the
    // adapter's own verification besides the comparison above.
    EXPECT_NO_THROW(fAdapter.TestPatch(oldStream, diffStream, newStream)) << c.name;
  }
}

TEST_F(HDiffPatchTest, SmallChangesGiveSmallDiffsAfterTheArchiveCompressesThem) {
  // The diff is stored uncompressed; what matters is that it is mostly zeros and copied bytes.
  const TGXBytes random = RandomBytes(300000, 7);
  TGXBytes edited = random;
  for (std::size_t i = 500; i < edited.size(); i += 30011) edited[i] ^= 0xFF;
  // Ten bytes out of 300000 differ, so staying under 1000 bytes is only possible if the unchanged
  // stretches are found and not stored.
  EXPECT_LT(Diff(random, edited).size(), 1000u);
  const TGXBytes inserted =
      Concat({Slice(random, 0, 1000), RandomBytes(100, 8), Slice(random, 1000, 300000)});
  // The 100 inserted random bytes have to be carried as they are; the rest of the limit is for the
  // diff's own bookkeeping. Everything after offset 1000 has moved by 100 and must still be
  // matched.
  EXPECT_LT(Diff(random, inserted).size(), 1000u);
}

TEST_F(HDiffPatchTest, LogsSizesAndTimesOfEachOperation) {
  const TGXBytes oldData = RandomBytes(5000, 9);
  TGXBytes newData = oldData;
  newData[10] ^= 1;
  const TGXBytes diff = Diff(oldData, newData);
  Apply(oldData, diff);
  const std::string diffText = BytesToText(static_cast<std::int64_t>(diff.size()));
  EXPECT_THAT(fLog, ElementsAre("Creating diff_stream for 5kb <-> 5kb",
                                MatchesRegex("  \\.\\. created " + diffText + " in [0-9]+ms"),
                                "Applying diff for 5kb + " + diffText,
                                // The size of the diff applied, not of the output.
                                MatchesRegex("  \\.\\. applied " + diffText + " in [0-9]+ms")));
}

TEST_F(HDiffPatchTest, NonEmptyTargetsFailTheirAssertions) {
  TGXMemoryStream oldStream(RandomBytes(100, 1));
  TGXMemoryStream newStream(RandomBytes(100, 2));
  TGXMemoryStream full(TGXBytes{1});
  EXPECT_EQ(ErrorOf([&] { fAdapter.CreateDiffStream(oldStream, newStream, full); }),
            "Diff stream must be empty (Utils_Common\\GameLauncher\\src\\GX_HDiffPatch, line 346)");
  // The diff target is checked before anything is logged, whereas ApplyPatch below writes its
  // "Applying" line first and then checks its own target.
  EXPECT_TRUE(fLog.empty());

  TGXMemoryStream diff(Diff(oldStream.Bytes(), newStream.Bytes()));
  fLog.clear();
  EXPECT_EQ(ErrorOf([&] { fAdapter.ApplyPatch(oldStream, diff, full); }),
            "New stream must be empty (Utils_Common\\GameLauncher\\src\\GX_HDiffPatch, line 411)");
  EXPECT_THAT(fLog, ElementsAre(MatchesRegex("Applying diff for 100b \\+ [0-9]+b")));
  EXPECT_EQ(full.Bytes(), TGXBytes{1});
}

TEST_F(HDiffPatchTest, TestPatchReportsSizeAndContentMismatches) {
  const TGXBytes oldData = RandomBytes(3000, 5);
  TGXBytes newData = oldData;
  newData[100] ^= 1;
  TGXMemoryStream oldStream(oldData);
  TGXMemoryStream diff(Diff(oldData, newData));

  // One byte short of the 3000 that the patch yields. The length is compared before the verifying
  // line is logged, so only the two applying lines remain.
  TGXMemoryStream shorter(Slice(newData, 0, 2999));
  fLog.clear();
  EXPECT_EQ(ErrorOf([&] { fAdapter.TestPatch(oldStream, diff, shorter); }), "Size mismatch");
  EXPECT_EQ(fLog.size(), 2u);  // the applying lines only, no verifying line

  TGXBytes otherBytes = newData;
  // The last byte is the one changed, so the comparison has to run to the very end to notice it.
  otherBytes[2999] ^= 1;
  TGXMemoryStream other(otherBytes);
  fLog.clear();
  EXPECT_EQ(ErrorOf([&] { fAdapter.TestPatch(oldStream, diff, other); }), "Contents mismatch");
  EXPECT_THAT(fLog.back(), MatchesRegex("Verifying diff for 3kb \\+ [0-9]+b == 3kb"));
}

TEST_F(HDiffPatchTest, DamagedOrForeignDiffsFailCleanly) {
  const TGXBytes oldData = RandomBytes(20000, 11);
  TGXBytes newData = Concat({Slice(oldData, 0, 9000), RandomBytes(300, 12), Slice(oldData, 9500, 20000)});
  newData[15000] ^= 0x10;
  const TGXBytes diff = Diff(oldData, newData);

  // Damage to the diff as a whole is caught while its header information is read, before the old
  // data matters. Text or an empty input gives one code, a diff cut short another, even when just
  // its last byte is lacking.
  EXPECT_EQ(ApplyError(oldData, test::ToBytes("not a diff at all, just some text")),
            "fDLLInfoDiff error - 5");
  EXPECT_EQ(ApplyError(oldData, {}), "fDLLInfoDiff error - 5");
  EXPECT_EQ(ApplyError(oldData, Slice(diff, 0, diff.size() - 1)), "fDLLInfoDiff error - 7");
  EXPECT_EQ(ApplyError(oldData, Slice(diff, 0, 50)), "fDLLInfoDiff error - 7");

  TGXBytes wrongOld = oldData;
  // The diff itself is intact here, so reading its information succeeds and the patch step has to
  // notice the wrong old data. A change in the last byte and a missing last byte end the same way.
  wrongOld[19999] ^= 1;
  EXPECT_EQ(ApplyError(wrongOld, diff), "fDLLPatchDiff error - 9");
  EXPECT_EQ(ApplyError(Slice(oldData, 0, 19999), diff), "fDLLPatchDiff error - 9");

  // Every single flipped bit is caught before anything is written.
  for (std::size_t i = 0; i < diff.size(); ++i) {
    TGXBytes damaged = diff;
    // One bit per byte is flipped, moving through the bit positions: byte 0 has bit 0 inverted,
    // byte 9 has bit 1. That keeps the loop to one patch run per byte of the diff.
    damaged[i] ^= static_cast<std::uint8_t>(1u << (i % 8));
    EXPECT_THAT(ApplyError(oldData, damaged), MatchesRegex("fDLL(Info|Patch)Diff error - [0-9]+")) << i;
  }
}

// The callback does not raise. It returns -1 and leaves the assertion's text in the context, where
// the code that started the library call can pick it up.
TEST(HDiffPatchStreamsTest, ReadBackFailsWithItsAssertionThroughTheContext) {
  TGXMemoryStream stream;
  hdiffpatch_detail::TOutputContext context{&stream, {}};
  const TStreamOutput output{nullptr, 0, &hdiffpatch_detail::StreamOutputReadBack,
                             &hdiffpatch_detail::StreamOutputWrite, &context};
  std::uint8_t buffer[4];
  EXPECT_EQ(hdiffpatch_detail::StreamOutputReadBack(&output, 0, buffer, buffer + 4), -1);
  EXPECT_EQ(context.fFailure,
            "No one has used it yet (Utils_Common\\GameLauncher\\src\\GX_HDiffPatch, line 46)");
}

TEST(HDiffPatchStreamsTest, ReadsStayInsideTheStreamAndWritesGrowIt) {
  TGXMemoryStream stream(TGXBytes{1, 2, 3, 4});
  const TStreamInput input{nullptr, 4, &hdiffpatch_detail::StreamInputRead, &stream};
  std::uint8_t buffer[4] = {};
  // Offset 1 with room for 3 bytes reads 2, 3, 4 and ends exactly at the stream's size, so it is
  // the last range that fits. The result is the number of bytes read.
  EXPECT_EQ(hdiffpatch_detail::StreamInputRead(&input, 1, buffer, buffer + 3), 3);
  EXPECT_EQ(buffer[2], 4);
  EXPECT_EQ(hdiffpatch_detail::StreamInputRead(&input, 2, buffer, buffer + 3), -1);
  // Offset UINT64_MAX plus 1 byte wraps round to 0, so a bounds check that simply added the two
  // would accept this read.
  EXPECT_EQ(hdiffpatch_detail::StreamInputRead(&input, UINT64_MAX, buffer, buffer + 1), -1);

  TGXMemoryStream target;
  hdiffpatch_detail::TOutputContext context{&target, {}};
  TStreamOutput output{nullptr, 0, &hdiffpatch_detail::StreamOutputReadBack,
                       &hdiffpatch_detail::StreamOutputWrite, &context};
  const std::uint8_t data[3] = {7, 8, 9};
  // Writing 3 bytes at offset 5 of an empty stream grows it to 8 and fills the gap of 5 bytes with
  // zeros. The later write at offset 0 overwrites two of them and must not shrink StreamSize.
  EXPECT_EQ(hdiffpatch_detail::StreamOutputWrite(&output, 5, data, data + 3), 3);
  EXPECT_EQ(hdiffpatch_detail::StreamOutputWrite(&output, 0, data, data + 2), 2);
  EXPECT_EQ(target.Bytes(), (TGXBytes{7, 8, 0, 0, 0, 7, 8, 9}));
  EXPECT_EQ(output.StreamSize, 8u);
  EXPECT_EQ(hdiffpatch_detail::StreamOutputWrite(&output, UINT64_MAX, data, data + 3), -1);
  EXPECT_EQ(context.fFailure, "Integer overflow");
}

// Both sides of the size from which the adapter asks for coarser matching. Big, so kept to one case each.
// The block size it asks for is checked by the next test: the real library's diffs do not show it.
TEST_F(HDiffPatchTest, RoundTripsAroundTheLargeDataThreshold) {
  for (const std::size_t size : {std::size_t{59999999}, std::size_t{60000000}}) {
    TGXBytes oldData = RandomBytes(size, 13);
    TGXBytes newData = oldData;
    for (std::size_t i = 12345; i < newData.size(); i += 7000000) newData[i] ^= 0x33;
    // The inserted range comes from oldData because insert must not be given iterators into the
    // vector it is changing.
    newData.insert(newData.begin() + 3000000, oldData.begin(), oldData.begin() + 1000);
    const TGXBytes diff = Diff(oldData, newData);
    EXPECT_EQ(Apply(oldData, diff), newData) << size;
    EXPECT_THAT(fLog.front(), MatchesRegex("Creating diff_stream for 60mb <-> 60mb"));
    // front() has to be the creating line of the current size, so the lines of this round are
    // dropped before the next.
    fLog.clear();
  }
}

// A stand-in library writes the match block size it receives at the start of its diff. Only the size of
// the old data decides, so zeros and a tiny new file keep this fast.
TEST(HDiffPatchBlockSizeTest, FineBlocksBelowTheLargeDataThresholdCoarseFromIt) {
  TGXHDiffPatch adapter([](const std::string&) {}, FakeFolder("record_block_size"));
  const std::pair<std::size_t, std::int32_t> cases[] = {{0, 8}, {59999999, 8}, {60000000, 64}};
  for (const auto& [oldSize, blockSize] : cases) {
    TGXMemoryStream oldStream{TGXBytes(oldSize)};
    TGXMemoryStream newStream(test::ToBytes("new"));
    TGXMemoryStream diff;
    adapter.CreateDiffStream(oldStream, newStream, diff);
    const TGXBytes& bytes = diff.Bytes();
    ASSERT_GE(bytes.size(), 4u) << oldSize;
    // Joins the four bytes with the lowest first, so 64, 0, 0, 0 gives 64. The last byte is
    // widened to unsigned before the shift by 24, since a value of 128 or more would not fit a
    // signed int there.
    const auto received = static_cast<std::int32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 |
                                                    static_cast<std::uint32_t>(bytes[3]) << 24);
    EXPECT_EQ(received, blockSize) << oldSize;
  }
}

}  // namespace
}  // namespace gx

#include "GX_Utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "GX_Error.h"
#include "TestSupport.h"

namespace gx {
namespace {

TEST(BytesToTextTest, PrintsDecimalUnitsRoundedHalfToEven) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0b"},           {999, "999b"},           {-5, "-5b"},
      {1000, "1kb"},       {1500, "2kb"},           {2500, "2kb"},
      {3500, "4kb"},       {999499, "999kb"},       {999500, "1000kb"},
      {999999, "1000kb"},  {1000000, "1mb"},        {999999999, "1000mb"},
      {1000000000, "1gb"}, {1500000000, "2gb"},     {2500000000, "2gb"},
      {2147483647, "2gb"}, {-1000000, "-1000000b"},
  };
  for (const auto& [count, text] : cases) EXPECT_EQ(BytesToText(count), text) << count;
}

TEST(ToForwardSlashesTest, ReplacesEveryBackslashOnly) {
  EXPECT_EQ(ToForwardSlashes("data\\maps\\a.map"), "data/maps/a.map");
  EXPECT_EQ(ToForwardSlashes("data/maps a.map"), "data/maps a.map");
  EXPECT_EQ(ToForwardSlashes("\\\\x\\"), "//x/");
}

class FileUtilsTest : public ::testing::Test {
 protected:
  test::TScratchFolder fFolder;
};

TEST_F(FileUtilsTest, GetFileSizeChecked) {
  test::WriteFile(fFolder / "empty.zip", "");
  test::WriteFile(fFolder / "five.zip", "12345");
  EXPECT_EQ(GetFileSizeChecked(fFolder / "empty.zip"), 0);
  EXPECT_EQ(GetFileSizeChecked(fFolder / "five.zip"), 5);
  for (const char* missing : {"game.zip", "sub"}) {
    if (std::string_view(missing) == "sub") std::filesystem::create_directory(fFolder / "sub");
    try {
      GetFileSizeChecked(fFolder / missing);
      ADD_FAILURE() << missing;
    } catch (const TGXError& error) {
      EXPECT_EQ(error.what(), std::string(missing) + " could not be found. Check that data.pack exists");
    }
  }
}

TEST_F(FileUtilsTest, GetFileSizeCheckedRefusesTwoGibibytes) {
  // A sparse file costs no disk space.
  const auto big = fFolder / "big.zip";
  test::WriteFile(big, "");
  std::filesystem::resize_file(big, std::uintmax_t{1} << 31);
  try {
    GetFileSizeChecked(big);
    ADD_FAILURE();
  } catch (const TGXError& error) {
    EXPECT_STREQ(error.what(), "Range check error");
  }
  std::filesystem::resize_file(big, (std::uintmax_t{1} << 31) - 1);
  EXPECT_EQ(GetFileSizeChecked(big), 2147483647);
}

TEST_F(FileUtilsTest, CompareStreamsBlockByBlock) {
  const std::string block(16384, 'x');
  std::string lastDiffers = block + block;
  lastDiffers.back() = 'y';
  struct TCase {
    std::string fFirst, fSecond;
    bool fEqual;
  };
  const TCase cases[] = {
      {"", "", true},
      {"a", "", false},
      {"abc", "abd", false},
      {block, block, true},
      {block + block, lastDiffers, false},
      {block + "z", block + "z", true},
  };
  for (const TCase& c : cases) {
    TGXMemoryStream first(test::ToBytes(c.fFirst));
    TGXMemoryStream second(test::ToBytes(c.fSecond));
    EXPECT_EQ(CompareStreams(first, second), c.fEqual) << c.fFirst.size() << " vs " << c.fSecond.size();
  }
}

// A stream that fails any read: streams of different sizes must be told apart without reading.
class TUnreadableStream final : public TGXStream {
 public:
  std::int64_t Size() const override { return 10; }
  std::int64_t Position() const override { return 0; }
  std::size_t Read(void*, std::size_t) override { throw TGXError("read"); }
};

TEST_F(FileUtilsTest, CompareStreamsOfDifferentSizesReadsNothing) {
  TUnreadableStream first;
  TGXMemoryStream second(test::ToBytes("short"));
  EXPECT_FALSE(CompareStreams(first, second));
}

TEST_F(FileUtilsTest, CompareStreamsStartsAtTheCurrentPositions) {
  TGXMemoryStream first(test::ToBytes("xxabc"));
  TGXMemoryStream second(test::ToBytes("abc"));
  first.Seek(2);
  // Sizes are whole sizes, as the callers hand over streams at their start; from the middle they differ.
  EXPECT_FALSE(CompareStreams(first, second));
}

TEST_F(FileUtilsTest, CompareFilesAndFileWithStream) {
  test::WriteFile(fFolder / "a", "same content");
  test::WriteFile(fFolder / "b", "same content");
  test::WriteFile(fFolder / "c", "other content");
  EXPECT_TRUE(CompareFiles(fFolder / "a", fFolder / "b"));
  EXPECT_FALSE(CompareFiles(fFolder / "a", fFolder / "c"));
  TGXMemoryStream stream(test::ToBytes("same content"));
  EXPECT_TRUE(CompareFileWithStream(fFolder / "a", stream));
  EXPECT_THROW(CompareFiles(fFolder / "a", fFolder / "missing"), TGXError);
}

TEST_F(FileUtilsTest, GetFileMD5MatchesKnownDigests) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      // Spans several read blocks and ends inside one.
      {std::string(3 * 1024 * 1024 + 7, 'a'), "0f1e73b266306a333f55a71e1fbf5c47"},
  };
  for (const auto& [content, digest] : cases) {
    test::WriteFile(fFolder / "f", content);
    EXPECT_EQ(GetFileMD5(fFolder / "f"), digest);
  }
  EXPECT_THROW(GetFileMD5(fFolder / "missing"), TGXError);
}

TEST_F(FileUtilsTest, DeleteFolderRemovesTreesAndIgnoresMissingOnes) {
  test::WriteFile(fFolder / "tree" / "a" / "b" / "file", "x");
  DeleteFolder(fFolder / "tree");
  EXPECT_FALSE(std::filesystem::exists(fFolder / "tree"));
  DeleteFolder(fFolder / "missing");
  DeleteFolder(fFolder.WithSeparator() + "missing/");
}

TEST_F(FileUtilsTest, RunCommandLineWaitsAndReportsTheExitCode) {
  int exitCode = 0;
  EXPECT_EQ(RunCommandLine({"sh", "-c", "exit 3"}, true, true, false, &exitCode), 0);
  EXPECT_EQ(exitCode, 3);

  // Arguments are never parsed by a shell: a name with shell syntax is passed through as one argument.
  const std::string tricky = (fFolder / "a b; touch pwned").string();
  EXPECT_EQ(RunCommandLine({"touch", tricky}, true, true, false, &exitCode), 0);
  EXPECT_EQ(exitCode, 0);
  EXPECT_TRUE(std::filesystem::exists(tricky));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(FileUtilsTest, RunCommandLineReportsAProgramThatCannotStartAsZero) {
  int exitCode = 0;
  EXPECT_EQ(RunCommandLine({"veldmark-no-such-program"}, true, true, false, &exitCode), 0);
  EXPECT_EQ(exitCode, -1);
  EXPECT_EQ(RunCommandLine({}, true, false, false), 0);
}

TEST_F(FileUtilsTest, RunCommandLineWithoutWaitHandsOverTheProcess) {
  const TGXProcessHandle process = RunCommandLine({"sh", "-c", "exit 5"}, false, false, true);
  ASSERT_NE(process, 0);
  EXPECT_EQ(WaitForProcess(process), 5);
}

}  // namespace
}  // namespace gx

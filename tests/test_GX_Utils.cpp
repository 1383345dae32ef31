#include "GX_Utils.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <regex>

#include "GX_Error.h"
#include "TestSupport.h"
#include "platform/GX_Platform.h"
#include "platform/GX_PlatformNames.h"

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

TEST(BytesToTextTest, ShowsArchivesOfTwoGibibytesAndMore) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {2147483648, "2gb"},
      {3500000000, "4gb"},
      {5368709120, "5gb"},
      {1000000000000, "1000gb"},
      {std::numeric_limits<std::int64_t>::max(), "9223372037gb"},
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

TEST_F(FileUtilsTest, GetFileSizeCheckedReadsSizesOfTwoGibibytesAndMore) {
  // Sparse files cost no disk space.
  const auto big = fFolder / "big.zip";
  test::WriteFile(big, "");
  std::vector<std::uintmax_t> sizes = {(std::uintmax_t{1} << 31) - 1, std::uintmax_t{1} << 31,
                                       (std::uintmax_t{1} << 32) + 1};
  // wine refuses to make a file that large ("File too large"), sparse or not.
  if (!test::RunningUnderWine()) sizes.push_back(std::uintmax_t{5} << 40);
  for (const std::uintmax_t size : sizes) {
    std::filesystem::resize_file(big, size);
    EXPECT_EQ(GetFileSizeChecked(big), static_cast<std::int64_t>(size));
  }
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

// Both streams are compared from where they stand, whatever lies before.
TEST_F(FileUtilsTest, CompareStreamsStartsAtTheCurrentPositions) {
  const std::string block(16384, 'x');
  struct TCase {
    std::string fFirst;
    std::size_t fFirstPos;
    std::string fSecond;
    std::size_t fSecondPos;
    bool fEqual;
  };
  const TCase cases[] = {
      {"xxabc", 2, "yabc", 1, true},                  // same rest, different positions and whole sizes
      {"zz" + block + "q", 2, block + "q", 0, true},  // across a block boundary
      {"xxabc", 5, "y", 1, true},                     // both at their ends
      {"xxabc", 2, "yyabd", 2, false},                // equal sizes, different rest
      {"xxabc", 2, "yabcd", 1, false},                // equal whole sizes, rests of different length
      {"zz" + block + "q", 2, block + "r", 0, false},
  };
  for (const TCase& c : cases) {
    TGXMemoryStream first(test::ToBytes(c.fFirst));
    TGXMemoryStream second(test::ToBytes(c.fSecond));
    first.Seek(c.fFirstPos);
    second.Seek(c.fSecondPos);
    EXPECT_EQ(CompareStreams(first, second), c.fEqual) << c.fFirstPos << " vs " << c.fSecondPos;
  }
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

// A program of the system that ends with aCode at once.
std::vector<std::string> ExitingWith(int aCode) {
#ifdef _WIN32
  return {"cmd.exe", "/c", "exit " + std::to_string(aCode)};
#else
  return {"sh", "-c", "exit " + std::to_string(aCode)};
#endif
}

TEST_F(FileUtilsTest, RunCommandLineWaitsAndReportsTheExitCode) {
  int exitCode = 0;
  EXPECT_EQ(RunCommandLine(ExitingWith(3), true, true, false, &exitCode), 0);
  EXPECT_EQ(exitCode, 3);

  // Arguments are never parsed by a shell: a name with shell syntax is passed through as one argument. The
  // test program itself writes its report to the file so named.
  const std::filesystem::path tricky = fFolder / "a b; touch pwned";
  EXPECT_EQ(RunCommandLine({platform::PathText(platform::ProgramFile()), "--gtest_filter=NoSuchTest.None",
                            "--gtest_output=xml:" + platform::PathText(tricky)},
                           true, true, false, &exitCode),
            0);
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
  const TGXProcessHandle process = RunCommandLine(ExitingWith(5), false, false, true);
  ASSERT_NE(process, 0);
  EXPECT_EQ(WaitForProcess(process), 5);
}

// Only executable files in absolute folders of PATH count, and the first folder before the later ones; on
// Linux 7-Zip's own build (7zz) before the older name wherever each lies on PATH. Windows knows 7z.exe alone.
TEST_F(FileUtilsTest, FindSevenZipSearchesTheAbsoluteFoldersOfPath) {
  enum class TKind { Program, PlainFile, Folder };
  struct TCase {
    const char* Name;
    std::vector<std::pair<std::string, TKind>> Items;  // relative to the case's folder
    std::optional<std::string> Path;                   // "@" stands for the case's folder; nullopt: unset
    std::string Found;                                 // relative to the case's folder; empty: not found
  };
#ifdef _WIN32
  // A program is one by its extension here (a folder may bear it too), and PATH separates its folders with
  // ";".
  const std::string extension = ".exe";
  const char* separator = ";";
  const TCase cases[] = {
      {"the first folder",
       {{"a/7zz", TKind::Program}, {"b/7z", TKind::Program}, {"c/7z", TKind::Program}},
       "@/a:@/b:@/c",
       "b/7z"},
      {"what cannot run is skipped",
       {{"a/7z", TKind::PlainFile}, {"b/7z", TKind::Folder}, {"c/7z", TKind::Program}},
       "@/a:@/b:@/c",
       "c/7z"},
      // The case's folder is the working folder here: relative and empty entries would find 7z in it.
      {"relative and empty entries are skipped",
       {{"7z", TKind::Program}, {"rel/7z", TKind::Program}, {"c/7z", TKind::Program}},
       ":rel:.:@/c",
       "c/7z"},
      {"nothing on PATH", {{"a/7-Zip", TKind::Program}}, "@/a", ""},
      {"no PATH at all", {{"a/7z", TKind::Program}}, std::nullopt, ""},
  };
#else
  const std::string extension;
  const char* separator = ":";
  const TCase cases[] = {
      {"7zz first, then the first folder",
       {{"a/7z", TKind::Program}, {"b/7zz", TKind::Program}, {"c/7zz", TKind::Program}},
       "@/a:@/b:@/c",
       "b/7zz"},
      {"what cannot run is skipped",
       {{"a/7zz", TKind::PlainFile}, {"b/7zz", TKind::Folder}, {"c/7z", TKind::Program}},
       "@/a:@/b:@/c",
       "c/7z"},
      // The case's folder is the working folder here: relative and empty entries would find 7zz in it.
      {"relative and empty entries are skipped",
       {{"7zz", TKind::Program}, {"rel/7zz", TKind::Program}, {"c/7z", TKind::Program}},
       ":rel:.:@/c",
       "c/7z"},
      {"nothing on PATH", {{"a/7-Zip", TKind::Program}}, "@/a", ""},
      {"no PATH at all", {{"a/7zz", TKind::Program}}, std::nullopt, ""},
  };
#endif
  const std::filesystem::path folder = std::filesystem::current_path();
  test::TScopedVariable path("PATH", std::nullopt);
  // Without PATH, 7-Zip is found only where a system looks before PATH (on Windows, its program folder).
  std::string installed;
  try {
    installed = FindSevenZip();
  } catch (const TGXError&) {
  }
  if (!installed.empty())
    GTEST_SKIP() << "7-Zip is installed where it is looked for before PATH: " << installed;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::filesystem::path root = fFolder / c.Name;
    for (const auto& [item, kind] : c.Items) {
      const std::filesystem::path named = root / (item + (kind == TKind::PlainFile ? "" : extension));
      std::filesystem::create_directories(named.parent_path());
      if (kind == TKind::Folder) {
        std::filesystem::create_directories(named);
        continue;
      }
      test::WriteFile(named, "#!/bin/sh\n");
      std::filesystem::permissions(named, std::filesystem::perms(kind == TKind::Program ? 0755 : 0644));
    }
    std::filesystem::current_path(root);
    if (c.Path) {
      const std::string entries = std::regex_replace(*c.Path, std::regex(":"), separator);
      path.Set(std::regex_replace(entries, std::regex("@"), platform::PathText(root)));
    } else {
      path.Set(std::nullopt);
    }
    std::string result;
    try {
      result = FindSevenZip();
    } catch (const TGXError& error) {
      result = error.what();
    }
    std::filesystem::current_path(folder);
    if (c.Found.empty()) {
      EXPECT_EQ(result, std::string("7-Zip was not found: ") + platform::kSevenZipHint);
    } else {
      // Compared as paths: on Windows "/" and "\\" both separate folders.
      EXPECT_EQ(platform::PathFromText(result), root / (c.Found + extension)) << result;
    }
  }
}

}  // namespace
}  // namespace gx

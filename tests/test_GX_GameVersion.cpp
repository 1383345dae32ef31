/*
 * Checks how a game version, made of a from number, a to number and a branch, is read from text,
 * file names and the "version" file, and how it is printed and saved. Tables pair each input with
 * the expected fields, and the offending input is printed on failure. The file tests work in a
 * scratch folder and pass its path with a trailing separator. Two round trips, one through text
 * and one through a saved file, tie the writing side to the reading side.
 */
#include "GX_GameVersion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "GX_Error.h"
#include "TestSupport.h"

namespace gx {
namespace {

using enum TGXGameBranch;

struct TReadCase {
  const char* fText;
  std::int32_t fFrom;
  std::int32_t fTo;
  TGXGameBranch fBranch;
};

// A single number goes to VersionTo and leaves VersionFrom at 0; two numbers fill both, and three
// make the whole text unknown. "wip" counts in any case and inside a word, as in "swipe r7", while
// the "r" must be lower case. A number above 2147483647 reads as 0 but keeps its branch.
TEST(GameVersionTest, ReadsNumbersAndBranchFromText) {
  const TReadCase cases[] = {
      {"", 0, 0, gbUnknown},
      {"Veldmark Alpha", 0, 0, gbUnknown},
      {"wip", 0, 0, gbUnknown},
      {"R123", 0, 0, gbUnknown},
      {"r-5", 0, 0, gbUnknown},
      {"r5", 0, 5, gbStable},
      {"Veldmark Alpha WIP r7", 0, 7, gbUnstable},
      {"swipe r7", 0, 7, gbUnstable},
      {"r10-r20", 10, 20, gbStable},
      {"wip r1-r2-r3", 0, 0, gbUnknown},
      {"r99999999999", 0, 0, gbStable},
      {"C:\\r2\\Veldmark Alpha r12345.7z", 2, 12345, gbStable},
      {"r007", 0, 7, gbStable},
      {"r2147483647", 0, 2147483647, gbStable},
      {"r2147483648", 0, 0, gbStable},
      {"rr12", 0, 12, gbStable},
      {"r1x-r2", 1, 2, gbStable},
      {"Veldmark Alpha wIp r12345-r12400.zip", 12345, 12400, gbUnstable},
  };
  for (const TReadCase& c : cases) {
    const TGXGameVersion version = TGXGameVersion::NewFromString(c.fText);
    EXPECT_EQ(version.VersionFrom, c.fFrom) << c.fText;
    EXPECT_EQ(version.VersionTo, c.fTo) << c.fText;
    EXPECT_EQ(version.Branch, c.fBranch) << c.fText;
  }
}

// Both slash kinds end a folder. "C:\\r2\\Veldmark Alpha r12345.7z" gives 0 and 12345 here, while
// NewFromString takes the folder's r2 as the from number.
TEST(GameVersionTest, ReadsAFileNameWithoutItsFoldersAndLastExtension) {
  const TReadCase cases[] = {
      {"/builds/r2026/Veldmark Alpha r2.7z", 0, 2, gbStable},
      {"C:\\r2\\Veldmark Alpha r12345.7z", 0, 12345, gbStable},
      {"/home/wip/Veldmark Alpha r5.zip", 0, 5, gbStable},
      {"builds\\wip r9/Veldmark Alpha wip r1-r2.zip", 1, 2, gbUnstable},
      {"Veldmark Alpha r100.r7", 0, 100, gbStable},
      {"Veldmark Alpha r100.tar.zip", 0, 100, gbStable},
      {"Veldmark Alpha r100.wip", 0, 100, gbStable},
      {"Veldmark Alpha wip r3", 0, 3, gbUnstable},
      // A dot in a folder is no extension; a name that is all extension, or no name, reads nothing.
      {"r1.d/Veldmark Alpha r5", 0, 5, gbStable},
      {"r5/.r7", 0, 0, gbUnknown},
      {"/r5/", 0, 0, gbUnknown},
      {"", 0, 0, gbUnknown},
  };
  for (const TReadCase& c : cases) {
    EXPECT_EQ(TGXGameVersion::NewFromFileName(c.fText), (TGXGameVersion{c.fFrom, c.fTo, c.fBranch}))
        << c.fText;
  }
}

// A zero VersionTo or an unknown branch prints "Unknown", whatever VersionFrom holds: {5, 0,
// gbStable} has no usable target build. A zero VersionFrom drops the range form.
TEST(GameVersionTest, PrintsTheShortTextForm) {
  const std::pair<TGXGameVersion, const char*> cases[] = {
      {{0, 0, gbStable}, "Unknown"},
      {{5, 0, gbStable}, "Unknown"},
      {{0, 12, gbUnknown}, "Unknown"},
      {{0, 12, gbStable}, "r12"},
      {{3, 12, gbUnstable}, "wip r3-r12"},
      {{0, 12345, gbUnstable}, "wip r12345"},
      {{12345, 12400, gbStable}, "r12345-r12400"},
  };
  for (const auto& [version, text] : cases) EXPECT_EQ(version.GetVersionString(), text);
}

// Records that print as "Unknown" are left out, since that text carries neither numbers nor branch
// to read back.
TEST(GameVersionTest, TextFormReadsBackAsTheSameRecord) {
  for (const TGXGameVersion version : {TGXGameVersion{0, 1, gbStable}, TGXGameVersion{7, 9, gbUnstable},
                                       TGXGameVersion{0, 2147483647, gbUnstable}}) {
    EXPECT_EQ(TGXGameVersion::NewFromString(version.GetVersionString()), version);
  }
}

TEST(GameVersionTest, ReadsTheVersionFileOfAFolder) {
  test::TScratchFolder folder;
  EXPECT_EQ(TGXGameVersion::NewFromPath(folder.WithSeparator()), TGXGameVersion{});
  // A version file that is there but cannot be read (a link to itself) is an error, not "no version";
  // where the system makes no links (wine), there is nothing of the kind to try.
  std::error_code linkError;
  std::filesystem::create_symlink("version", folder / "version", linkError);
  if (!linkError) {
    EXPECT_THAT(test::ErrorOf([&] { TGXGameVersion::NewFromPath(folder.WithSeparator()); }),
                ::testing::StartsWith("Cannot open file"));
    // The link has to go before the cases below write a regular file under the same name.
    std::filesystem::remove(folder / "version");
  }

  using namespace std::string_view_literals;
  // The numbers may stand on separate lines: "r10" and "r20" read as the range 10 to 20. Blank
  // lines after the version do not matter.
  const std::pair<std::string_view, TGXGameVersion> cases[] = {
      {"  wip r12\r\n\r\n\r\n"sv, {0, 12, gbUnstable}},
      {"r10\r\nr20\r\n"sv, {10, 20, gbStable}},
      {"r10\nr20"sv, {10, 20, gbStable}},
      {"\xEF\xBB\xBFr5\r\n"sv, {0, 5, gbStable}},
      {"\xFF\xFEr\0"
       "9\0\r\0\n\0"sv,
       {0, 9, gbStable}},
      {"\xFE\xFF\0r\0"
       "8"sv,
       {0, 8, gbStable}},
  };
  for (const auto& [content, expected] : cases) {
    test::WriteFile(folder / "version", content);
    EXPECT_EQ(TGXGameVersion::NewFromPath(folder.WithSeparator()), expected) << content;
  }

  // Only the file speaks, not the folder it lies in.
  test::WriteFile(folder / "wip r2026" / "version", "r2\r\n");
  EXPECT_EQ(TGXGameVersion::NewFromPath(folder.WithSeparator() + "wip r2026/"),
            (TGXGameVersion{0, 2, gbStable}));
}

TEST(GameVersionTest, SaveWritesOneLineWithCrLfAndReadsBack) {
  test::TScratchFolder folder;
  const TGXGameVersion version{12345, 12400, gbUnstable};
  version.SaveToFile(folder.WithSeparator());
  EXPECT_EQ(test::ReadFile(folder / "version"), "wip r12345-r12400\r\n");
  EXPECT_EQ(TGXGameVersion::NewFromPath(folder.WithSeparator()), version);
}

// Saving does not create folders; the caller must have made the target first.
TEST(GameVersionTest, SaveIntoAMissingFolderRaises) {
  test::TScratchFolder folder;
  EXPECT_THROW(TGXGameVersion({0, 1, gbStable}).SaveToFile(folder.WithSeparator() + "missing/"), TGXError);
}

}  // namespace
}  // namespace gx

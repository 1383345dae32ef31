/*
 * Checks how a build manifest is made, written, parsed, searched and used to verify an
 * installation, working on real folders, archives and threads. Trees of known content go into
 * scratch folders, ManifestOfFolder lists them, and ToText and Parse carry the list to text and
 * back. The archive test and VerifyTest then take a folder's manifest as their reference. Expected
 * failures are compared as message text through ErrorOf, so rewording an error breaks tests here.
 * HashOf uses the digest class under test, which leaves the two fixed digests as the outside
 * anchor for hashes.
 */
#include "GX_Manifest.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>
#include <functional>
#include <thread>

#include "GX_Error.h"
#include "GX_TextFile.h"
#include "GX_Utils.h"
#include "TestProcess.h"
#include "TestSupport.h"
#include "platform/GX_Platform.h"

namespace gx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ErrorOf;
using TItem = test::TTreeItem;

// SHA-256 of no bytes at all and of the three bytes "abc", in the lowercase hexadecimal that a
// manifest requires. They are written out because a value computed here would repeat a mistake in
// the digest class.
constexpr const char* kShaEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kShaAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// A first number of 0 makes a full build. With 100 in its place the version reads "r100-r102", a
// patch, which the tests below expect to be refused.
const TGXGameVersion kBuild{0, 102, TGXGameBranch::gbStable};
const TGXGameVersion kWipBuild{0, 102, TGXGameBranch::gbUnstable};

TGXSha256 HashOf(std::string_view aData) {
  TGXSha256Digest digest;
  digest.Update(aData.data(), aData.size());
  return digest.Final();
}

// The length is passed along with the pointer, so the zero bytes in the UTF-16 variants reach the
// parser instead of ending the text.
TGXManifest ParseText(std::string_view aText) {
  return TGXManifest::Parse({reinterpret_cast<const std::uint8_t*>(aText.data()), aText.size()});
}

// Takes the path as it stands, so callers write it with backslashes as a manifest lists it. The
// size counts bytes, not characters: "r102\r\n" gives 6.
TGXManifestFile FileOf(std::string aPath, std::string_view aContent) {
  return {std::move(aPath), static_cast<std::int64_t>(aContent.size()), HashOf(aContent)};
}

TEST(Sha256Digest, GivesTheKnownDigestsWhetherFedAtOnceOrInPieces) {
  EXPECT_EQ(Sha256ToText(HashOf("")), kShaEmpty);
  EXPECT_EQ(Sha256ToText(HashOf("abc")), kShaAbc);
  TGXSha256Digest digest;
  digest.Update("a", 1);
  digest.Update("bc", 2);
  EXPECT_EQ(Sha256ToText(digest.Final()), kShaAbc);
  // A digest starts over after Final, so one serves file after file.
  digest.Update("abc", 3);
  EXPECT_EQ(Sha256ToText(digest.Final()), kShaAbc);
  // Nothing was fed since the last Final, so the digest of no bytes must come out. State left over
  // from "abc" would show here.
  EXPECT_EQ(Sha256ToText(digest.Final()), kShaEmpty);
}

// Names whose byte order differs from a walk folder by folder: the separator "\" sorts after " " and ".",
// before the small letters, after the capitals.
const std::vector<TItem> kTree = {
    {"B.txt", "abc"}, {"a b.txt", ""},
    {"a.txt", "x"},   {"a/x", test::Pattern(3 * 1024 * 1024 + 17, 5)},
    {"aa", "abc"},    {"data/\xc3\xbc.dat", "u"},
    {"empty/", ""},   {"version", "r102\r\n"},
};

TEST(Manifest, OfAFolderListsEveryFileSortedAndReadsBackEqual) {
  const test::TScratchFolder folder;
  test::MakeTree(folder.Path(), kTree);
  // An installation used as a build: the launcher's own folder belongs to no build.
  test::WriteFile(folder / ".veldmark" / "files", "the launcher's record");

  const TGXManifest manifest = ManifestOfFolder(folder.Path(), kBuild);
  EXPECT_EQ(manifest.Version, kBuild);
  // The list pins three things besides the order: slashes become backslashes, the empty folder
  // "empty/" leaves no entry, and ".veldmark" is left out. The large content is fetched by its
  // index in kTree, so an item inserted before it there shifts the index.
  const std::vector<TGXManifestFile> expected = {
      FileOf("B.txt", "abc"),           FileOf("a b.txt", ""), FileOf("a.txt", "x"),
      FileOf("a\\x", kTree[3].Content), FileOf("aa", "abc"),   FileOf("data\\\xc3\xbc.dat", "u"),
      FileOf("version", "r102\r\n"),
  };
  EXPECT_EQ(manifest.Files, expected);
  EXPECT_EQ(manifest.TotalSize(), 3 + 0 + 1 + (3 * 1024 * 1024 + 17) + 3 + 1 + 6);

  // A line holds hash, size and path, parted by single spaces. The path comes last, so the space
  // in "a b.txt" needs no quoting: two fields are cut off and the rest is the path.
  const std::string text = manifest.ToText();
  EXPECT_TRUE(text.starts_with("veldmark-manifest 1\r\nbuild r102\r\n" + std::string(kShaAbc) +
                               " 3 B.txt\r\n" + kShaEmpty + " 0 a b.txt\r\n"))
      << text;
  EXPECT_TRUE(text.ends_with(Sha256ToText(HashOf("r102\r\n")) + " 6 version\r\n")) << text;
  const TGXManifest again = ParseText(text);
  EXPECT_EQ(again.Version, manifest.Version);
  EXPECT_EQ(again.Files, manifest.Files);

  // The unstable branch's version text goes through as the program writes it.
  const TGXManifest wip = ManifestOfFolder(folder.Path(), kWipBuild);
  EXPECT_TRUE(wip.ToText().starts_with("veldmark-manifest 1\r\nbuild wip r102\r\n"));
  EXPECT_EQ(ParseText(wip.ToText()).Version, kWipBuild);
}

// The project's text rules: any line end, a byte-order mark, no line end after the last line.
TEST(Manifest, ReadsTheTextAsOtherToolsMayHaveWrittenIt) {
  TGXManifest manifest;
  manifest.Version = kWipBuild;
  // The order matters, as Parse refuses an unsorted list: "V" (0x56) comes before "d" (0x64). The
  // names are plain ASCII, which the UTF-16 helper below depends on.
  manifest.Files = {FileOf("Veldmark", "game"), FileOf("data\\a b.dat", "abc")};
  const std::string text = manifest.ToText();
  // Puts the text together again from its lines, giving aLineEnd to each one, the last included.
  const auto replaced = [&text](const std::string& aLineEnd) {
    std::string out;
    for (const std::string& line : SplitLines(text)) out += line + aLineEnd;
    return out;
  };
  // Widens each byte with a zero byte, which is correct UTF-16 for ASCII only. "v" (0x76) becomes
  // 00 76 in big-endian and 76 00 in little-endian order. A path with other letters would need a
  // real conversion.
  const auto utf16 = [](const std::string& aText, bool aBigEndian) {
    std::string out = aBigEndian ? "\xfe\xff" : "\xff\xfe";
    for (const char c : aText) {
      // The braces build a string from two characters. A string made from a C literal would stop
      // at the zero byte and lose it.
      out += aBigEndian ? std::string{'\0', c} : std::string{c, '\0'};
    }
    return out;
  };
  // Cutting two characters removes the final CR LF and nothing of the last path. Each variant must
  // give the same version and files as the untouched text.
  const std::pair<const char*, std::string> cases[] = {
      {"LF", replaced("\n")},
      {"CR", replaced("\r")},
      {"no line end at the end", text.substr(0, text.size() - 2)},
      {"UTF-8 mark", "\xef\xbb\xbf" + text},
      {"UTF-16LE", utf16(text, false)},
      {"UTF-16BE", utf16(text, true)},
  };
  for (const auto& [name, variant] : cases) {
    SCOPED_TRACE(name);
    const TGXManifest read = ParseText(variant);
    EXPECT_EQ(read.Version, manifest.Version);
    EXPECT_EQ(read.Files, manifest.Files);
  }
  // The largest size there is, and a size of 0.
  const std::string hash(64, 'a');
  // The sizes add up to exactly 2^63-1, the highest total allowed, so neither the single size nor
  // the sum may be refused. One byte more is refused in the next test.
  const TGXManifest edges =
      ParseText("veldmark-manifest 1\nbuild r1\n" + hash + " 0 a\n" + hash + " 9223372036854775807 b\n");
  ASSERT_EQ(edges.Files.size(), 2u);
  EXPECT_EQ(edges.Files[1].Size, INT64_MAX);
  EXPECT_EQ(edges.TotalSize(), INT64_MAX);
}

TEST(Manifest, RefusesEveryTextThisProgramWouldNotWrite) {
  const std::string head = "veldmark-manifest 1\r\nbuild r102\r\n";
  const std::string hash(64, 'a');
  // The hash is well formed but belongs to no content used here. Parse sees the text alone and
  // cannot check it against a file, so any 64 valid digits serve.
  const auto line = [&hash](const std::string& aPath, const std::string& aSize = "3") {
    return hash + " " + aSize + " " + aPath + "\r\n";
  };
  struct TCase {
    const char* Name;
    std::string Text;
    std::string Why;  // after "The manifest is damaged: "
  };
  const TCase cases[] = {
      {"nothing", "", "it is empty"},
      {"another header", "veldmark-manifest 2\r\nbuild r102\r\n",
       "its first line is not \"veldmark-manifest 1\""},
      {"a header alone", "veldmark-manifest 1\r\n", "it names no build"},
      {"a patch's version", "veldmark-manifest 1\r\nbuild r100-r102\r\n",
       "line 2: it does not name a full build (\"build r102\" or \"build wip r102\")"},
      {"a version written otherwise", "veldmark-manifest 1\r\nbuild r0102\r\n",
       "line 2: it does not name a full build (\"build r102\" or \"build wip r102\")"},
      {"a branch written otherwise", "veldmark-manifest 1\r\nbuild WIP r102\r\n",
       "line 2: it does not name a full build (\"build r102\" or \"build wip r102\")"},
      {"no version", "veldmark-manifest 1\r\nbuild Unknown\r\n",
       "line 2: it does not name a full build (\"build r102\" or \"build wip r102\")"},
      {"another word", "veldmark-manifest 1\r\nversion r102\r\n",
       "line 2: it does not name a full build (\"build r102\" or \"build wip r102\")"},
      {"two fields", head + hash + " 3\r\n", "line 3: it is not a hash, a size and a path"},
      {"an empty line", head + line("a") + "\r\n" + line("b"), "line 4: it is not a hash, a size and a path"},
      {"capital digits", head + std::string(64, 'A') + " 3 a\r\n",
       "line 3: the hash is not 64 lowercase hexadecimal digits"},
      {"a short hash", head + std::string(63, 'a') + " 3 a\r\n",
       "line 3: the hash is not 64 lowercase hexadecimal digits"},
      {"a sign", head + line("a", "+3"),
       "line 3: the size is not a number of bytes (decimal digits without sign or leading zero)"},
      {"a negative size", head + line("a", "-3"),
       "line 3: the size is not a number of bytes (decimal digits without sign or leading zero)"},
      {"a leading zero", head + line("a", "03"),
       "line 3: the size is not a number of bytes (decimal digits without sign or leading zero)"},
      {"no size", head + hash + "  a\r\n",
       "line 3: the size is not a number of bytes (decimal digits without sign or leading zero)"},
      {"2^63", head + line("a", "9223372036854775808"),
       "line 3: the size is not a number of bytes (decimal digits without sign or leading zero)"},
      {"sizes beyond 2^63-1 together", head + line("a", "9223372036854775807") + line("b", "1"),
       "line 4: the sizes add up to more than 2^63-1 bytes"},
      {"an empty path", head + hash + " 3 \r\n", "line 3: the path \"\" is unsafe: it is empty"},
      {"absolute", head + line("\\etc"),
       "line 3: the path \"\\etc\" is unsafe: it starts at the root of the file system"},
      {"a drive", head + line("C:\\x"), "line 3: the path \"C:\\x\" is unsafe: it starts with a drive"},
      {"a slash", head + line("a/b"),
       "line 3: the path \"a/b\" is unsafe: it holds \"/\" where paths separate folders with \"\\\""},
      {"an empty part", head + line("a\\\\b"),
       "line 3: the path \"a\\\\b\" is unsafe: it holds an empty part"},
      {"a folder", head + line("a\\"), "line 3: the path \"a\\\" is unsafe: it holds an empty part"},
      {"a parent", head + line("a\\..\\..\\b"),
       "line 3: the path \"a\\..\\..\\b\" is unsafe: it holds a \".\" or \"..\" part"},
      {"a dot", head + line(".\\b"), "line 3: the path \".\\b\" is unsafe: it holds a \".\" or \"..\" part"},
      {"a control character", head + line("a\tb"),
       "line 3: the path \"a\\x09b\" is unsafe: it holds a control character"},
      {"not UTF-8", head + line("a\xff"), "line 3: the path \"a\\xff\" is unsafe: it is not UTF-8"},
      {"the launcher's folder", head + line(".VeldMark\\files"),
       "line 3: the path \".VeldMark\\files\" is unsafe: it lies in the launcher's own folder"},
      {"out of order", head + line("b") + line("a"), "line 4: \"a\" is not in order: it comes before \"b\""},
      {"twice", head + line("a") + line("a"), "line 4: \"a\" is listed twice"},
      {"equal ignoring case", head + line("A") + line("B") + line("a"),
       "line 5: \"A\" and \"a\" differ only in letter case"},
      {"a folder in two spellings", head + line("Data\\x") + line("data\\y"),
       "line 4: \"Data\" and \"data\" differ only in letter case"},
      {"a file that is a folder", head + line("a") + line("a\\b"),
       "line 4: \"a\" is both a file and a folder"},
      {"a folder that is a file", head + line("A\\b") + line("a"),
       "line 4: \"A\" is both a file and a folder"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ErrorOf([&] { ParseText(c.Text); }), "The manifest is damaged: " + c.Why);
  }
}

TEST(Manifest, FindsAPathIgnoringCaseAndSeparator) {
  TGXManifest manifest;
  manifest.Version = kBuild;
  // The list is sorted by exact bytes, "D" before "d". Ignoring case the order would be different:
  // "2" (0x32) is below the backslash (0x5c), which puts "data2\" ahead of "data\". A binary
  // search with case-blind comparison could therefore miss an entry here.
  manifest.Files = {FileOf("Data\\A.dat", "a"), FileOf("data2\\b.dat", "bb"), FileOf("version", "r102\r\n")};
  // Found is the spelling held in the manifest, which may differ from the one asked for. "Data\A"
  // is merely the start of a listed path and must not match, nor may the empty path.
  const struct {
    const char* Path;
    const char* Found;
  } cases[] = {
      {"Data\\A.dat", "Data\\A.dat"}, {"data/a.DAT", "Data\\A.dat"}, {"DATA2\\B.dat", "data2\\b.dat"},
      {"version", "version"},         {"Data\\A", nullptr},          {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    const TGXManifestFile* file = manifest.Find(c.Path);
    if (c.Found == nullptr) {
      EXPECT_EQ(file, nullptr);
    } else {
      // A fatal check, because the next line reads through the pointer.
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(file->Path, c.Found);
    }
  }
}

// The name is derived from the version alone. For the parsed archive path, the folder and the
// ending ".7z" play no part: "wip r7" is taken from it and put into the manifest's name.
TEST(Manifest, IsNamedAfterItsBuildsArchive) {
  EXPECT_EQ(ManifestNameOf(kBuild), "Veldmark Alpha r102.manifest");
  EXPECT_EQ(ManifestNameOf(kWipBuild), "Veldmark Alpha wip r102.manifest");
  EXPECT_EQ(ManifestNameOf(TGXGameVersion::NewFromFileName("/builds/Veldmark Alpha wip r7.7z")),
            "Veldmark Alpha wip r7.manifest");
  EXPECT_EQ(ErrorOf([] {
              ManifestNameOf(TGXGameVersion{100, 102, TGXGameBranch::gbStable});
            }),
            "A manifest describes a full build, not \"r100-r102\"");
  // A version without values prints as "Unknown". It is refused like a patch, so no manifest gets
  // a name without a build number.
  EXPECT_EQ(ErrorOf([] { ManifestNameOf(TGXGameVersion{}); }),
            "A manifest describes a full build, not \"Unknown\"");
}

// What ManifestOfFolder must not list, each with the reason it gives.
TEST(Manifest, OfAFolderRefusesWhatNoBuildMayHold) {
  struct TCase {
    const char* Name;
    // Adds the one forbidden item to a tree that is otherwise acceptable, so the error can come
    // from nothing else.
    std::function<void(const fs::path&)> Make;
    // A placeholder is needed because the scratch folder's path is known only once the case runs.
    std::string Error;  // "<folder>" stands for the folder's path
    // Why Windows cannot hold what the case makes, or nullptr.
    const char* NotOnWindows = nullptr;
  };
  // "loop" links to "data" beside it, so following the link would list b.dat a second time under
  // another path. The case of equal names puts B.dat next to the b.dat that the common tree
  // already holds.
  const TCase cases[] = {
      {"a link to a file",
       [](const fs::path& aFolder) { fs::create_symlink(aFolder / "a.txt", aFolder / "data" / "link"); },
       "\"<folder>/data/link\" is a symbolic link; a build may hold only files and folders",
       "wine cannot make symbolic links"},
      {"a link to a folder",
       [](const fs::path& aFolder) { fs::create_directory_symlink(aFolder / "data", aFolder / "loop"); },
       "\"<folder>/loop\" is a symbolic link; a build may hold only files and folders",
       "wine cannot make symbolic links"},
      {"a pipe",
       [](const fs::path& aFolder) {
#ifdef _WIN32
         (void)aFolder;
#else
         // A failed ASSERT leaves only this lambda, not the test. The case would go on and fail
         // again at the message comparison, since no pipe was made.
         ASSERT_EQ(::mkfifo((aFolder / "data" / "pipe").c_str(), 0600), 0);
#endif
       },
       "\"<folder>/data/pipe\" is neither a file nor a folder; a build may hold only files and folders",
       "no pipe has a name in a folder"},
      {"a backslash in a name", [](const fs::path& aFolder) { test::WriteFile(aFolder / "a\\b", "x"); },
       "\"<folder>/a\\b\" holds a backslash in its name, which a manifest cannot list",
       "a backslash separates folders"},
      {"names equal ignoring case",
       [](const fs::path& aFolder) { test::WriteFile(aFolder / "data" / "B.dat", "x"); },
       "The folder \"<folder>\" cannot be described by a manifest: \"data\\B.dat\" and \"data\\b.dat\" "
       "differ only "
       "in letter case",
       "the file system ignores letter case"},
      {"a name that is not UTF-8",
       [](const fs::path& aFolder) { test::WriteFile(aFolder / "\xff.dat", "x"); },
       "The folder \"<folder>\" holds \"\\xff.dat\", which a manifest cannot list: it is not UTF-8",
       "names are UTF-16"},
  };
  // Collects the cases left out on Windows, so the skip message at the end can name them with
  // their reasons.
  std::string notMade;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
#ifdef _WIN32
    if (c.NotOnWindows != nullptr) {
      notMade += std::string(notMade.empty() ? "" : "; ") + c.Name + " (" + c.NotOnWindows + ")";
      continue;
    }
#endif
    // A new folder for each case keeps the forbidden item of one from setting off the error of the
    // next.
    const test::TScratchFolder folder;
    test::MakeTree(folder.Path(), {{"a.txt", "a"}, {"data/b.dat", "b"}});
    c.Make(folder.Path());
    std::string expected = c.Error;
    // 8 is the length of "<folder>", and the first occurrence is replaced. Every Error must
    // contain the placeholder: without it find returns npos and replace throws std::out_of_range.
    expected.replace(expected.find("<folder>"), 8, platform::PathText(folder.Path()));
    EXPECT_EQ(ErrorOf([&] { ManifestOfFolder(folder.Path(), kBuild); }), expected);
  }
  const test::TScratchFolder folder;
  // The folder is empty, so the refusal can come only from the version.
  EXPECT_EQ(ErrorOf([&] {
              ManifestOfFolder(folder.Path(), TGXGameVersion{100, 102, TGXGameBranch::gbStable});
            }),
            "A manifest describes a full build, not \"r100-r102\"");
  // The skip comes last so that the cases which could be made have been checked by then. Elsewhere
  // than on Windows the text stays empty and the test ends normally.
  if (!notMade.empty()) GTEST_SKIP() << "Windows cannot hold what these cases make: " << notMade;
}

// A build archive, packed by the real 7-Zip program, gives the manifest of the tree it was packed from,
// with its top folder stripped as an install strips it.
TEST(Manifest, OfABuildArchiveEqualsTheManifestOfItsTree) {
  if (test::SevenZipMissing()) GTEST_SKIP() << test::kNoSevenZip;
  const test::TScratchFolder folder;
  const fs::path tree = folder / "tree";
  test::MakeTree(tree / "Veldmark Alpha r102", kTree);
  const TGXManifest expected = ManifestOfFolder(tree / "Veldmark Alpha r102", kBuild);
  // Name is also the archive's file name. PackedFrom and Item decide the layout: packing "Veldmark
  // Alpha r102" from its parent puts a top folder into the archive, packing "*" from inside it
  // leaves the files at the top. Both layouts must give the same manifest.
  struct TCase {
    const char* Name;
    std::vector<std::string> Switches;
    fs::path PackedFrom;
    std::string Item;
  };
  const TCase cases[] = {
      {"Veldmark Alpha r102.7z", {}, tree, "Veldmark Alpha r102"},
      {"Veldmark Alpha r102.zip", {"-tzip"}, tree, "Veldmark Alpha r102"},
      {"at the top.7z", {}, tree / "Veldmark Alpha r102", "*"},
      {"at the top.zip", {"-tzip"}, tree / "Veldmark Alpha r102", "*"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // "a" adds to an archive, while -bso0 and -bsp0 turn off 7-Zip's normal and progress output.
    // Error output stays on and is shown if packing fails.
    std::vector<std::string> arguments = {FindSevenZip(), "a", "-bso0", "-bsp0"};
    arguments.insert(arguments.end(), c.Switches.begin(), c.Switches.end());
    arguments.push_back(platform::PathText(folder / c.Name));
    arguments.push_back(c.Item);
    const test::TProcessResult packed = test::RunProcess(arguments, {c.PackedFrom, {}}, 120s);
    ASSERT_EQ(packed.ExitCode, 0) << packed.Err;
    const TGXManifest manifest = ManifestOfBuildArchive(folder / c.Name, kBuild);
    EXPECT_EQ(manifest.Version, kBuild);
    // Compares order, paths, sizes and hashes, so the order of items inside the archive must not
    // show in the manifest.
    EXPECT_EQ(manifest.Files, expected.Files);
  }

  // What an install refuses, a manifest refuses too; what is no archive says so.
  test::WriteFile(tree / "bad" / ".veldmark" / "files", "x");
  // A second item at the top leaves no single top folder to strip, so ".veldmark" stays in the
  // path and is recognised.
  test::WriteFile(tree / "bad" / "game", "x");
  const test::TProcessResult packed =
      test::RunProcess({FindSevenZip(), "a", "-tzip", "-bso0", "-bsp0",
                        platform::PathText(folder / "bad.zip"), ".veldmark", "game"},
                       {tree / "bad", {}}, 120s);
  ASSERT_EQ(packed.ExitCode, 0) << packed.Err;
  EXPECT_EQ(ErrorOf([&] { ManifestOfBuildArchive(folder / "bad.zip", kBuild); }),
            "The build \"bad.zip\" holds \".veldmark\\files\", which a manifest cannot list: it lies in the "
            "launcher's own folder");
  test::WriteFile(folder / "text.7z", "not an archive at all");
  const std::string notAnArchive = ErrorOf([&] { ManifestOfBuildArchive(folder / "text.7z", kBuild); });
  // Only the start of the message is fixed, so text may follow it without breaking the test.
  EXPECT_TRUE(notAnArchive.starts_with("The build \"text.7z\" cannot be read: it is not a 7z or zip archive"))
      << notAnArchive;
}

// An installation of the build in kTree, and what a player's machine does to one.
class VerifyTest : public ::testing::Test {
 protected:
  VerifyTest() {
    test::MakeTree(Build(), {
                                {"Veldmark", test::Pattern(2 * 1024 * 1024 + 5, 9), fs::perms(0755)},
                                {"data/a.dat", "alpha"},
                                {"data/b.dat", "bravo"},
                                {"data/c.dat", "charlie"},
                                {"data/d.dat", "delta"},
                                {"data/empty", ""},
                                {"link/e.dat", "echo"},
                                {"ok.txt", "fine"},
                                {"version", "r102\r\n"},
                            });
    fManifest = ManifestOfFolder(Build(), kBuild);
    fs::copy(Build(), Game(), fs::copy_options::recursive);
  }

  fs::path Build() const { return fFolder / "build"; }
  fs::path Game() const { return fFolder / "game"; }

  test::TScratchFolder fFolder;
  TGXManifest fManifest;
};

// A damaged file reduced to what the tests compare, with the path in place of the whole manifest
// entry. Equality and stream output let GoogleTest compare vectors of these and print them
// readably when they differ.
struct TDamage {
  std::string Path;
  TGXFileDamage Damage;
  std::int64_t InstalledSize;
  bool operator==(const TDamage&) const = default;
  friend std::ostream& operator<<(std::ostream& aOut, const TDamage& aDamage) {
    // The enumeration has no stream output of its own here, so its number is printed.
    return aOut << aDamage.Path << " " << static_cast<int>(aDamage.Damage) << " " << aDamage.InstalledSize;
  }
};

// Keeps the report's order. Comparing the result therefore also requires the same order from every
// thread count.
std::vector<TDamage> DamagesOf(const TGXVerifyReport& aReport) {
  std::vector<TDamage> damages;
  for (const TGXDamagedFile& file : aReport.Damaged) {
    damages.push_back({file.File.Path, file.Damage, file.InstalledSize});
  }
  return damages;
}

TEST_F(VerifyTest, FindsEveryDamagedFileWithoutFollowingLinks) {
  // The same size with one byte changed, in the middle of the second block.
  std::string game = test::ReadFile(Game() / "Veldmark");
  // Flipping one bit changes the byte whatever it was, where writing a fixed value might happen to
  // match. The size stays equal, so only the hash can reveal the change.
  game[1024 * 1024 + 100] ^= 1;
  test::WriteFile(Game() / "Veldmark", game);
  test::WriteFile(Game() / "data" / "a.dat", "alp");
  fs::remove(Game() / "data" / "b.dat");
  fs::remove(Game() / "data" / "c.dat");
  // A folder that bears the file's name counts as a missing file, just like nothing at all.
  fs::create_directory(Game() / "data" / "c.dat");
  // Links to identical files and folders elsewhere are not the files themselves. Where no link can be made
  // (wine), the files are simply missing, which the check reports the same way.
  fs::remove(Game() / "data" / "d.dat");
  fs::remove_all(Game() / "link");
  std::error_code linkError;
  fs::create_symlink(Build() / "data" / "d.dat", Game() / "data" / "d.dat", linkError);
  // The second link is tried only if the first succeeded, so linkError stands for both afterwards
  // and an early failure is not overwritten.
  if (!linkError) fs::create_directory_symlink(Build() / "link", Game() / "link", linkError);
#ifndef _WIN32
  ASSERT_FALSE(linkError) << linkError.message();
#endif
  // The player's own files are none of the check's business.
  test::WriteFile(Game() / "saves" / "slot1", "saved game");
  test::WriteFile(Game() / "data" / "extra.dat", "mod");
  test::WriteFile(Game() / ".veldmark" / "files", "record");

  // The entries follow the manifest's byte order, "V" before "d" before "l". The installed size is
  // given for a wrong size only and is 0 otherwise, even for the damaged program file.
  const std::vector<TDamage> expected = {
      {"Veldmark", TGXFileDamage::fdDamaged, 0},    {"data\\a.dat", TGXFileDamage::fdWrongSize, 3},
      {"data\\b.dat", TGXFileDamage::fdMissing, 0}, {"data\\c.dat", TGXFileDamage::fdMissing, 0},
      {"data\\d.dat", TGXFileDamage::fdMissing, 0}, {"link\\e.dat", TGXFileDamage::fdMissing, 0},
  };
  // Progress and BytesChecked count differently. The total is 2097193 bytes, while 2097167 are
  // read. The 26 bytes between them belong to the five files that are missing or of the wrong
  // size: 5 + 5 + 7 + 5 + 4.
  const std::int64_t total = fManifest.TotalSize();
  // Only the files of the right size are read: the game, the empty file, ok.txt and version.
  const std::int64_t read = (2 * 1024 * 1024 + 5) + 0 + 4 + 6;
  // The outcome must not depend on the number of threads. 64 is more than the nine files listed,
  // so some threads may find no work.
  for (const unsigned threads : {1u, 2u, 4u, 0u, 64u}) {
    SCOPED_TRACE(threads);
    // Filled without a lock, which is sound only while progress arrives on the calling thread. The
    // flag below records a call from any other.
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    bool elsewhere = false;
    const std::thread::id caller = std::this_thread::get_id();
    const TGXVerifyReport report = VerifyInstallation(
        Game(), fManifest,
        [&](std::int64_t aDone, std::int64_t aTotal) {
          elsewhere = elsewhere || std::this_thread::get_id() != caller;
          calls.emplace_back(aDone, aTotal);
        },
        {}, threads);
    EXPECT_EQ(DamagesOf(report), expected);
    EXPECT_EQ(report.FilesChecked, static_cast<std::int64_t>(fManifest.Files.size()));
    EXPECT_EQ(report.BytesChecked, read);
    EXPECT_FALSE(elsewhere) << "progress must be reported on the calling thread";
    ASSERT_FALSE(calls.empty());
    // Progress must end at the full total although some files were not read; otherwise a progress
    // bar would stop short on a damaged installation.
    EXPECT_EQ(calls.back(), std::make_pair(total, total));
    // Equal neighbours are allowed, steps backwards are not, even with several threads adding to
    // the count.
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_LE(calls[i - 1].first, calls[i].first);
  }
  // Nothing of the installation was changed by looking at it.
  EXPECT_EQ(fs::is_symlink(Game() / "data" / "d.dat"), !linkError);
  EXPECT_EQ(test::ReadFile(Game() / "data" / "a.dat"), "alp");

  // Whole again: nothing to report.
  fs::remove_all(Game());
  fs::copy(Build(), Game(), fs::copy_options::recursive);
  // An empty progress callback is accepted. Every file now has its right size, so the bytes read
  // equal the manifest's total.
  const TGXVerifyReport clean = VerifyInstallation(Game(), fManifest, {});
  EXPECT_TRUE(clean.Damaged.empty());
  EXPECT_EQ(clean.BytesChecked, total);
#ifdef _WIN32
  if (linkError) GTEST_SKIP() << "wine cannot make symbolic links: the links were left out";
#endif
}

TEST_F(VerifyTest, AStopEndsTheCheckBetweenBlocks) {
  std::stop_source stopped;
  // The stop is requested before the call, so even this small and undamaged installation must end
  // in the cancellation error instead of a report.
  stopped.request_stop();
  EXPECT_EQ(ErrorOf([&] { VerifyInstallation(Game(), fManifest, {}, stopped.get_token()); }),
            "The check was cancelled");

  // A file far larger than can be read before the first progress report (a sparse one, so it costs no
  // disk): the stop asked for there ends the check long before the file is read through.
  const std::int64_t huge = std::int64_t{8} << 30;
  test::WriteFile(Game() / "huge.bin", "");
  fs::resize_file(Game() / "huge.bin", static_cast<std::uintmax_t>(huge));
  TGXManifest manifest = fManifest;
  // The entry goes after "version", out of byte order, and the check must still run until it is
  // cancelled. Its hash is left at the default, as the file is not meant to be read to its end.
  manifest.Files.push_back({"huge.bin", huge, {}});
  std::stop_source stop;
  // -1 is no possible count of bytes done, so it would show that the callback did not run.
  std::int64_t lastDone = -1;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorOf([&] {
              VerifyInstallation(
                  Game(), manifest,
                  [&](std::int64_t aDone, std::int64_t) {
                    lastDone = aDone;
                    // The request comes from inside the callback, on the thread that waits for the
                    // result. Further calls may repeat it, as a second request has no effect.
                    stop.request_stop();
                  },
                  stop.get_token(), 2);
            }),
            "The check was cancelled");
  EXPECT_GE(lastDone, 0) << "the check reports progress while it runs";
  EXPECT_LT(lastDone, huge);
  // Reading 8 GiB in this time would take more than 4 GiB per second, so a check that ignored the
  // stop should exceed the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(VerifyTest, RefusesAManifestWhosePathsLeadOutside) {
  TGXManifest manifest = fManifest;
  // From the game folder this path leads to a real file with exactly this size and hash, so only
  // the path rule can refuse it. At the front it also keeps the byte order, "." (0x2e) being below
  // "V" (0x56). The error names no line, since the manifest was never text.
  manifest.Files.insert(manifest.Files.begin(), FileOf("..\\build\\ok.txt", "fine"));
  EXPECT_EQ(
      ErrorOf([&] { VerifyInstallation(Game(), manifest, {}); }),
      "The manifest is damaged: the path \"..\\build\\ok.txt\" is unsafe: it holds a \".\" or \"..\" part");
}

// Only a wrong size shows numbers: the installed size, 3, from the damage record and the expected
// one, 5, from the manifest entry. The other two texts leave the installed size out.
TEST(Manifest, NamesEachDamageForThePlayer) {
  const TGXManifestFile file = FileOf("data\\a.dat", "alpha");
  EXPECT_EQ(DamageText({file, TGXFileDamage::fdMissing, 0}), "Missing: data\\a.dat");
  EXPECT_EQ(DamageText({file, TGXFileDamage::fdDamaged, 0}), "Damaged: data\\a.dat");
  EXPECT_EQ(DamageText({file, TGXFileDamage::fdWrongSize, 3}), "Wrong size: data\\a.dat (3 bytes, not 5)");
}

}  // namespace
}  // namespace gx

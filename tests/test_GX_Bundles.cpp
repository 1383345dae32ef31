#include "GX_Bundles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "GX_Error.h"
#include "TestSupport.h"

namespace gx {
namespace {

using test::TScratchFolder;
using test::WriteFile;

// The bundles of a test are written by the version part of their name: "r100-r150" is the archive
// "Veldmark Alpha r100-r150.zip". A size other than the default follows a colon: "r100-r150:500".
std::string ArchiveName(const std::string& aVersion) {
  return "Veldmark Alpha " + aVersion.substr(0, aVersion.find(':')) + ".zip";
}

std::string FileList(const std::vector<std::string>& aVersions, std::int64_t aSize = 1000) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& item : aVersions) {
    const auto colon = item.find(':');
    const std::string version = item.substr(0, colon);
    const std::int64_t size = colon == std::string::npos ? aSize : std::stoll(item.substr(colon + 1));
    list.push_back(
        {{"name", ArchiveName(version)}, {"size", size}, {"url", "https://example.test/" + version}});
  }
  return list.dump();
}

std::string RaisedBy(const std::function<void()>& aCall) {
  try {
    aCall();
  } catch (const TGXError& error) {
    return error.what();
  }
  return "(nothing raised)";
}

TEST(Bundle, ReadsItsVersionFromTheNameWithoutTheLastExtension) {
  struct TCase {
    const char* fName;
    TGXGameVersion fVersion;
  };
  const TCase cases[] = {
      {"Veldmark Alpha r100.zip", {0, 100, TGXGameBranch::gbStable}},
      {"Veldmark Alpha r100-r200.zip", {100, 200, TGXGameBranch::gbStable}},
      {"Veldmark Alpha wip r300.zip", {0, 300, TGXGameBranch::gbUnstable}},
      {"Veldmark Alpha WiP r12345-r12400.zip", {12345, 12400, TGXGameBranch::gbUnstable}},
      {"readme.txt", {0, 0, TGXGameBranch::gbUnknown}},
      // The extension goes before reading, so its own r-number does not count ...
      {"Veldmark Alpha r100.r7", {0, 100, TGXGameBranch::gbStable}},
      // ... but only the last one goes.
      {"Veldmark Alpha r100.tar.zip", {0, 100, TGXGameBranch::gbStable}},
      {"Veldmark Alpha r100.wip", {0, 100, TGXGameBranch::gbStable}},
      {"Veldmark Alpha r100", {0, 100, TGXGameBranch::gbStable}},
      // Folders in a name say nothing about the build; a dot in them is no extension.
      {"builds/r2026/Veldmark Alpha r2.zip", {0, 2, TGXGameBranch::gbStable}},
      {"wip\\Veldmark Alpha r2-r3.zip", {2, 3, TGXGameBranch::gbStable}},
      {"r1.d/Veldmark Alpha r5", {0, 5, TGXGameBranch::gbStable}},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.fName);
    const TGXBundle bundle = TGXBundle::CreateFromJson({{"name", item.fName}, {"size", 1}});
    EXPECT_EQ(bundle.Version, item.fVersion);
    EXPECT_EQ(bundle.Name, item.fName);
  }
}

TEST(Bundle, CreateFromJsonRaisesWhyAnEntryMakesNoBundle) {
  EXPECT_EQ(RaisedBy([] {
              TGXBundle::CreateFromJson({{"name", "a.zip"}});
            }),
            "The server lists \"a.zip\" with an invalid size (missing)");
  EXPECT_EQ(RaisedBy([] {
              TGXBundle::CreateFromJson({{"size", 1}, {"url", 2}});
            }),
            "The server lists an entry with a \"url\" that is not a text (2)");
  EXPECT_EQ(TGXBundle::CreateFromJson({{"size", 3}, {"url", "u"}}).Url2, "u");
}

TEST(Bundles, LoadsTheFileListInOrder) {
  TGXBundles bundles;
  bundles.LoadFromJsonString(
      R"([{"name": "Veldmark Alpha r100-r200.zip", "size": 845000, "url": "https://h.test/a.zip", "md5": "x"},
          {"name": "Veldmark Alpha r200.zip", "size": 2147483647, "url": "https://h.test/b.zip"},
          {"name": "Veldmark Alpha r300.zip", "size": 2147483648, "url": "https://h.test/c.zip"},
          {"name": "Veldmark Alpha r400.zip", "size": 9223372036854775807, "url": "https://h.test/d.zip"}])");
  ASSERT_EQ(bundles.Count(), 4);
  const TGXBundle& first = bundles.GetItem(0);
  EXPECT_EQ(first.Location, TGXBundleLocation::blServer);
  EXPECT_EQ(first.Name, "Veldmark Alpha r100-r200.zip");
  EXPECT_EQ(first.Size, 845000);
  EXPECT_EQ(first.Url2, "https://h.test/a.zip");
  EXPECT_EQ(first.Version, (TGXGameVersion{100, 200, TGXGameBranch::gbStable}));
  // Sizes are 64-bit: archives of 2 GiB and more are listed with their true size.
  EXPECT_EQ(bundles.GetItem(1).Size, 2147483647);
  EXPECT_EQ(bundles.GetItem(2).Size, 2147483648);
  EXPECT_EQ(bundles.GetItem(3).Size, std::numeric_limits<std::int64_t>::max());

  // A new list replaces the old one whole.
  bundles.LoadFromJsonString("[]");
  EXPECT_EQ(bundles.Count(), 0);
  for (const auto branch : {TGXGameBranch::gbUnknown, TGXGameBranch::gbStable, TGXGameBranch::gbUnstable}) {
    EXPECT_EQ(bundles.FindLatestVersion(branch), nullptr);
  }
}

// One entry between two good ones: it is either read with the size given, or left out with the log line
// given while the rest of the list stands.
struct TEntryCase {
  std::string fEntry;
  std::int64_t fSize;    // when read
  std::string fSkipped;  // the log line when left out, else empty
  std::string fName = "Veldmark Alpha r2.zip";
  std::string fUrl = "https://h.test/2.zip";
};

void CheckEntry(const TEntryCase& aCase) {
  SCOPED_TRACE(aCase.fEntry);
  TGXBundles bundles;
  const std::vector<std::string> skipped = bundles.LoadFromJsonString(
      R"([{"name": "Veldmark Alpha r1.zip", "size": 1, "url": "u1"},)" + aCase.fEntry +
      R"(, {"name": "Veldmark Alpha r3.zip", "size": 3, "url": "u3"}])");
  ASSERT_GE(bundles.Count(), 2);
  EXPECT_EQ(bundles.GetItem(0).Name, "Veldmark Alpha r1.zip");
  EXPECT_EQ(bundles.GetItem(bundles.Count() - 1).Name, "Veldmark Alpha r3.zip");
  if (!aCase.fSkipped.empty()) {
    EXPECT_EQ(skipped, std::vector<std::string>{aCase.fSkipped});
    EXPECT_EQ(bundles.Count(), 2);
    return;
  }
  EXPECT_EQ(skipped, std::vector<std::string>{});
  ASSERT_EQ(bundles.Count(), 3);
  EXPECT_EQ(bundles.GetItem(1).Size, aCase.fSize);
  EXPECT_EQ(bundles.GetItem(1).Name, aCase.fName);
  EXPECT_EQ(bundles.GetItem(1).Url2, aCase.fUrl);
}

std::string Entry(const std::string& aSize) {
  return R"({"name": "Veldmark Alpha r2.zip", "url": "https://h.test/2.zip")" +
         (aSize.empty() ? std::string() : ", \"size\": " + aSize) + "}";
}

std::string LeftOut(const std::string& aWhat) {
  return "The server lists \"Veldmark Alpha r2.zip\" with an invalid size (" + aWhat + "); it is left out";
}

TEST(Bundles, ASizeIsAWholeNumberOfBytesFromOneOnElseTheEntryIsLeftOut) {
  const TEntryCase cases[] = {
      {Entry("5"), 5, ""},
      {Entry("2147483648"), 2147483648, ""},
      {Entry("9223372036854775807"), std::numeric_limits<std::int64_t>::max(), ""},
      // Writers that put whole numbers as floating point still name one.
      {Entry("1e3"), 1000, ""},
      {Entry("12.0"), 12, ""},
      {Entry("0"), 0, LeftOut("0")},
      {Entry("-1"), 0, LeftOut("-1")},
      {Entry("-2147483649"), 0, LeftOut("-2147483649")},
      {Entry("9223372036854775808"), 0, LeftOut("9223372036854775808")},
      {Entry("18446744073709551616"), 0, LeftOut("1.8446744073709552e+19")},
      {Entry("1e300"), 0, LeftOut("1e+300")},
      {Entry("12.9"), 0, LeftOut("12.9")},
      {Entry("-0.0"), 0, LeftOut("-0.0")},
      {Entry("\"12\""), 0, LeftOut("\"12\"")},
      {Entry("true"), 0, LeftOut("true")},
      {Entry("null"), 0, LeftOut("null")},
      {Entry(""), 0, LeftOut("missing")},
      // The last of a repeated key counts, as for any JSON object.
      {R"({"name": "Veldmark Alpha r2.zip", "url": "https://h.test/2.zip", "size": 0, "size": 7})", 7, ""},
  };
  for (const auto& item : cases) CheckEntry(item);
}

TEST(Bundles, NamesAndAddressesAreTextsAndLogLinesShowThemEscaped) {
  const TEntryCase cases[] = {
      // Missing or null texts read as empty; the entry still stands.
      {R"({"size": 2})", 2, "", "", ""},
      {R"({"name": null, "url": null, "size": 2})", 2, "", "", ""},
      // Without a name, the entry is named by its place in the list.
      {R"({"size": 0})", 0, "The server lists entry 1 with an invalid size (0); it is left out"},
      {R"({"name": 5, "size": 2})", 0,
       "The server lists entry 1 with a \"name\" that is not a text (5); it is left out"},
      {R"({"name": "Veldmark Alpha r2.zip", "url": false, "size": 2})", 0,
       "The server lists \"Veldmark Alpha r2.zip\" with a \"url\" that is not a text (false); it is left "
       "out"},
      // A name can neither forge a line of the log nor hide where it ends, nor make one endless.
      {R"({"name": "a\"b\nc\\d", "size": 0})", 0,
       R"(The server lists "a\"b\nc\\d" with an invalid size (0); it is left out)"},
      {R"({"name": ")" + std::string(300, 'n') + R"(", "size": 0})", 0,
       "The server lists \"" + std::string(200, 'n') + "\"... with an invalid size (0); it is left out"},
      {R"({"name": "Veldmark Alpha r2.zip", "size": ")" + std::string(100, 'x') + "\"}", 0,
       LeftOut("\"" + std::string(40, 'x') + "\"...")},
  };
  for (const auto& item : cases) CheckEntry(item);
}

TEST(Bundles, LogLinesAboutLeftOutEntriesStopAfterTwentyWithACount) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < 1000; ++i) list.push_back({{"name", Format("r%d.zip", i)}, {"size", -i}});
  list.push_back({{"name", ArchiveName("r5")}, {"size", 5}});
  TGXBundles bundles;
  const std::vector<std::string> lines = bundles.LoadFromJsonString(list.dump());
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines.front(), "The server lists \"r0.zip\" with an invalid size (0); it is left out");
  EXPECT_EQ(lines[19], "The server lists \"r19.zip\" with an invalid size (-19); it is left out");
  EXPECT_EQ(lines.back(), "980 more entries of the server's list are left out");
  ASSERT_EQ(bundles.Count(), 1);
  EXPECT_EQ(bundles.GetItem(0).Size, 5);
}

TEST(Bundles, RejectsTextsThatAreNoFileListInWords) {
  struct TCase {
    std::string fText;
    int fCountAfter;  // bundles before a faulty element stay
    std::string fError;
  };
  const std::string deep(1 << 20, '[');
  const TCase cases[] = {
      {"", 0, "The server's list of versions is empty"},
      {" \r\n\t", 0, "The server's list of versions is empty"},
      {"{}", 0, "The file list is not a JSON array"},
      {"\"text\"", 0, "The file list is not a JSON array"},
      {"5", 0, "The file list is not a JSON array"},
      {R"([{"size": 1},)", 0, "The server's list of versions is not valid JSON (at byte 14)"},
      // Nothing of a text that is not JSON counts, not even the entries before the fault.
      {R"([{"size": 1}] x)", 0, "The server's list of versions is not valid JSON (at byte 15)"},
      {"[{\"name\": \"\xff\", \"size\": 1}]", 0,
       "The server's list of versions is not valid JSON (at byte 12)"},
      {R"([{"size": 1e999}])", 0, "The server's list of versions is not valid JSON (at byte 15)"},
      {"[1]", 0, "Entry 0 of the file list is not a JSON object"},
      {R"([{"size": 1}, [], {}])", 1, "Entry 1 of the file list is not a JSON object"},
      {R"([{"size": 1}, "r2.zip"])", 1, "Entry 1 of the file list is not a JSON object"},
      {R"([{"size": [1]}])", 0,
       "Entry 0 of the file list holds a nested JSON array; a file list is a flat array of objects"},
      // Nesting is refused at its first bracket, however deep it goes.
      {deep, 0, "Entry 0 of the file list is not a JSON object"},
      {R"([{"size": 1}, {"x": )" + deep, 1,
       "Entry 1 of the file list holds a nested JSON array; a file list is a flat array of objects"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.fText.substr(0, 40));
    TGXBundles bundles;
    bundles.LoadFromJsonString(FileList({"r1", "r2"}));
    EXPECT_EQ(RaisedBy([&] { bundles.LoadFromJsonString(item.fText); }), item.fError);
    EXPECT_EQ(bundles.Count(), item.fCountAfter);
  }
}

TEST(Bundles, GetItemOutsideTheListRaises) {
  TGXBundles bundles;
  bundles.LoadFromJsonString(FileList({"r1", "r2"}));
  for (const int index : {-1, 2, 1000}) {
    EXPECT_EQ(RaisedBy([&] { bundles.GetItem(index); }), "Argument out of range");
  }
  EXPECT_EQ(bundles.GetItem(1).Name, ArchiveName("r2"));
}

TEST(Bundles, FindLatestVersionTakesTheFirstToReachTheHighestBuild) {
  struct TCase {
    std::vector<std::string> fList;
    TGXGameBranch fBranch;
    std::optional<std::string> fLatest;
  };
  const TCase cases[] = {
      {{"r100", "r100-r200", "r200"}, TGXGameBranch::gbStable, "r100-r200"},
      {{"wip r300", "r200"}, TGXGameBranch::gbStable, "r200"},
      {{"wip r300", "r200"}, TGXGameBranch::gbUnstable, "wip r300"},
      {{"r300", "r200"}, TGXGameBranch::gbStable, "r300"},
      {{"r200", "r100-r200"}, TGXGameBranch::gbStable, "r200"},
      {{"r200", "r300", "r150-r300"}, TGXGameBranch::gbStable, "r300"},
      {{"r200", "r300"}, TGXGameBranch::gbUnstable, std::nullopt},
      {{"r200"}, TGXGameBranch::gbUnknown, std::nullopt},
  };
  for (const auto& item : cases) {
    TGXBundles bundles;
    bundles.LoadFromJsonString(FileList(item.fList));
    const TGXBundle* latest = bundles.FindLatestVersion(item.fBranch);
    if (!item.fLatest) {
      EXPECT_EQ(latest, nullptr);
      continue;
    }
    ASSERT_NE(latest, nullptr);
    EXPECT_EQ(latest->Name, ArchiveName(*item.fLatest));
  }
}

TEST(Bundles, AnUnreadableNameIsFoundOnlyForTheUnknownBranch) {
  TGXBundles bundles;
  bundles.LoadFromJsonString(
      R"([{"name": "readme.txt", "size": 1}, {"name": "Veldmark Alpha r5.zip", "size": 1}])");
  EXPECT_EQ(bundles.GetItem(0).Version.Branch, TGXGameBranch::gbUnknown);
  ASSERT_NE(bundles.FindLatestVersion(TGXGameBranch::gbUnknown), nullptr);
  EXPECT_EQ(bundles.FindLatestVersion(TGXGameBranch::gbUnknown)->Name, "readme.txt");
  EXPECT_EQ(bundles.FindLatestVersion(TGXGameBranch::gbStable)->Name, "Veldmark Alpha r5.zip");
}

TEST(Bundles, AppendFromLocalAddsZipArchivesInNameOrderAfterTheList) {
  TScratchFolder folder;
  WriteFile(folder / "b.zip", "12345");
  WriteFile(folder / "A.ZIP", "1");
  WriteFile(folder / "Veldmark Alpha wip r100-r200.Zip", "123");
  WriteFile(folder / "c.zip.bak", "no");
  WriteFile(folder / "notes.txt", "no");
  WriteFile(folder / "sub" / "d.zip", "not direct");
  std::filesystem::create_directories(folder / "folder.zip");

  TGXBundles bundles;
  bundles.LoadFromJsonString(FileList({"r300"}));
  bundles.AppendFromLocal(folder.WithSeparator());

  ASSERT_EQ(bundles.Count(), 4);
  EXPECT_EQ(bundles.GetItem(0).Location, TGXBundleLocation::blServer);
  const std::vector<std::pair<std::string, std::int32_t>> expected = {
      {"A.ZIP", 1}, {"Veldmark Alpha wip r100-r200.Zip", 3}, {"b.zip", 5}};
  for (int index = 1; index < 4; ++index) {
    const TGXBundle& bundle = bundles.GetItem(index);
    const auto& [name, size] = expected[static_cast<std::size_t>(index - 1)];
    EXPECT_EQ(bundle.Location, TGXBundleLocation::blLocal);
    EXPECT_EQ(bundle.Name, name);
    EXPECT_EQ(bundle.Size, size);
    EXPECT_EQ(bundle.Url2, folder.WithSeparator() + name);
  }
  EXPECT_EQ(bundles.GetItem(2).Version, (TGXGameVersion{100, 200, TGXGameBranch::gbUnstable}));
}

TEST(Bundles, AppendFromLocalRaisesForAMissingFolderAndReadsArchivesOfTwoGibibytesAndMore) {
  TScratchFolder folder;
  TGXBundles bundles;
  bundles.LoadFromJsonString(FileList({"r300"}));
  EXPECT_NE(RaisedBy([&] { bundles.AppendFromLocal(folder / "missing/"); }).find("missing"),
            std::string::npos);
  EXPECT_EQ(bundles.Count(), 1);

  WriteFile(folder / "a.zip", "1");
  WriteFile(folder / "z.zip", "");
  std::filesystem::resize_file(folder / "z.zip", 5368709121ULL);  // sparse: costs no disk space
  bundles.AppendFromLocal(folder.WithSeparator());
  ASSERT_EQ(bundles.Count(), 3);
  EXPECT_EQ(bundles.GetItem(1).Name, "a.zip");
  EXPECT_EQ(bundles.GetItem(2).Size, 5368709121);
}

TEST(Bundles, AppendFromLocalReadsVersionsFromTheFileNameNotItsFolder) {
  TScratchFolder folder;
  const std::filesystem::path games = folder / "wip r2026";
  WriteFile(games / "Veldmark Alpha r2.zip", "1");
  TGXBundles bundles;
  bundles.AppendFromLocal(games.string() + "/");
  ASSERT_EQ(bundles.Count(), 1);
  EXPECT_EQ(bundles.GetItem(0).Version, (TGXGameVersion{0, 2, TGXGameBranch::gbStable}));
}

// ---- the patch chain ----

struct TChainCase {
  const char* fInstalled;                         // "unknown" for a game without a readable version
  std::optional<std::vector<std::string>> fList;  // nullopt: no list (the request failed)
  TGXPatchChainType fType;
  std::vector<std::string> fChain;
};

std::vector<std::string> ChainNames(const TGXPatchChain& aChain) {
  std::vector<std::string> names;
  for (int index = 0; index < aChain.Count(); ++index) names.push_back(aChain.GetItem(index).Name);
  return names;
}

void CheckChain(const TChainCase& aCase) {
  std::string trace = std::string(aCase.fInstalled) + " |";
  if (aCase.fList) {
    for (const auto& item : *aCase.fList) trace += " " + item + ",";
  } else {
    trace += " no list";
  }
  SCOPED_TRACE(trace);
  const TGXGameVersion installed = std::string(aCase.fInstalled) == "unknown"
                                       ? TGXGameVersion{}
                                       : TGXGameVersion::NewFromString(aCase.fInstalled);
  TGXBundles bundles;
  if (aCase.fList) bundles.LoadFromJsonString(FileList(*aCase.fList));
  TGXPatchChain chain;
  chain.TryToAssemble(installed.Branch, installed.VersionTo, aCase.fList ? &bundles : nullptr);
  EXPECT_EQ(chain.ChainType(), aCase.fType);
  std::vector<std::string> expected;
  for (const auto& item : aCase.fChain) expected.push_back(ArchiveName(item));
  EXPECT_EQ(ChainNames(chain), expected);

  // A chain of patches does not depend on the order of the list (the newest bundle that stands in for a
  // full download does: the first to reach the build).
  if (aCase.fType == TGXPatchChainType::pcCanPatch) {
    bundles.LoadFromJsonString(FileList({aCase.fList->rbegin(), aCase.fList->rend()}));
    chain.TryToAssemble(installed.Branch, installed.VersionTo, &bundles);
    EXPECT_EQ(chain.ChainType(), aCase.fType) << "with the list reversed";
    EXPECT_EQ(ChainNames(chain), expected) << "with the list reversed";
  }
}

using enum TGXPatchChainType;
using TList = std::vector<std::string>;

TEST(PatchChain, ClassifiesEveryKnownSituation) {
  const TChainCase cases[] = {
      {"r100", TList{"r100-r150", "r150-r200", "r200"}, pcCanPatch, {"r100-r150", "r150-r200"}},
      {"r100", TList{"r100-r150", "r200"}, pcNeedFullVersion, {"r200"}},
      // The first patch from 100 leads nowhere; the second leads to the newest build.
      {"r100", TList{"r100-r150", "r100-r200", "r200"}, pcCanPatch, {"r100-r200"}},
      // Links of another branch count when the game's own branch has none.
      {"r100", TList{"wip r100-r200", "r200"}, pcCanPatch, {"wip r100-r200"}},
      // A patch on from the newest build does not hide it.
      {"r100", TList{"r100-r200", "wip r200-r300", "r200"}, pcCanPatch, {"r100-r200"}},
      {"r200", TList{"r100-r150", "r200"}, pcNoUpdateNeeded, {}},
      {"r250", TList{"r200"}, pcNoUpdateNeeded, {}},
      {"wip r100", TList{"r100-r200", "r200"}, pcUnknownVersion, {}},
      {"unknown", TList{"r100-r200", "r200"}, pcUnknownVersion, {}},
      {"unknown", std::nullopt, pcUnknownVersion, {}},
      {"r100", std::nullopt, pcServerError, {}},
      {"r100", TList{}, pcUnknownVersion, {}},
      {"wip r100",
       TList{"wip r100-r150", "r150-r200", "wip r200"},
       pcCanPatch,
       {"wip r100-r150", "r150-r200"}},
      // A build number 0 links first to a full build, then on from there.
      {"r0", TList{"r100", "r100-r200"}, pcCanPatch, {"r100", "r100-r200"}},
      // The newest bundle of the branch stands in for the full download, even when it is a patch.
      {"r50", TList{"r100-r200", "r200"}, pcNeedFullVersion, {"r100-r200"}},
  };
  for (const auto& item : cases) CheckChain(item);
}

TEST(PatchChain, TakesTheChainWithTheFewestBytesThenTheFewestPatches) {
  const TChainCase cases[] = {
      {"r100",
       TList{"r100-r200:500", "r100-r150:100", "r150-r200:100", "r200:9000"},
       pcCanPatch,
       {"r100-r150", "r150-r200"}},
      {"r100", TList{"r100-r150:300", "r150-r200:300", "r100-r200:500"}, pcCanPatch, {"r100-r200"}},
      // Equal bytes: the fewer patches.
      {"r100", TList{"r100-r150:250", "r150-r200:250", "r100-r200:500"}, pcCanPatch, {"r100-r200"}},
      // Equal bytes and patches: the same chain whatever the order (CheckChain reverses the list).
      {"r100",
       TList{"r100-r150:250", "r150-r200:250", "r100-r120:250", "r120-r200:250"},
       pcCanPatch,
       {"r100-r120", "r120-r200"}},
      // A detour back to an earlier build is taken when it is cheaper.
      {"r100", TList{"r100-r200:900", "r100-r50:10", "r50-r200:10"}, pcCanPatch, {"r100-r50", "r50-r200"}},
      // Sizes that would wrap past the largest 64-bit value make no chain cheap.
      {"r100",
       TList{"r100-r150:9000000000000000000", "r150-r200:9000000000000000000", "r100-r120:1", "r120-r180:1",
             "r180-r200:1"},
       pcCanPatch,
       {"r100-r120", "r120-r180", "r180-r200"}},
      // The game's own branch first, however much cheaper the other branch's patches are ...
      {"r100",
       TList{"wip r100-r200:1", "r100-r150:900", "r150-r200:900", "r200"},
       pcCanPatch,
       {"r100-r150", "r150-r200"}},
      // ... and as few of the other branch's as can be when its own cannot make a chain.
      {"wip r100",
       TList{"r100-r120:1", "r120-r150:1", "r100-r150:500", "wip r150-r200:1", "wip r200"},
       pcCanPatch,
       {"r100-r150", "wip r150-r200"}},
  };
  for (const auto& item : cases) CheckChain(item);
}

TEST(PatchChain, LoopsEndAndAreClassified) {
  const TChainCase cases[] = {
      {"r100", TList{"r100-r150", "r150-r100"}, pcCanPatch, {"r100-r150"}},
      {"r100", TList{"r100-r150", "r150-r100", "r200"}, pcNeedFullVersion, {"r200"}},
      {"r100", TList{"r100-r100", "r200"}, pcNeedFullVersion, {"r200"}},
      {"r100", TList{"r100-r200", "r200-r100", "r200"}, pcCanPatch, {"r100-r200"}},
      {"r100", TList{"r100-r200", "r200-r150", "r150-r200"}, pcCanPatch, {"r100-r200"}},
      // An unreadable name starts at 0 and ends at 0, and leads nowhere.
      {"r0", TList{"readme", "r100"}, pcCanPatch, {"r100"}},
      {"r0", TList{"readme", "r100-r200", "r200-r100"}, pcNeedFullVersion, {"r100-r200"}},
  };
  for (const auto& item : cases) CheckChain(item);
}

// Every shape of link a list can hold, many thousands of times over, with far more ways through than a
// walk could try: the search still ends, with the cheapest chain.
TEST(PatchChain, AHostileLargeListEndsWithTheCheapestChain) {
  constexpr int kBuilds = 4999;
  TList list;
  for (int build = 1; build <= kBuilds; ++build) {
    const std::string from = "r" + std::to_string(build);
    list.push_back(from + "-r" + std::to_string(build + 1) + ":10");
    list.push_back(from + "-r" + std::to_string(build + 2) + ":15");
    list.push_back("r" + std::to_string(build + 2) + "-" + from + ":1");
    list.push_back(from + "-" + from + ":1");
    list.push_back("wip " + from + "-r" + std::to_string(build + 2) + ":1");
  }
  TGXBundles bundles;
  bundles.LoadFromJsonString(FileList(list));
  TGXPatchChain chain;
  chain.TryToAssemble(TGXGameBranch::gbStable, 1, &bundles);

  // The newest stable build is 5001; the two-build steps are the cheapest way there, and the only one
  // at that price.
  ASSERT_EQ(chain.ChainType(), pcCanPatch);
  ASSERT_EQ(chain.Count(), (kBuilds + 1) / 2);
  for (int index = 0; index < chain.Count(); ++index) {
    EXPECT_EQ(chain.GetItem(index).Version,
              (TGXGameVersion{2 * index + 1, 2 * index + 3, TGXGameBranch::gbStable}));
  }
  EXPECT_EQ(chain.TotalSize(), 15 * (kBuilds + 1) / 2);
}

// Against every chain that small lists of random links allow: the chain found is one, and none is cheaper.
TEST(PatchChain, NoChainOfARandomListIsCheaper) {
  struct TCost {
    int fForeign = 0;
    std::int64_t fBytes = 0;
    int fPatches = 0;
    auto operator<=>(const TCost&) const = default;
  };
  std::mt19937 random(20260101);
  for (int round = 0; round < 400; ++round) {
    TList list;
    const int count = std::uniform_int_distribution<int>(1, 9)(random);
    for (int index = 0; index < count; ++index) {
      const int from = std::uniform_int_distribution<int>(100, 104)(random);
      const int to = std::uniform_int_distribution<int>(100, 105)(random);
      const bool wip = std::uniform_int_distribution<int>(0, 3)(random) == 0;
      const int size = std::uniform_int_distribution<int>(1, 4)(random) * 10;
      list.push_back(std::string(wip ? "wip " : "") + "r" + std::to_string(from) + "-r" + std::to_string(to) +
                     ":" + std::to_string(size));
    }
    list.push_back("r105");
    SCOPED_TRACE(::testing::PrintToString(list));
    TGXBundles bundles;
    bundles.LoadFromJsonString(FileList(list));

    auto costOf = [](const std::vector<const TGXBundle*>& aChain) {
      TCost cost;
      for (const TGXBundle* bundle : aChain) {
        cost.fForeign += bundle->Version.Branch != TGXGameBranch::gbStable;
        cost.fBytes += bundle->Size;
        ++cost.fPatches;
      }
      return cost;
    };
    // Every chain of distinct bundles from 100 to 105.
    std::optional<TCost> cheapest;
    std::vector<const TGXBundle*> path;
    std::vector<bool> used(static_cast<std::size_t>(bundles.Count()), false);
    std::function<void(std::int32_t)> walk = [&](std::int32_t aAt) {
      if (aAt == 105 && !path.empty() && (!cheapest || costOf(path) < *cheapest)) cheapest = costOf(path);
      for (int index = 0; index < bundles.Count(); ++index) {
        const TGXBundle& bundle = bundles.GetItem(index);
        if (used[static_cast<std::size_t>(index)] || bundle.Version.VersionFrom != aAt) continue;
        used[static_cast<std::size_t>(index)] = true;
        path.push_back(&bundle);
        walk(bundle.Version.VersionTo);
        path.pop_back();
        used[static_cast<std::size_t>(index)] = false;
      }
    };
    walk(100);

    TGXPatchChain chain;
    chain.TryToAssemble(TGXGameBranch::gbStable, 100, &bundles);
    if (!cheapest) {
      EXPECT_EQ(chain.ChainType(), pcNeedFullVersion);
      continue;
    }
    ASSERT_EQ(chain.ChainType(), pcCanPatch);
    std::vector<const TGXBundle*> found;
    std::int32_t at = 100;
    for (int index = 0; index < chain.Count(); ++index) {
      EXPECT_EQ(chain.GetItem(index).Version.VersionFrom, at);
      at = chain.GetItem(index).Version.VersionTo;
      found.push_back(&chain.GetItem(index));
    }
    EXPECT_EQ(at, 105);
    EXPECT_EQ(costOf(found), *cheapest);
  }
}

TEST(PatchChain, KnowsItsTotalSizeAndTheFullBuildOfTheNewestBuild) {
  struct TCase {
    const char* fInstalled;
    TList fList;
    std::int64_t fTotalSize;
    const char* fFullBuild;  // nullptr: none
  };
  const TCase cases[] = {
      {"r100", {"r100-r150:300", "r150-r200:400", "r200:5000"}, 700, "r200"},
      // The newest bundle is a patch that cannot be applied; the full build is another bundle.
      {"r50", {"r100-r200:300", "r200:5000"}, 300, "r200"},
      // Of two full builds the smaller, of two equal ones the same whatever the order.
      {"r100", {"r100-r200:300", "r200 b:5000", "r200:4000"}, 300, "r200"},
      {"r100", {"r100-r200:300", "r200 b:4000", "r200:4000"}, 300, "r200 b"},
      {"r100", {"r100-r200:300", "r200:4000", "r200 b:4000"}, 300, "r200 b"},
      // A full build of the other branch, or of an older build, is none of the newest build.
      {"r100", {"r100-r200:300", "wip r200:100", "r150:100"}, 300, nullptr},
      {"r200", {"r100-r200:300", "r200:5000"}, 0, nullptr},
      {"r100",
       {"r100-r150:9000000000000000000", "r150-r200:9000000000000000000"},
       std::numeric_limits<std::int64_t>::max(),
       nullptr},
  };
  for (const TCase& item : cases) {
    SCOPED_TRACE(::testing::PrintToString(item.fList));
    TGXBundles bundles;
    bundles.LoadFromJsonString(FileList(item.fList));
    const TGXGameVersion installed = TGXGameVersion::NewFromString(item.fInstalled);
    TGXPatchChain chain;
    chain.TryToAssemble(installed.Branch, installed.VersionTo, &bundles);
    EXPECT_EQ(chain.TotalSize(), item.fTotalSize);
    if (item.fFullBuild == nullptr) {
      EXPECT_EQ(chain.FullBuild(), nullptr);
    } else {
      ASSERT_NE(chain.FullBuild(), nullptr);
      EXPECT_EQ(chain.FullBuild()->Name, ArchiveName(item.fFullBuild));
    }
  }
}

TEST(PatchChain, StartsEmptyAndIsRebuiltByEveryAssembly) {
  TGXPatchChain chain;
  EXPECT_EQ(chain.ChainType(), pcNoUpdateNeeded);
  EXPECT_EQ(chain.Count(), 0);
  EXPECT_EQ(chain.GetChainAsString(), "");
  EXPECT_EQ(RaisedBy([&] { chain.GetItem(0); }), "Argument out of range");

  TGXBundles bundles;
  bundles.LoadFromJsonString(FileList({"r100-r150", "r150-r200", "r200"}));
  chain.TryToAssemble(TGXGameBranch::gbStable, 100, &bundles);
  EXPECT_EQ(chain.Count(), 2);
  chain.TryToAssemble(TGXGameBranch::gbStable, 100, nullptr);
  EXPECT_EQ(chain.ChainType(), pcServerError);
  EXPECT_EQ(chain.Count(), 0);
}

TEST(PatchChain, GetChainAsStringJoinsLinesWithCrLf) {
  TGXBundles bundles;
  bundles.LoadFromJsonString(R"([{"name": "Veldmark Alpha r100-r150.zip", "size": 845000},
                                 {"name": "Veldmark Alpha r150-r200.zip", "size": 1234567},
                                 {"name": "Veldmark Alpha r300.zip", "size": 52000000}])");
  TGXPatchChain chain;
  chain.TryToAssemble(TGXGameBranch::gbStable, 100, &bundles);
  EXPECT_EQ(chain.ChainType(), pcNeedFullVersion);
  EXPECT_EQ(chain.GetChainAsString(), "0 -> 300 (52mb)");

  bundles.LoadFromJsonString(R"([{"name": "Veldmark Alpha r100-r150.zip", "size": 845000},
                                 {"name": "Veldmark Alpha r150-r200.zip", "size": 1234567},
                                 {"name": "Veldmark Alpha r200-r250.zip", "size": 5368709120}])");
  chain.TryToAssemble(TGXGameBranch::gbStable, 100, &bundles);
  EXPECT_EQ(chain.ChainType(), pcCanPatch);
  EXPECT_EQ(chain.GetChainAsString(), "100 -> 150 (845kb)\r\n150 -> 200 (1mb)\r\n200 -> 250 (5gb)");
}

}  // namespace
}  // namespace gx

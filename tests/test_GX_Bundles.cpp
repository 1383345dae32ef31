#include "GX_Bundles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "GX_Error.h"
#include "TestSupport.h"

namespace gx {
namespace {

using test::TScratchFolder;
using test::WriteFile;

// The bundles of a test are written by the version part of their name: "r100-r150" is the archive
// "Veldmark Alpha r100-r150.zip".
std::string ArchiveName(const std::string& aVersion) {
  return "Veldmark Alpha " + aVersion + ".zip";
}

std::string FileList(const std::vector<std::string>& aVersions, std::int32_t aSize = 1000) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& version : aVersions) {
    list.push_back(
        {{"name", ArchiveName(version)}, {"size", aSize}, {"url", "https://example.test/" + version}});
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
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.fName);
    const TGXBundle bundle = TGXBundle::CreateFromJson({{"name", item.fName}});
    EXPECT_EQ(bundle.Version, item.fVersion);
    EXPECT_EQ(bundle.Name, item.fName);
  }
}

TEST(Bundles, LoadsTheFileListInOrder) {
  TGXBundles bundles;
  bundles.LoadFromJsonString(
      R"([{"name": "Veldmark Alpha r100-r200.zip", "size": 845000, "url": "https://h.test/a.zip", "md5": "x"},
          {"name": "Veldmark Alpha r200.zip", "size": 2147483647, "url": "https://h.test/b.zip"}])");
  ASSERT_EQ(bundles.Count(), 2);
  const TGXBundle& first = bundles.GetItem(0);
  EXPECT_EQ(first.Location, TGXBundleLocation::blServer);
  EXPECT_EQ(first.Name, "Veldmark Alpha r100-r200.zip");
  EXPECT_EQ(first.Size, 845000);
  EXPECT_EQ(first.Url2, "https://h.test/a.zip");
  EXPECT_EQ(first.Version, (TGXGameVersion{100, 200, TGXGameBranch::gbStable}));
  EXPECT_EQ(bundles.GetItem(1).Size, 2147483647);

  // A new list replaces the old one whole.
  bundles.LoadFromJsonString("[]");
  EXPECT_EQ(bundles.Count(), 0);
  for (const auto branch : {TGXGameBranch::gbUnknown, TGXGameBranch::gbStable, TGXGameBranch::gbUnstable}) {
    EXPECT_EQ(bundles.FindLatestVersion(branch), nullptr);
  }
}

TEST(Bundles, ReadsMissingAndOddValues) {
  struct TCase {
    const char* fElement;
    std::int32_t fSize;
    const char* fName;
    const char* fUrl;
  };
  const TCase cases[] = {
      {R"({"name": "a.zip", "url": "u"})", 0, "a.zip", "u"},
      {R"({"size": 5})", 5, "", ""},
      {R"({"name": null, "size": null, "url": null})", 0, "", ""},
      {R"({"size": -1})", -1, "", ""},
      {R"({"size": -2147483648})", std::numeric_limits<std::int32_t>::min(), "", ""},
      {R"({"size": 12.9})", 12, "", ""},
      {R"({"size": 1e3})", 1000, "", ""},
      {R"({"size": true})", 1, "", ""},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.fElement);
    TGXBundles bundles;
    bundles.LoadFromJsonString(std::string("[") + item.fElement + "]");
    ASSERT_EQ(bundles.Count(), 1);
    EXPECT_EQ(bundles.GetItem(0).Size, item.fSize);
    EXPECT_EQ(bundles.GetItem(0).Name, item.fName);
    EXPECT_EQ(bundles.GetItem(0).Url2, item.fUrl);
  }
}

TEST(Bundles, RejectsTextsThatAreNoFileList) {
  struct TCase {
    const char* fText;
    int fCountAfter;     // bundles before a faulty element stay
    const char* fError;  // part of the message
  };
  const TCase cases[] = {
      {"", 0, "parse error"},
      {"{}", 0, "not a JSON array"},
      {"\"text\"", 0, "not a JSON array"},
      {"[{\"name\": \"a.zip\"},", 0, "parse error"},
      {"[1]", 0, "Entry 0 of the file list is not a JSON object"},
      {"[{\"name\": \"a.zip\"}, [], {}]", 1, "Entry 1 of the file list is not a JSON object"},
      {"[{\"size\": 2147483648}]", 0, "Range check error"},
      {"[{\"size\": -2147483649}]", 0, "Range check error"},
      {"[{\"size\": 1e300}]", 0, "Range check error"},
      {"[{\"size\": \"12\"}]", 0, "type must be number"},
      {"[{\"name\": 5}]", 0, "type must be string"},
      {"[{\"name\": \"\xff\"}]", 0, "parse error"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.fText);
    TGXBundles bundles;
    bundles.LoadFromJsonString(FileList({"r1", "r2"}));
    const std::string error = RaisedBy([&] { bundles.LoadFromJsonString(item.fText); });
    EXPECT_NE(error.find(item.fError), std::string::npos) << error;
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
  bundles.LoadFromJsonString(R"([{"name": "readme.txt"}, {"name": "Veldmark Alpha r5.zip"}])");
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

TEST(Bundles, AppendFromLocalRaisesForAMissingFolderAndAnOversizedArchive) {
  TScratchFolder folder;
  TGXBundles bundles;
  bundles.LoadFromJsonString(FileList({"r300"}));
  EXPECT_NE(RaisedBy([&] { bundles.AppendFromLocal(folder / "missing/"); }).find("missing"),
            std::string::npos);
  EXPECT_EQ(bundles.Count(), 1);

  WriteFile(folder / "a.zip", "1");
  WriteFile(folder / "z.zip", "");
  std::filesystem::resize_file(folder / "z.zip", 2147483648ULL);  // sparse: costs no disk space
  EXPECT_EQ(RaisedBy([&] { bundles.AppendFromLocal(folder.WithSeparator()); }), "Range check error");
  ASSERT_EQ(bundles.Count(), 2);
  EXPECT_EQ(bundles.GetItem(1).Name, "a.zip");
}

// ---- the patch chain ----

struct TChainCase {
  const char* fInstalled;                         // "unknown" for a game without a readable version
  std::optional<std::vector<std::string>> fList;  // nullopt: no list (the request failed)
  TGXPatchChainType fType;
  std::vector<std::string> fChain;
};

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
  std::vector<std::string> names;
  for (int index = 0; index < chain.Count(); ++index) names.push_back(chain.GetItem(index).Name);
  std::vector<std::string> expected;
  for (const auto& item : aCase.fChain) expected.push_back(ArchiveName(item));
  EXPECT_EQ(names, expected);
}

using enum TGXPatchChainType;
using TList = std::vector<std::string>;

TEST(PatchChain, ClassifiesEveryKnownSituation) {
  const TChainCase cases[] = {
      {"r100", TList{"r100-r150", "r150-r200", "r200"}, pcCanPatch, {"r100-r150", "r150-r200"}},
      {"r100", TList{"r100-r150", "r200"}, pcNeedFullVersion, {"r200"}},
      // The walk takes the first patch from 100 and never goes back to try the second.
      {"r100", TList{"r100-r150", "r100-r200", "r200"}, pcNeedFullVersion, {"r100-r200"}},
      // Links ignore the branch.
      {"r100", TList{"wip r100-r200", "r200"}, pcCanPatch, {"wip r100-r200"}},
      // The walk goes on past the newest build and so misses it.
      {"r100", TList{"r100-r200", "wip r200-r300", "r200"}, pcNeedFullVersion, {"r100-r200"}},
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
  };
  for (const auto& item : cases) CheckChain(item);
}

TEST(PatchChain, LoopsEndAndAreClassified) {
  const TChainCase cases[] = {
      {"r100", TList{"r100-r150", "r150-r100"}, pcNeedFullVersion, {"r100-r150"}},
      {"r100", TList{"r100-r150", "r150-r100", "r200"}, pcNeedFullVersion, {"r200"}},
      {"r100", TList{"r100-r100", "r200"}, pcNeedFullVersion, {"r200"}},
      {"r100", TList{"r100-r200", "r200-r100", "r200"}, pcNeedFullVersion, {"r100-r200"}},
      // The loop only starts after the newest build was reached; the chain still ends there.
      {"r100",
       TList{"r100-r200", "r200-r150", "r150-r200"},
       pcCanPatch,
       {"r100-r200", "r200-r150", "r150-r200"}},
      // An unreadable name starts at 0 and ends at 0.
      {"r0", TList{"readme", "r100"}, pcNeedFullVersion, {"r100"}},
  };
  for (const auto& item : cases) CheckChain(item);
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
                                 {"name": "Veldmark Alpha r150-r200.zip", "size": 1234567}])");
  chain.TryToAssemble(TGXGameBranch::gbStable, 100, &bundles);
  EXPECT_EQ(chain.ChainType(), pcCanPatch);
  EXPECT_EQ(chain.GetChainAsString(), "100 -> 150 (845kb)\r\n150 -> 200 (1mb)");
}

}  // namespace
}  // namespace gx

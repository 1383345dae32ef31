#include "GX_Patchmaker.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "GX_Bundles.h"
#include "GX_Manifest.h"
#include "GX_Patcher.h"
#include "GX_Signature.h"
#include "GX_Utils.h"
#include "TestLines.h"
#include "TestSupport.h"
#include "TestZip.h"
#include "platform/GX_Platform.h"
#include "platform/GX_PlatformNames.h"

namespace gx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TItem = test::TTreeItem;
using test::MakeTree;

// What a tree holds: per relative path its kind, mode and content.
using TSnapshot = std::map<std::string, std::string>;

TSnapshot Snapshot(const fs::path& aRoot) {
  TSnapshot snapshot;
  for (const auto& entry : fs::recursive_directory_iterator(aRoot)) {
    const std::string mode = std::to_string(static_cast<unsigned>(entry.status().permissions()));
    const std::string relative = platform::GenericPathText(fs::relative(entry.path(), aRoot));
    snapshot[relative] =
        entry.is_directory() ? "folder " + mode : "file " + mode + " " + test::ReadFile(entry.path());
  }
  return snapshot;
}

std::string Line(const TGXPatchOperation& aOperation) {
  return aOperation.ToLine();
}

bool IsAdapterLine(const std::string& aLine) {
  for (const char* prefix : {"Creating diff_stream for ", "  .. created ", "Applying diff for ",
                             "  .. applied ", "Verifying diff for "}) {
    if (aLine.starts_with(prefix)) return true;
  }
  return false;
}

struct TRun {
  std::vector<std::string> Log;  // from the run's first line on; the adapter's loading lines are left out
  std::vector<std::string> AdapterLines;
  int Successes = 0;
  std::string Last() const { return Log.empty() ? std::string() : Log.back(); }
};

// Runs every report at once on the maker's own thread, which waits for it: a test can act at an exact point
// of the run, for instance when a given line is logged.
class TImmediateQueue final : public TGXMainQueue {
 public:
  void Queue(TGXProc aProc) override { aProc(); }
  void Synchronize(TGXProc aProc) override { aProc(); }
};

struct TStepRun {
  std::vector<std::string> Log;  // every line, the adapter's included
  int Done = 0;
  std::vector<std::string> Failures;
  std::string Last() const { return Log.empty() ? std::string() : Log.back(); }
};

class PatchmakerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(platform::ProgramFolder() / platform::kDiffLibrary)) {
      GTEST_SKIP() << platform::kDiffLibrary << " is not built next to the tests";
    }
  }

  std::string Root() const { return platform::PathText(fFolder.Path()) + "/"; }

  // Writes a fixture tree (in aTree, or in "trees/<archive>") and packs its contents (not the tree's own
  // folder) into aArchive with 7-Zip, replacing what an earlier call left under these names.
  fs::path MakeBuild(const std::string& aArchive, const std::vector<TItem>& aItems, fs::path aTree = {}) {
    const fs::path tree = aTree.empty() ? fFolder / "trees" / aArchive : aTree;
    const fs::path archive = fFolder / aArchive;
    fs::remove_all(tree);
    MakeTree(tree, aItems);
    Pack(tree, archive);
    return archive;
  }

  static void Pack(const fs::path& aTree, const fs::path& aArchive) {
    fs::remove(aArchive);
    int exitCode = -1;
    RunCommandLine({FindSevenZip(), "a", "-bso0", "-bsp0", platform::PathText(aArchive),
                    platform::PathText(aTree) + "/*"},
                   true, true, false, &exitCode);
    EXPECT_EQ(exitCode, 0) << "7-Zip could not pack " << aArchive;
  }

  // Runs the patch maker on aBuild. Unless aWaitForSuccess, the maker is freed as soon as it logs its last
  // line, which cuts its closing pause short.
  TRun Run(const std::string& aBuild, bool aWaitForSuccess = false) {
    TGXPlainQueue queue;
    std::vector<std::string> all;
    TRun run;
    {
      TGXPatchmaker maker(
          aBuild, [&all](const std::string& aText) { all.push_back(aText); }, [&run] { ++run.Successes; },
          queue);
      const bool ended = queue.DrainUntil(
          [&] {
            if (run.Successes > 0 || maker.Finished()) return true;
            return !aWaitForSuccess && !all.empty() && all.back() == "\r\nDone!";
          },
          600s);
      EXPECT_TRUE(ended) << "the patch maker did not end in time";
    }
    queue.Drain();
    const auto first = std::find(all.begin(), all.end(), std::string(40, '-'));
    for (auto it = first; it != all.end(); ++it) {
      (IsAdapterLine(*it) ? run.AdapterLines : run.Log).push_back(*it);
    }
    return run;
  }

  // Runs the patch maker on aBuild with its reports delivered on its own thread: aOnLine sees every line
  // while the run waits, together with the maker, so that it can act at that point of the run.
  TStepRun RunStepwise(const std::string& aBuild,
                       const std::function<void(const std::string&, TGXPatchmaker&)>& aOnLine) {
    TImmediateQueue queue;
    TStepRun run;
    std::atomic<TGXPatchmaker*> self = nullptr;
    TGXWorkerCallbacks callbacks{[&](const std::string& aText, float) {
                                   run.Log.push_back(aText);
                                   self.wait(nullptr);
                                   aOnLine(aText, *self.load());
                                 },
                                 [&run] { ++run.Done; },
                                 [&run](const std::string& aError) { run.Failures.push_back(aError); }};
    auto maker = std::make_unique<TGXPatchmaker>(aBuild, std::move(callbacks), queue);
    self = maker.get();
    self.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + 600s;
    while (!maker->Finished() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(maker->Finished()) << "the patch maker did not end in time";
    maker.reset();
    return run;
  }

  // Applies aArchive with the real patcher to aGame; returns "" on success, else the patcher's error.
  static std::string ApplyWithPatcher(const fs::path& aArchive, const fs::path& aGame) {
    const auto queue = std::make_shared<TGXPlainQueue>();
    std::optional<std::string> outcome;
    {
      TGXPatcher patcher(
          platform::PathText(aGame) + "/", nullptr,
          std::vector<TGXBundle>{TGXBundle::CreateFromLocalFile(aArchive)}, queue,
          [](const std::string&, float) {}, [&] { outcome = ""; },
          [&](const std::string& aError) { outcome = aError; });
      EXPECT_TRUE(queue->DrainUntil([&] { return outcome.has_value(); }, std::chrono::seconds(120)));
    }
    return outcome.value_or("the patcher did not end");
  }

  // The lines of the script as the run logged them: between creating the patch folder and deleting the
  // unpack folders.
  static std::vector<std::string> ScriptLines(const std::vector<std::string>& aLog) {
    const auto first = std::find_if(aLog.begin(), aLog.end(), [](const std::string& aLine) {
      return aLine.starts_with("Creating patch folder");
    });
    const auto last = std::find(first, aLog.end(), "Deleting version folders ... please wait ...");
    return first == aLog.end() ? std::vector<std::string>() : std::vector<std::string>(first + 1, last);
  }

  std::vector<std::string> Head(const std::string& aNewBuild, const std::string& aOldBuild,
                                const std::string& aNewVersion, const std::string& aOldVersion) {
    return {std::string(40, '-'),
            "Source argument - \"" + Root() + aNewBuild + "\"",
            "New version - \"" + aNewVersion + "\"",
            "Searching for older builds:",
            "Build \"" + aOldBuild + "\" - version \"" + aOldVersion + "\"",
            "Older build found - \"" + aOldVersion + "\""};
  }

  std::string Md5(const std::string& aArchive, const std::string& aPath) {
    return GetFileMD5(fFolder / "trees" / aArchive / aPath);
  }

  static std::vector<std::string> EntryNames(const fs::path& aArchive) {
    std::vector<std::string> names;
    for (const test::TArchiveEntry& entry : test::ReadArchive(aArchive)) names.push_back(entry.Name);
    return names;
  }

  // Runs the patch maker with a signing key until it logs its last line; returns the log, the adapter's
  // lines included.
  std::vector<std::string> RunSigned(const std::string& aBuild, const fs::path& aKey) {
    TGXPlainQueue queue;
    std::vector<std::string> log;
    std::vector<std::string> failures;
    {
      TGXPatchmaker maker(
          aBuild,
          TGXWorkerCallbacks{[&log](const std::string& aText, float) { log.push_back(aText); }, [] {},
                             [&failures](const std::string& aError) { failures.push_back(aError); }},
          queue, aKey);
      EXPECT_TRUE(queue.DrainUntil(
          [&] {
            return maker.Finished() || !failures.empty() || (!log.empty() && log.back() == "\r\nDone!");
          },
          600s));
    }
    queue.Drain();
    EXPECT_EQ(failures, std::vector<std::string>());
    return log;
  }

  // The manifest the run wrote beside the builds, read as the launcher reads it.
  TGXManifest ManifestBeside(const std::string& aName) const {
    const TGXBytes bytes = ReadFileBytes(fFolder / aName);
    return TGXManifest::Parse(bytes);
  }

  // Every file of a tree with its size and SHA-256, by script path in byte order: what a manifest of the
  // build must list, gathered without the manifest's own code.
  static std::vector<TGXManifestFile> FilesOfTree(const fs::path& aTree) {
    std::vector<TGXManifestFile> files;
    for (const auto& entry : fs::recursive_directory_iterator(aTree)) {
      if (!entry.is_regular_file()) continue;
      const std::string data = test::ReadFile(entry.path());
      TGXSha256Digest digest;
      digest.Update(data.data(), data.size());
      std::string path = fs::relative(entry.path(), aTree).generic_string();
      std::replace(path.begin(), path.end(), '/', '\\');
      files.push_back({path, static_cast<std::int64_t>(data.size()), digest.Final()});
    }
    std::sort(files.begin(), files.end(), [](const TGXManifestFile& aLeft, const TGXManifestFile& aRight) {
      return aLeft.Path < aRight.Path;
    });
    return files;
  }

  test::TScratchFolder fFolder;
};

// 64 KiB of noise, and the same with a few bytes changed and some inserted: a diff worth the name.
std::string Noise(bool aChanged) {
  std::string data = test::Pattern(65536);
  if (aChanged) {
    data[100] ^= 0x55;
    data[40000] ^= 0x0F;
    data.insert(30000, "inserted in the middle");
  }
  return data;
}

const std::vector<TItem> kOldTree = {
    {"Veldmark", "game build one", fs::perms(0755)},
    {"data/a.dat", std::string(3000, 'a') + "tail one"},
    {"data/big.bin", Noise(false)},
    {"data/same.dat", "unchanged"},
    {"data/old.dat", "removed file"},
    {"gone/sub/x.txt", "removed deep"},
    {"gone/y.txt", "removed shallow"},
    {"swap", "a file that becomes a folder"},
};

const std::vector<TItem> kNewTree = {
    {"Veldmark", "game build two", fs::perms(0755)},
    {"data/a.dat", std::string(3000, 'a') + "tail two, longer"},
    {"data/big.bin", Noise(true)},
    {"data/same.dat", "unchanged"},
    {"data/new.dat", "added file", fs::perms(0600)},
    {"fresh/deep/z.txt", "new folder in a new folder"},
    {"empty/", ""},
    {".hidden", "dot file"},
    {"swap/inner.txt", "inside the new folder"},
};

TEST_F(PatchmakerTest, MakesThePatchLogsEveryStepAndRoundTrips) {
  if (test::SevenZipMissing()) GTEST_SKIP() << test::kNoSevenZip;
  MakeBuild("Veldmark Alpha r100.7z", kOldTree);
  MakeBuild("Veldmark Alpha r123.7z", kNewTree);
  const TRun run = Run(Root() + "Veldmark Alpha r123.7z", true);

  using Op = TGXPatchOperation;
  const std::string old = "Veldmark Alpha r100.7z";
  std::vector<std::string> expected = Head("Veldmark Alpha r123.7z", old, "r123", "r100");
  const std::vector<std::string> rest = {
      "Unpacking new build to \"_tmp123/\"",
      "Unpacking old build to \"_tmp100/\"",
      "Fixed new path to \"_tmp123/\"",
      "Fixed old path to \"_tmp100/\"",
      "Creating patch folder - \"Veldmark Alpha r100-r123/\"",
      // Deletions: everything inside a folder before the folder, a folder's subfolders before its files.
      Line(Op::NewDelete("data\\old.dat", Md5(old, "data/old.dat"))),
      Line(Op::NewDelete("gone\\sub\\x.txt", Md5(old, "gone/sub/x.txt"))),
      Line(Op::NewDelete("gone\\sub\\", "")),
      Line(Op::NewDelete("gone\\y.txt", Md5(old, "gone/y.txt"))),
      Line(Op::NewDelete("gone\\", "")),
      Line(Op::NewDelete("swap", Md5(old, "swap"))),
      // Additions: subfolders first, then the folder itself, then its files.
      Line(Op::NewAdd("data\\new.dat")),
      Line(Op::NewAdd("empty\\")),
      Line(Op::NewAdd("fresh\\deep\\")),
      Line(Op::NewAdd("fresh\\deep\\z.txt")),
      Line(Op::NewAdd("fresh\\")),
      Line(Op::NewAdd("swap\\")),
      Line(Op::NewAdd("swap\\inner.txt")),
      Line(Op::NewAdd(".hidden")),
      Line(Op::NewPatch("data\\a.dat", Md5(old, "data/a.dat"), "data\\a.dat.patch")),
      Line(Op::NewPatch("data\\big.bin", Md5(old, "data/big.bin"), "data\\big.bin.patch")),
      Line(Op::NewPatch("Veldmark", Md5(old, "Veldmark"), "Veldmark.patch")),
      "Deleting version folders ... please wait ...",
      "Packaging \"" + Root() + "Veldmark Alpha r100-r123.zip\"",
      "Created manifest - \"Veldmark Alpha r123.manifest\"",
      "Deleting patch folder - \"" + Root() + "Veldmark Alpha r100-r123/\"",
      "Created patch archive - \"Veldmark Alpha r100-r123.zip\"",
      "\r\nDone!",
  };
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(run.Log, expected);
  EXPECT_EQ(run.Successes, 1);
  // Each diff is made, applied and verified: five adapter lines per changed file.
  EXPECT_EQ(run.AdapterLines.size(), 15u);

  // Only the archive and the new build's manifest are left beside the builds.
  for (const char* gone : {"_tmp100", "_tmp123", "Veldmark Alpha r100-r123"})
    EXPECT_FALSE(fs::exists(fFolder / gone));
  const TGXManifest manifest = ManifestBeside("Veldmark Alpha r123.manifest");
  EXPECT_EQ(manifest.Version, (TGXGameVersion{0, 123, TGXGameBranch::gbStable}));
  EXPECT_EQ(manifest.Files, FilesOfTree(fFolder / "trees" / "Veldmark Alpha r123.7z"));
  EXPECT_FALSE(fs::exists(fFolder / "Veldmark Alpha r123.manifest.sig")) << "an unsigned run signs nothing";
  const fs::path archive = fFolder / "Veldmark Alpha r100-r123.zip";
  const std::vector<std::string> entries = {
      ".hidden",      "Veldmark.patch", "data/",          "data/a.dat.patch", "data/big.bin.patch",
      "data/new.dat", "empty/",         "fresh/",         "fresh/deep/",      "fresh/deep/z.txt",
      "script",       "swap/",          "swap/inner.txt", "targets",          "version"};
  EXPECT_EQ(EntryNames(archive), entries);
  for (const test::TArchiveEntry& entry : test::ReadArchive(archive)) {
    ASSERT_TRUE(entry.Mode.has_value()) << entry.Name;
    const std::map<std::string, std::uint32_t> modes = {{"Veldmark.patch", 0755u}, {"data/new.dat", 0600u}};
    if (modes.contains(entry.Name)) {
      EXPECT_EQ(*entry.Mode, modes.at(entry.Name)) << entry.Name;
    }
    if (entry.Name == "data/big.bin.patch") {
      EXPECT_LT(entry.Data.size(), 8192u) << "a few changed bytes should give a small diff";
    }
    if (entry.Name == "version") {
      EXPECT_EQ(std::string(entry.Data.begin(), entry.Data.end()), "r100-r123\r\n");
    }
    if (entry.Name == "targets") {
      // Every added and patched file as the update leaves it, nothing else (deletions, folders).
      TGXPatchTargets targets;
      targets.LoadFromBytes(entry.Data);
      const fs::path fresh = fFolder / "trees" / "Veldmark Alpha r123.7z";
      for (const char* path : {"Veldmark", "data\\a.dat", "data\\big.bin", "data\\new.dat",
                               "fresh\\deep\\z.txt", "swap\\inner.txt", ".hidden"}) {
        const TGXPatchTarget* target = targets.Find(path);
        ASSERT_NE(target, nullptr) << path;
        const fs::path file = fresh / ToForwardSlashes(path);
        EXPECT_EQ(target->Hash, GetFileMD5(file)) << path;
        EXPECT_EQ(target->Size, static_cast<std::int64_t>(fs::file_size(file))) << path;
      }
      EXPECT_EQ(targets.Count(), 7u);
      EXPECT_TRUE(std::string(entry.Data.begin(), entry.Data.end()).ends_with("\r\n"));
    }
  }

  // Applied to the old tree by the patcher, the archive gives the new tree byte for byte, modes included.
  const fs::path game = fFolder / "game";
  fs::copy(fFolder / "trees" / old, game, fs::copy_options::recursive);
  EXPECT_EQ(ApplyWithPatcher(archive, game), "");
  EXPECT_EQ(Snapshot(game), Snapshot(fFolder / "trees" / "Veldmark Alpha r123.7z"));
}

TEST_F(PatchmakerTest, TwoRunsOnTheSameBuildsGiveIdenticalArchives) {
  if (test::SevenZipMissing()) GTEST_SKIP() << test::kNoSevenZip;
  MakeBuild("Veldmark Alpha r100.7z", kOldTree);
  MakeBuild("Veldmark Alpha r123.7z", kNewTree);
  const fs::path archive = fFolder / "Veldmark Alpha r100-r123.zip";
  EXPECT_EQ(Run(Root() + "Veldmark Alpha r123.7z").Last(), "\r\nDone!");
  const TGXBytes first = ReadFileBytes(archive);
  // Leftovers of a run are replaced: the archive and a stale patch folder of the same version.
  test::WriteFile(fFolder / "Veldmark Alpha r100-r123" / "stale.txt", "left behind");
  const TRun second = Run(Root() + "Veldmark Alpha r123.7z");
  EXPECT_EQ(second.Last(), "\r\nDone!");
  EXPECT_EQ(second.Successes, 0) << "freeing the maker during its closing pause must not report success";
  EXPECT_TRUE(ReadFileBytes(archive) == first);
}

// With a key the manifest is signed like the patch; the signature of an earlier manifest never stays beside a
// new one, signed or not.
TEST_F(PatchmakerTest, SignsTheManifestWithThePatchAndKeepsNoStaleSignature) {
  if (test::SevenZipMissing()) GTEST_SKIP() << test::kNoSevenZip;
  MakeBuild("Veldmark Alpha r100.7z", kOldTree);
  MakeBuild("Veldmark Alpha r123.7z", kNewTree);
  const fs::path manifest = fFolder / "Veldmark Alpha r123.manifest";
  const fs::path signature = SignatureFileOf(manifest);
  test::WriteFile(signature, "the signature of an earlier manifest");
  EXPECT_EQ(Run(Root() + "Veldmark Alpha r123.7z").Last(), "\r\nDone!");
  EXPECT_TRUE(fs::exists(manifest));
  EXPECT_FALSE(fs::exists(signature));

  const std::vector<std::string> log =
      RunSigned(Root() + "Veldmark Alpha r123.7z", test::TestKeyFile("release_a.pem"));
  EXPECT_TRUE(test::InOrder(
      log, {"Signed \"Veldmark Alpha r100-r123.zip\" - \"Veldmark Alpha r100-r123.zip.sig\"",
            "Created manifest - \"Veldmark Alpha r123.manifest\"",
            "Signed \"Veldmark Alpha r123.manifest\" - \"Veldmark Alpha r123.manifest.sig\"", "\r\nDone!"}));
  const TGXPublicKey key = TGXSigningKey::LoadFromFile(test::TestKeyFile("release_a.pem")).PublicKey();
  EXPECT_EQ(CheckArchiveSignature({key}, "manifest", ReadFileBytes(signature), ReadFileBytes(manifest)), key);
  EXPECT_EQ(ManifestBeside("Veldmark Alpha r123.manifest").Files,
            FilesOfTree(fFolder / "trees" / "Veldmark Alpha r123.7z"));
}

TEST_F(PatchmakerTest, IdenticalBuildsGiveAnEmptyScript) {
  if (test::SevenZipMissing()) GTEST_SKIP() << test::kNoSevenZip;
  const std::vector<TItem> tree = {{"Veldmark", "same", fs::perms(0755)}, {"data/a.dat", "same too"}};
  MakeBuild("Veldmark Alpha r100.7z", tree);
  MakeBuild("Veldmark Alpha r101.7z", tree);
  EXPECT_EQ(Run(Root() + "Veldmark Alpha r101.7z").Last(), "\r\nDone!");
  const fs::path archive = fFolder / "Veldmark Alpha r100-r101.zip";
  EXPECT_EQ(EntryNames(archive), (std::vector<std::string>{"script", "targets", "version"}));
  EXPECT_TRUE(test::ReadArchive(archive).front().Data.empty());
}

// Build archives hold the game at their top or inside one top folder.
TEST_F(PatchmakerTest, FindsTheContentFolderOfEachLayout) {
  if (test::SevenZipMissing()) GTEST_SKIP() << test::kNoSevenZip;
  struct TCase {
    const char* Name;
    std::vector<TItem> Items;
    const char* Fixed;
    std::vector<std::string> Manifest;  // the paths the new build's manifest lists
  };
  const TCase cases[] = {
      {"one top folder",
       {{"Veldmark/game", "x"}, {"Veldmark/data/a", "y"}},
       "_tmp123/Veldmark/",
       {"data\\a", "game"}},
      {"files at the top", {{"game", "x"}, {"data/a", "y"}}, "_tmp123/", {"data\\a", "game"}},
      {"two top folders", {{"one/game", "x"}, {"two/a", "y"}}, "_tmp123/", {"one\\game", "two\\a"}},
      {"one top folder and a file",
       {{"Veldmark/game", "x"}, {"readme", "y"}},
       "_tmp123/",
       {"Veldmark\\game", "readme"}},
      {"empty", {}, "_tmp123/", {}},
  };
  MakeBuild("Veldmark Alpha r100.7z", {{"Veldmark/game", "x"}});
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(fFolder / "trees" / "Veldmark Alpha r123.7z");
    fs::remove(fFolder / "Veldmark Alpha r123.7z");
    MakeBuild("Veldmark Alpha r123.7z", c.Items);
    const TRun run = Run(Root() + "Veldmark Alpha r123.7z");
    EXPECT_NE(std::find(run.Log.begin(), run.Log.end(), std::string("Fixed new path to \"") + c.Fixed + "\""),
              run.Log.end());
    EXPECT_NE(std::find(run.Log.begin(), run.Log.end(), "Fixed old path to \"_tmp100/Veldmark/\""),
              run.Log.end());
    EXPECT_EQ(run.Last(), "\r\nDone!");
    // The manifest lists the game as an install places it: without the build's top folder.
    std::vector<std::string> paths;
    for (const TGXManifestFile& file : ManifestBeside("Veldmark Alpha r123.manifest").Files)
      paths.push_back(file.Path);
    EXPECT_EQ(paths, c.Manifest);
  }
}

TEST_F(PatchmakerTest, TheFirstListedOfTwoEqualCandidatesIsUsed) {
  if (test::SevenZipMissing()) GTEST_SKIP() << test::kNoSevenZip;
  MakeBuild("Veldmark Alpha r100 a.7z", {{"only-in-a", "a"}});
  MakeBuild("Veldmark Alpha r100 b.7z", {{"only-in-b", "b"}});
  MakeBuild("Veldmark Alpha r123.7z", {});
  const TRun run = Run(Root() + "Veldmark Alpha r123.7z");
  std::vector<std::string> expected =
      Head("Veldmark Alpha r123.7z", "Veldmark Alpha r100 a.7z", "r123", "r100");
  expected.insert(expected.end() - 1, "Build \"Veldmark Alpha r100 b.7z\" - version \"r100\"");
  EXPECT_EQ(std::vector<std::string>(run.Log.begin(), run.Log.begin() + 7), expected);
  const std::string deleteA =
      Line(TGXPatchOperation::NewDelete("only-in-a", Md5("Veldmark Alpha r100 a.7z", "only-in-a")));
  EXPECT_NE(std::find(run.Log.begin(), run.Log.end(), deleteA), run.Log.end());
  EXPECT_EQ(run.Last(), "\r\nDone!");
}

// A folder whose name reads as a version says nothing about the builds in it: the new build is not the
// unstable patch r2026-r123, nor its older neighbour r2026-r100.
TEST_F(PatchmakerTest, VersionsComeFromTheArchiveNamesNotTheirFolder) {
  if (test::SevenZipMissing()) GTEST_SKIP() << test::kNoSevenZip;
  const std::string folder = "wip r2026/";
  fs::create_directories(fFolder / folder);
  MakeBuild(folder + "Veldmark Alpha r100.7z", {{"a.txt", "old"}});
  MakeBuild(folder + "Veldmark Alpha r123.7z", {{"a.txt", "new"}});
  const TRun run = Run(Root() + folder + "Veldmark Alpha r123.7z");
  ASSERT_GE(run.Log.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(run.Log.begin(), run.Log.begin() + 6),
            Head(folder + "Veldmark Alpha r123.7z", "Veldmark Alpha r100.7z", "r123", "r100"));
  EXPECT_EQ(run.Last(), "\r\nDone!");
  std::optional<std::string> record;
  for (const test::TArchiveEntry& entry :
       test::ReadArchive(fFolder / folder / "Veldmark Alpha r100-r123.zip")) {
    if (entry.Name == "version") record = std::string(entry.Data.begin(), entry.Data.end());
  }
  EXPECT_EQ(record, "r100-r123\r\n");
}

// Runs that end before anything is unpacked: the log up to the failure, and nothing on disk changed.
TEST_F(PatchmakerTest, FailsBeforeUnpackingWhenNoUsableOlderBuildExists) {
  struct TCase {
    const char* Name;
    std::vector<const char*> Archives;  // beside the new build "Veldmark Alpha r123.7z"
    std::vector<std::string> Tail;      // the log after "Searching for older builds:"
  };
  const TCase cases[] = {
      {"none lower, a patch, no version",
       {"Veldmark Alpha r200.7z", "Veldmark Alpha r50-r60.7z", "notes.7z", "Veldmark Alpha r99.zip"},
       {"Older build found - \"Unknown\"", "Could not find old version to make a diff from"}},
      {"the highest lower build is of the other branch",
       {"Veldmark Alpha r100.7z", "Veldmark Alpha wip r110.7z"},
       {"Build \"Veldmark Alpha r100.7z\" - version \"r100\"",
        "Build \"Veldmark Alpha wip r110.7z\" - version \"wip r110\"", "Older build found - \"wip r110\"",
        "Wrong branch"}},
      {"extensions in capitals count",
       {"Veldmark Alpha r100.7Z", "Veldmark Alpha wip r110.7Z"},
       {"Build \"Veldmark Alpha r100.7Z\" - version \"r100\"",
        "Build \"Veldmark Alpha wip r110.7Z\" - version \"wip r110\"", "Older build found - \"wip r110\"",
        "Wrong branch"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    test::TScratchFolder folder;
    test::WriteFile(folder / "Veldmark Alpha r123.7z", "never unpacked");
    for (const char* archive : c.Archives) test::WriteFile(folder / archive, "never unpacked");
    const TSnapshot before = Snapshot(folder.Path());
    TGXPlainQueue queue;
    std::vector<std::string> log;
    {
      TGXPatchmaker maker(
          platform::PathText(folder / "Veldmark Alpha r123.7z"),
          [&log](const std::string& aText) { log.push_back(aText); }, [] { FAIL(); }, queue);
      EXPECT_TRUE(queue.DrainUntil([&maker] { return maker.Finished(); }, 120s));
    }
    queue.Drain();
    std::vector<std::string> expected = {"Searching for older builds:"};
    expected.insert(expected.end(), c.Tail.begin(), c.Tail.end());
    const auto searching = std::find(log.begin(), log.end(), "Searching for older builds:");
    EXPECT_EQ(std::vector<std::string>(searching, log.end()), expected);
    EXPECT_EQ(Snapshot(folder.Path()), before);
  }
}

TEST_F(PatchmakerTest, APathWithoutFolderFailsWithTheListingsMessage) {
  const TRun run = Run("Veldmark Alpha r5.7z");
  ASSERT_EQ(run.Log.size(), 4u);
  EXPECT_EQ(run.Log[1], "Source argument - \"Veldmark Alpha r5.7z\"");
  EXPECT_EQ(run.Log[2], "New version - \"r5\"");
  EXPECT_TRUE(run.Log[3].starts_with("Cannot list folder \"\".")) << run.Log[3];
}

TEST_F(PatchmakerTest, ADiffNameTakenByANewFileEndsTheRun) {
  if (test::SevenZipMissing()) GTEST_SKIP() << test::kNoSevenZip;
  MakeBuild("Veldmark Alpha r100.7z", {{"x.dat", "old"}});
  MakeBuild("Veldmark Alpha r123.7z", {{"x.dat", "new"}, {"x.dat.patch", "a new file of that name"}});
  const TRun run = Run(Root() + "Veldmark Alpha r123.7z");
  EXPECT_EQ(run.Last(), "Assertion failure (Utils_Common\\GameLauncher\\src\\GX_Patchmaker, line 392)");
  EXPECT_EQ(run.Successes, 0);
  EXPECT_FALSE(fs::exists(fFolder / "Veldmark Alpha r100-r123.zip"));
}

TEST_F(PatchmakerTest, NamesThatAScriptCannotCarryEndTheRun) {
  if (test::SevenZipMissing()) GTEST_SKIP() << test::kNoSevenZip;
  MakeBuild("Veldmark Alpha r100.7z", {{"game", "x"}});
  MakeBuild("Veldmark Alpha r123.7z", {{"game", "x"}, {"data/odd\\name", "y"}});
  const TRun run = Run(Root() + "Veldmark Alpha r123.7z");
  EXPECT_EQ(
      run.Last(),
      "\"data/odd\\name\" cannot be written into a patch script: its name holds a backslash, a colon, a "
      "control character or a leading or trailing blank");
  EXPECT_FALSE(fs::exists(fFolder / "Veldmark Alpha r100-r123.zip"));
}

TEST_F(PatchmakerTest, ASymbolicLinkInABuildEndsTheRun) {
  if (test::SevenZipMissing()) GTEST_SKIP() << test::kNoSevenZip;
  MakeBuild("Veldmark Alpha r100.7z", {{"game", "x"}});
  const fs::path tree = fFolder / "trees" / "linked";
  MakeTree(tree, {{"game", "y"}, {"data/a", "z"}});
  fs::create_symlink("a", tree / "data" / "link");
  int exitCode = -1;
  RunCommandLine({FindSevenZip(), "a", "-snl", "-bso0", "-bsp0",
                  platform::PathText(fFolder / "Veldmark Alpha r123.7z"), platform::PathText(tree) + "/*"},
                 true, true, false, &exitCode);
  ASSERT_EQ(exitCode, 0);
  const TRun run = Run(Root() + "Veldmark Alpha r123.7z");
  EXPECT_EQ(run.Last(), "\"" + Root() + "_tmp123/data/link\" is a symbolic link, which a patch cannot carry");
}

TEST_F(PatchmakerTest, SevenZipFailuresAreReportedNotFollowedBySuccess) {
  if (test::SevenZipMissing()) GTEST_SKIP() << test::kNoSevenZip;
  MakeBuild("Veldmark Alpha r100.7z", {{"game", "x"}});
  test::WriteFile(fFolder / "Veldmark Alpha r123.7z", "not an archive");
  TRun run = Run(Root() + "Veldmark Alpha r123.7z");
  EXPECT_TRUE(
      run.Last().starts_with("7-Zip failed to unpack \"" + Root() + "Veldmark Alpha r123.7z\" (exit code "))
      << run.Last();

  // A folder in the archive's place (with a file in it, so the run cannot remove it) makes packing fail.
  fs::remove(fFolder / "Veldmark Alpha r123.7z");
  MakeBuild("Veldmark Alpha r123.7z", {{"game", "y"}});
  test::WriteFile(fFolder / "Veldmark Alpha r100-r123.zip" / "blocker", "");
  run = Run(Root() + "Veldmark Alpha r123.7z");
  EXPECT_TRUE(run.Last().starts_with("7-Zip failed to pack \"" + Root() +
                                     "Veldmark Alpha r100-r123.zip\" (exit code "))
      << run.Last();
  EXPECT_EQ(std::count(run.Log.begin(), run.Log.end(), "\r\nDone!"), 0);
}

TEST_F(PatchmakerTest, AMissingSevenZipSaysToInstallIt) {
  if (test::SevenZipMissing()) GTEST_SKIP() << test::kNoSevenZip;
  MakeBuild("Veldmark Alpha r100.7z", {{"game", "x"}});
  MakeBuild("Veldmark Alpha r123.7z", {{"game", "y"}});
  const test::TScratchFolder emptyPath;
  std::optional<test::TScopedVariable> path(std::in_place, "PATH", platform::PathText(emptyPath.Path()));
  const TRun run = Run(Root() + "Veldmark Alpha r123.7z");
  path.reset();
  ASSERT_GE(run.Log.size(), 2u);
  EXPECT_EQ(run.Log[run.Log.size() - 2], "Unpacking new build to \"_tmp123/\"");
  EXPECT_EQ(run.Last(), "7-Zip was not found: install it (Debian package 7zip) so that 7zz or 7z is on PATH");
}

TEST_F(PatchmakerTest, FreeingARunningMakerStopsItAtTheNextStopPoint) {
  if (test::SevenZipMissing()) GTEST_SKIP() << test::kNoSevenZip;
  MakeBuild("Veldmark Alpha r100.7z", {{"game", "x"}});
  MakeBuild("Veldmark Alpha r123.7z", {{"game", "y"}});
  TGXPlainQueue queue;
  std::vector<std::string> log;
  // Freed at once: the unpacking runs to its end, then the run stops without another line and takes its
  // work folders away.
  std::make_unique<TGXPatchmaker>(
      Root() + "Veldmark Alpha r123.7z", [&log](const std::string& aText) { log.push_back(aText); },
      [] { FAIL(); }, queue)
      .reset();
  queue.Drain();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "Creating patch folder - \"Veldmark Alpha r100-r123/\"");
  for (const char* gone : {"Veldmark Alpha r100-r123", "_tmp100", "_tmp123", "Veldmark Alpha r100-r123.zip"})
    EXPECT_FALSE(fs::exists(fFolder / gone)) << gone;
}

// The game's original platform ignores letter case in names: a build with two names of one folder that
// differ only in case cannot be installed there.
TEST_F(PatchmakerTest, NamesThatDifferOnlyInCaseEndTheRun) {
  if (test::SevenZipMissing()) GTEST_SKIP() << test::kNoSevenZip;
  struct TCase {
    const char* Name;
    std::vector<TItem> Old;
    std::vector<TItem> New;
    std::string Last;  // after Root()
  };
  const std::string text =
      "\" differ only in letter case: the build cannot be installed on a file system that ignores case";
  const TCase cases[] = {
      {"two files of the new build",
       {{"game", "x"}},
       {{"game", "y"}, {"data.bin", "one"}, {"Data.bin", "two"}},
       "_tmp123/Data.bin\" and \"" + Root() + "_tmp123/data.bin" + text},
      {"a file and a folder deep in the new build",
       {{"game", "x"}},
       {{"game", "y"}, {"maps/Forest", "a file"}, {"maps/forest/a.map", "in a folder"}},
       "_tmp123/maps/Forest\" and \"" + Root() + "_tmp123/maps/forest" + text},
      {"two folders of the old build",
       {{"game", "x"}, {"sound/a.ogg", "a"}, {"Sound/b.ogg", "b"}},
       {{"game", "y"}},
       "_tmp100/Sound\" and \"" + Root() + "_tmp100/sound" + text},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    MakeBuild("Veldmark Alpha r100.7z", c.Old);
    MakeBuild("Veldmark Alpha r123.7z", c.New);
    const TRun run = Run(Root() + "Veldmark Alpha r123.7z");
    EXPECT_EQ(run.Last(), "\"" + Root() + c.Last);
    EXPECT_FALSE(fs::exists(fFolder / "Veldmark Alpha r100-r123.zip"));
  }

  // Equal names in different folders are no collision.
  MakeBuild("Veldmark Alpha r100.7z", {{"game", "x"}});
  MakeBuild("Veldmark Alpha r123.7z", {{"game", "x"}, {"a/x.dat", "one"}, {"b/X.dat", "two"}});
  EXPECT_EQ(Run(Root() + "Veldmark Alpha r123.7z").Last(), "\r\nDone!");
}

// A file whose name changed only in letter case is the same file to the original platform. The patch keeps
// the installed names, so that it applies where names are found ignoring case as well as where they are
// not: the file is patched under its old name, and files added to or removed from a folder whose name
// changed in case go to or leave the folder the game already has.
TEST_F(PatchmakerTest, ACaseOnlyRenameIsPatchedUnderTheInstalledName) {
  if (test::SevenZipMissing()) GTEST_SKIP() << test::kNoSevenZip;
  const std::string old = "Veldmark Alpha r100.7z";
  MakeBuild(old, {{"Veldmark", "game", fs::perms(0755)},
                  {"Music/Theme.OGG", Noise(false)},
                  {"Music/Same.ogg", "unchanged"},
                  {"Music/Old.ogg", "removed"}});
  MakeBuild("Veldmark Alpha r123.7z", {{"Veldmark", "game", fs::perms(0755)},
                                       {"music/theme.ogg", Noise(true)},
                                       {"music/same.ogg", "unchanged"},
                                       {"music/extra.ogg", "added"}});
  // A mode of its own shows that the patch's folder entry is stamped from this folder.
  fs::permissions(fFolder / "trees" / "Veldmark Alpha r123.7z" / "music", fs::perms(0700));
  Pack(fFolder / "trees" / "Veldmark Alpha r123.7z", fFolder / "Veldmark Alpha r123.7z");
  const TRun run = Run(Root() + "Veldmark Alpha r123.7z");
  ASSERT_EQ(run.Last(), "\r\nDone!");
  using Op = TGXPatchOperation;
  EXPECT_EQ(ScriptLines(run.Log),
            (std::vector<std::string>{
                Line(Op::NewDelete("Music\\Old.ogg", Md5(old, "Music/Old.ogg"))),
                Line(Op::NewAdd("Music\\extra.ogg")),
                Line(Op::NewPatch("Music\\Theme.OGG", Md5(old, "Music/Theme.OGG"), "Music\\Theme.OGG.patch")),
            }));
  const fs::path archive = fFolder / "Veldmark Alpha r100-r123.zip";
  EXPECT_EQ(EntryNames(archive),
            (std::vector<std::string>{"Music/", "Music/Theme.OGG.patch", "Music/extra.ogg", "script",
                                      "targets", "version"}));
  EXPECT_EQ(test::ReadArchive(archive).front().Mode, std::optional<std::uint32_t>(0700u));

  const fs::path game = fFolder / "game";
  fs::copy(fFolder / "trees" / old, game, fs::copy_options::recursive);
  EXPECT_EQ(ApplyWithPatcher(archive, game), "");
  const fs::path expected = fFolder / "expected";
  MakeTree(expected, {{"Veldmark", "game", fs::perms(0755)},
                      {"Music/Theme.OGG", Noise(true)},
                      {"Music/Same.ogg", "unchanged"},
                      {"Music/extra.ogg", "added"}});
  EXPECT_EQ(Snapshot(game), Snapshot(expected));
}

// The top of a patch archive holds the patch's "script" and "version" records, and an archive entry's name
// is also where the patcher installs it: a build entry that would need one of those places cannot travel.
TEST_F(PatchmakerTest, ABuildEntryInThePlaceOfAPatchRecordEndsTheRun) {
  if (test::SevenZipMissing()) GTEST_SKIP() << test::kNoSevenZip;
  struct TCase {
    const char* Name;
    std::vector<TItem> Old;
    std::vector<TItem> New;
    const char* Refused;  // in the new build's tree
  };
  const TCase cases[] = {
      {"a new file named script", {{"game", "x"}}, {{"game", "x"}, {"script", "the game's own"}}, "script"},
      {"a new file named version", {{"game", "x"}}, {{"game", "x"}, {"version", "r123\r\n"}}, "version"},
      {"a new file named so but for case", {{"game", "x"}}, {{"game", "x"}, {"VERSION", "r123"}}, "VERSION"},
      {"a new file named targets", {{"game", "x"}}, {{"game", "x"}, {"Targets", "t"}}, "Targets"},
      {"a new folder named script", {{"game", "x"}}, {{"game", "x"}, {"script/a.txt", "a"}}, "script/"},
      {"a changed file in a folder named so but for case",
       {{"game", "x"}, {"Version/a.dat", "old"}},
       {{"game", "x"}, {"Version/a.dat", "new"}},
       "Version/a.dat"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    MakeBuild("Veldmark Alpha r100.7z", c.Old);
    MakeBuild("Veldmark Alpha r123.7z", c.New);
    const TRun run = Run(Root() + "Veldmark Alpha r123.7z");
    EXPECT_EQ(run.Last(), "\"" + Root() + "_tmp123/" + c.Refused +
                              "\" cannot travel in a patch: the top of a patch archive holds the patch's own "
                              "\"script\", \"version\" and \"targets\" records");
    EXPECT_EQ(run.Successes, 0);
    EXPECT_FALSE(fs::exists(fFolder / "Veldmark Alpha r100-r123.zip"));
  }
}

// The game's own "version" file is a file like any other: its diff travels beside the patch's record.
TEST_F(PatchmakerTest, AChangedVersionFileTravelsAsADiffBesideThePatchRecord) {
  if (test::SevenZipMissing()) GTEST_SKIP() << test::kNoSevenZip;
  const std::string old = "Veldmark Alpha r100.7z";
  MakeBuild(old, {{"Veldmark", "game"}, {"version", "r100\r\n"}});
  MakeBuild("Veldmark Alpha r123.7z", {{"Veldmark", "game"}, {"version", "r123\r\n"}});
  const TRun run = Run(Root() + "Veldmark Alpha r123.7z");
  ASSERT_EQ(run.Last(), "\r\nDone!");
  EXPECT_EQ(ScriptLines(run.Log), (std::vector<std::string>{Line(TGXPatchOperation::NewPatch(
                                      "version", Md5(old, "version"), "version.patch"))}));
  const fs::path archive = fFolder / "Veldmark Alpha r100-r123.zip";
  EXPECT_EQ(EntryNames(archive), (std::vector<std::string>{"script", "targets", "version", "version.patch"}));
  const fs::path game = fFolder / "game";
  fs::copy(fFolder / "trees" / old, game, fs::copy_options::recursive);
  EXPECT_EQ(ApplyWithPatcher(archive, game), "");
  EXPECT_EQ(test::ReadFile(game / "version"), "r123\r\n");
}

// The patch folder's name is longer than the unpack folder's, so a path that just fits the system's limit
// in the new build is too long in the patch folder: the copy fails, whoever runs the test.
TEST_F(PatchmakerTest, AFileThatCannotBeCopiedIntoThePatchFolderEndsTheRun) {
  if (test::SevenZipMissing()) GTEST_SKIP() << test::kNoSevenZip;
#ifdef _WIN32
  const std::size_t pathMax = platform::NameLimits(fFolder.Path()).Path + 1;
#else
  const auto pathMax = static_cast<std::size_t>(::pathconf("/", _PC_PATH_MAX));
#endif
  const std::string unpacked = Root() + "_tmp123/";
  const std::string patchFolder = Root() + "Veldmark Alpha r100-r123/";
  const std::string name(150, 'f');
  // Folders of 200 bytes up to the length that puts the source path 6 bytes below the limit.
  std::string relative;
  while (unpacked.size() + relative.size() + 201 + name.size() < pathMax - 6)
    relative += std::string(200, 'd') + "/";
  relative +=
      std::string(pathMax - 6 - unpacked.size() - relative.size() - name.size() - 1, 'e') + "/" + name;
  ASSERT_LT(unpacked.size() + relative.size(), pathMax);
  ASSERT_GE(patchFolder.size() + relative.size(), pathMax);

  MakeBuild("Veldmark Alpha r100.7z", {{"game", "x"}});
  MakeBuild("Veldmark Alpha r123.7z", {{"game", "x"}, {relative, "too deep for the patch folder"}},
            fFolder / "t");
  const TRun run = Run(Root() + "Veldmark Alpha r123.7z");
  EXPECT_EQ(run.Last(),
            "Failed to copy \"" + unpacked + relative + "\" to \"" + patchFolder + relative + "\"");
  EXPECT_EQ(run.Successes, 0);
  EXPECT_FALSE(fs::exists(fFolder / "Veldmark Alpha r100-r123.zip"));
}

// The assertion that is reachable from outside the run: something else put a file where an added file goes.
TEST_F(PatchmakerTest, AFileAlreadyInThePatchFolderEndsTheRunWithItsAssertion) {
  if (test::SevenZipMissing()) GTEST_SKIP() << test::kNoSevenZip;
  MakeBuild("Veldmark Alpha r100.7z", {{"game", "x"}});
  MakeBuild("Veldmark Alpha r123.7z", {{"game", "x"}, {"new.dat", "added"}});
  const fs::path taken = fFolder / "Veldmark Alpha r100-r123" / "new.dat";
  const TStepRun run =
      RunStepwise(Root() + "Veldmark Alpha r123.7z", [&](const std::string& aLine, TGXPatchmaker&) {
        if (aLine.starts_with("Creating patch folder - ")) test::WriteFile(taken, "not from this run");
      });
  const std::string text = "\"" + platform::PathText(taken) +
                           "\" should not exist (Utils_Common\\GameLauncher\\src\\GX_Patchmaker, line 346)";
  EXPECT_EQ(run.Last(), text);
  EXPECT_EQ(run.Failures, std::vector<std::string>{text});
  EXPECT_EQ(run.Done, 0);
}

// A stop takes effect at the next stop point. The run then reports nothing more, neither done nor failure,
// and removes its work folders; an archive that is already packed is complete and stays.
TEST_F(PatchmakerTest, AStopEndsTheRunQuietlyAtItsNextStopPoint) {
  if (test::SevenZipMissing()) GTEST_SKIP() << test::kNoSevenZip;
  MakeBuild("Veldmark Alpha r100.7z", kOldTree);
  MakeBuild("Veldmark Alpha r123.7z", kNewTree);
  const std::string old = "Veldmark Alpha r100.7z";
  struct TCase {
    const char* Name;
    std::string StopAt;    // the start of the line at which the stop is requested
    std::string LastLine;  // what the run logged last
    bool ArchiveLeft;
  };
  const TCase cases[] = {
      // The comparison runs to its end: every diff is made and the whole script logged.
      {"during the comparison", "Creating diff_stream for ",
       Line(TGXPatchOperation::NewPatch("Veldmark", Md5(old, "Veldmark"), "Veldmark.patch")), false},
      {"while packing", "Packaging \"", "Packaging \"" + Root() + "Veldmark Alpha r100-r123.zip\"", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TStepRun run =
        RunStepwise(Root() + "Veldmark Alpha r123.7z",
                    [&c, started = false](const std::string& aLine, TGXPatchmaker& aMaker) mutable {
                      // The adapter's self-test logs diff lines too, before the run's first line.
                      started = started || aLine == std::string(40, '-');
                      if (started && aLine.starts_with(c.StopAt)) aMaker.RequestStop();
                    });
    EXPECT_EQ(run.Last(), c.LastLine);
    EXPECT_EQ(run.Done, 0);
    EXPECT_EQ(run.Failures, std::vector<std::string>());
    for (const char* gone : {"_tmp100", "_tmp123", "Veldmark Alpha r100-r123"})
      EXPECT_FALSE(fs::exists(fFolder / gone)) << gone;
    const fs::path archive = fFolder / "Veldmark Alpha r100-r123.zip";
    EXPECT_EQ(fs::exists(archive), c.ArchiveLeft);
    if (c.ArchiveLeft) {
      EXPECT_EQ(EntryNames(archive).size(), 15u);
    }
  }
}

}  // namespace
}  // namespace gx

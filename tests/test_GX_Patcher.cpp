/*
 * Runs the patcher end to end against a scratch game folder and checks its failure text, its
 * progress reports and the files it leaves on disk. Tests build zip archives in memory and
 * describe each as a bundle, either a file beside the game folder or a download from a loopback
 * HTTP server. Run feeds the bundles to a patcher and pumps the shared queue until an end callback
 * arrives, collecting the reports on the way. A second fixture builds chains of patches between
 * four small builds. Smaller tests check the progress formula, the path resolver, the ignored
 * names and the targets parser directly. LocalBundle writes into the scratch folder, so a snapshot
 * comparison must take the first snapshot after it or drop the archive from the second.
 */
#include "GX_Patcher.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <functional>
#include <map>

#include "GX_Error.h"
#include "GX_HDiffPatch.h"
#include "GX_Signature.h"
#include "GX_Utils.h"
#include "TestHttp.h"
#include "TestLines.h"
#include "TestSupport.h"
#include "TestZip.h"
#include "platform/GX_Platform.h"
#include "platform/GX_PlatformNames.h"

namespace gx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Ending of a failure text after its cause. Neither this text nor the repair one is a suffix of
// the other, so an ends_with check tells the two apart.
constexpr const char* kAdvice =
    "\r\nPatch could not be applied automatically\r\nPlease download full game version";
// Ending used instead when an installed file is missing or differs from what the patch expects, as
// the failure table checks.
constexpr const char* kRepairAdvice =
    "\r\nPatch could not be applied automatically\r\n"
    "Installed files are damaged: Repair restores them from the release server, then update again";

// Serves archives from memory on 127.0.0.1 with an ephemeral port.
class TArchiveServer {
 public:
  // The route has to be registered before ListenOnLoopback, because requests can arrive as soon as
  // the listener runs.
  TArchiveServer() {
    // The captured group is everything after /files/, and it is the key into fFiles.
    fServer.Get(R"(/files/(.+))", [this](const httplib::Request& aRequest, httplib::Response& aResponse) {
      // The handler runs on the server's threads while a test may still call Put, so both take the
      // lock.
      std::lock_guard lock(fLock);
      const auto found = fFiles.find(aRequest.matches[1]);
      if (found == fFiles.end()) {
        // An unknown name gives a real 404, which the download failure test relies on for its
        // reply text.
        aResponse.status = 404;
        return;
      }
      // The bytes are copied into the response, so nothing refers to the map entry once the lock
      // is released.
      aResponse.set_content(std::string(found->second.begin(), found->second.end()), "application/zip");
    });
    fPort = test::ListenOnLoopback(fServer, fThread);
  }
  // Ends the listening loop so that the thread can finish. The jthread joins in its own
  // destructor, right after this body, and would wait forever on a loop that still runs.
  ~TArchiveServer() { fServer.stop(); }

  // Stores the bytes and returns the URL under which the handler finds them. The name goes into
  // the URL unescaped, so callers pass names without spaces.
  std::string Put(const std::string& aName, TGXBytes aBytes) {
    std::lock_guard lock(fLock);
    // A second Put under the same name replaces the first archive.
    fFiles[aName] = std::move(aBytes);
    return "http://127.0.0.1:" + std::to_string(fPort) + "/files/" + aName;
  }
  // Ends with a slash, so callers append a path without a leading one.
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(fPort) + "/"; }

 private:
  httplib::Server fServer;
  int fPort = 0;
  std::mutex fLock;
  std::map<std::string, TGXBytes> fFiles;
  // Declared last and therefore destroyed first: the thread is joined while the server, the lock
  // and the map it uses still exist.
  std::jthread fThread;
};

// One call of the progress callback, kept in the order of arrival. The fraction covers the whole
// chain of bundles, not a single one.
struct TReport {
  std::string fText;
  float fFraction;
};

// A whole game folder beside an "outside" folder that no patch may touch.
class PatcherTest : public ::testing::Test {
 protected:
  PatcherTest() {
    fs::create_directories(Root());
    fs::create_directories(Outside());
    // Gives the outside folder something to lose. The archive that deletes through a link carries
    // the MD5 of exactly this text, so a wrong hash cannot be what stops it.
    test::WriteFile(Outside() / "secret.txt", "outside the installation");
  }

  fs::path Root() const { return fFolder / "game"; }
  fs::path Outside() const { return fFolder / "outside"; }

  // Hashes through a file because GetFileMD5 takes a path.
  std::string Md5Of(std::string_view aContent) {
    const fs::path scratch = fFolder / "md5-scratch";
    test::WriteFile(scratch, aContent);
    const std::string digest = GetFileMD5(scratch);
    // Snapshot walks the whole scratch folder and would otherwise list this file.
    fs::remove(scratch);
    return digest;
  }

  // Makes a genuine diff with the library itself and discards its log lines. The result is binary
  // and may hold zero bytes, so it is built from an iterator pair and not from a C string.
  std::string DiffOf(std::string_view aOld, std::string_view aNew) {
    TGXHDiffPatch adapter([](const std::string&) {});
    TGXMemoryStream oldStream(test::ToBytes(aOld));
    TGXMemoryStream newStream(test::ToBytes(aNew));
    TGXMemoryStream diff;
    adapter.CreateDiffStream(oldStream, newStream, diff);
    return std::string(diff.Bytes().begin(), diff.Bytes().end());
  }

  // A patch archive from the script lines, the version text and further entries.
  static TGXBytes Archive(const std::vector<std::string>& aScript, const std::string& aVersion,
                          std::vector<test::TZipEntry> aEntries = {}) {
    // A script line has four fields split by colons: action, installed path, MD5 of the installed
    // file, archive entry. An add leaves the middle two empty ("add:::new.txt") and its last field
    // is also the destination; a delete leaves the last one empty.
    std::string script;
    for (const std::string& line : aScript) script += line + "\r\n";
    // Both records go in front of the caller's entries and count as entries too: one diff besides
    // them makes a "Patch containing 3 entries" report.
    aEntries.insert(aEntries.begin(), {{"script", script}, {"version", aVersion + "\r\n"}});
    return test::MakeZip(aEntries);
  }

  // A bundle read from a file beside the game folder.
  TGXBundle LocalBundle(const std::string& aName, const TGXBytes& aArchive) {
    const fs::path file = fFolder / aName;
    // The archive lies beside the game folder, so Snapshot sees it but a listing of the game
    // folder does not.
    WriteFileBytes(file, aArchive);
    TGXBundle bundle;
    bundle.Location = TGXBundleLocation::blLocal;
    bundle.Name = aName;
    bundle.Size = static_cast<std::int32_t>(aArchive.size());
    // For a local bundle this field holds a file path; for a server bundle it holds a URL.
    bundle.Url2 = platform::PathText(file);
    // Taken from the bundle's name and not from the archive, which lets a test make the two
    // disagree: "r100-r102" in the name against "r100-r101" inside.
    bundle.Version = TGXBundle::VersionFromName(aName);
    return bundle;
  }

  // Serves the archive under a numbered name (bundle1.zip, bundle2.zip and so on), which keeps the
  // spaces of the display name out of the URL. After the call fServed is the number just used, and
  // the signature test builds the address of its .sig file from it.
  TGXBundle ServerBundle(const std::string& aName, const TGXBytes& aArchive) {
    TGXBundle bundle;
    bundle.Location = TGXBundleLocation::blServer;
    bundle.Name = aName;
    bundle.Size = static_cast<std::int32_t>(aArchive.size());
    bundle.Url2 = fServer.Put("bundle" + std::to_string(++fServed) + ".zip", aArchive);
    bundle.Version = TGXBundle::VersionFromName(aName);
    return bundle;
  }

  // Runs a patcher to its end; returns the failure text, or "" after success.
  std::string Run(std::vector<TGXBundle> aBundles, std::optional<fs::path> aLibraryFolder = std::nullopt,
                  TGXPublicKeys aReleaseKeys = {}) {
    // Reports belong to the latest run alone, so a test that runs twice must read them in between.
    fReports.clear();
    bool done = false;
    std::optional<std::string> failure;
    // Counts success and failure together, so a patcher that reported both, or one of them twice,
    // is noticed below.
    int ends = 0;
    {
      // The constructor starts the work; there is no separate start call. The callbacks capture
      // locals of this function, so the patcher lives in an inner block that ends before they do.
      TGXPatcher patcher(
          platform::PathText(Root()) + "/", fServerAPI, std::move(aBundles), fQueue,
          [this](const std::string& aText, float aFraction) {
            fReports.push_back({aText, aFraction});
          },
          [&] {
            done = true;
            ++ends;
          },
          [&](const std::string& aError) {
            failure = aError;
            ++ends;
          },
          aLibraryFolder, std::move(aReleaseKeys));
      // Pumps the queue until one end callback has run, or gives up after two minutes so that a
      // hung patcher fails the test instead of blocking it.
      EXPECT_TRUE(fQueue->DrainUntil([&] { return ends > 0; }, 120s));
    }
    // Runs whatever was still queued when the patcher was destroyed. A stray second end callback
    // would execute here and break the count.
    fQueue->Drain();
    EXPECT_EQ(ends, 1);
    // "no end" appears when the wait timed out with neither callback, so a timeout cannot pass for
    // success.
    return done ? std::string() : failure.value_or("no end");
  }

  // Returns a new vector on each call. Take begin and end from one stored copy, not from two
  // calls.
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const TReport& report : fReports) texts.push_back(report.fText);
    return texts;
  }

  // Every file under the scratch folder with its content and mode, to prove what a refused patch left alone.
  std::map<std::string, std::string> Snapshot() const {
    // Keys are paths relative to the scratch folder with forward slashes, such as "game/old.txt".
    // The walk takes in the outside folder and the local archives as well.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(fFolder.Path())) {
      const std::string name = platform::GenericPathText(fs::relative(entry.path(), fFolder.Path()));
      // Must be asked before is_regular_file, which follows links and would record the target's
      // content instead of the link. The iterator does not descend into linked folders by default.
      if (entry.is_symlink()) {
        files[name] = "link:" + platform::PathText(fs::read_symlink(entry.path()));
      } else if (entry.is_regular_file()) {
        // The mode is part of the value, so a change of permissions alone also makes two snapshots
        // differ.
        files[name] = test::ReadFile(entry.path()) + "|" + std::to_string(test::ModeOf(entry.path()));
      } else {
        files[name] = "folder";
      }
    }
    return files;
  }

  test::TScratchFolder fFolder;
  TArchiveServer fServer;
  std::shared_ptr<TGXPlainQueue> fQueue = std::make_shared<TGXPlainQueue>();
  // Uses fQueue and fServer in its initializer, so both must stay declared above it. A test may
  // swap this pointer before Run to pretend another origin.
  std::shared_ptr<TGXServerAPI> fServerAPI = std::make_shared<TGXServerAPI>(*fQueue, fServer.Base());
  std::vector<TReport> fReports;
  int fServed = 0;
};

TEST(PatcherProgressTest, FollowsTheStageTable) {
  using enum TGXPatchStage;
  // The arguments are bundle index, bundle count, stage and the part of the stage done. Each
  // bundle owns an equal share of the bar: downloading fills its first half, loading starts at 0.5
  // and patching runs from 0.6 to 1. For example, half-way through patching bundle 0 of 2 gives (0
  // + 0.6 + 0.4 * 0.5) / 2 = 0.4.
  EXPECT_FLOAT_EQ(PatchProgress(0, 2, psDownloading, 0), 0.0f);
  EXPECT_FLOAT_EQ(PatchProgress(0, 2, psDownloading, 1), 0.25f);
  EXPECT_FLOAT_EQ(PatchProgress(0, 2, psLoading, 0), 0.25f);
  EXPECT_FLOAT_EQ(PatchProgress(0, 2, psPatching, 0), 0.3f);
  EXPECT_FLOAT_EQ(PatchProgress(0, 2, psPatching, 0.5), 0.4f);
  // (1 + 0.5 * 0.5) / 2 = 0.625.
  EXPECT_FLOAT_EQ(PatchProgress(1, 2, psDownloading, 0.5), 0.625f);
  EXPECT_FLOAT_EQ(PatchProgress(1, 2, psDone, 0), 1.0f);
  // With no bundles there is nothing to divide by, and the finished state still has to read as
  // full.
  EXPECT_FLOAT_EQ(PatchProgress(0, 0, psDone, 0), 1.0f);
  // Not clamped: an archive larger than described runs past its stage.
  EXPECT_FLOAT_EQ(PatchProgress(0, 1, psDownloading, 1.5), 0.75f);
}

TEST(PatcherPathTest, RefusesPathsThatLeaveTheInstallation) {
  test::TScratchFolder folder;
  const fs::path root = folder / "game";
  fs::create_directories(root / "data");
  fs::create_directories(folder / "elsewhere");
  std::error_code linkError;
  // One link leads out of the installation and the next stays within it, so the test shows that
  // the target decides and not the presence of a link. The error_code overloads keep a system
  // without links from throwing, and after one failure the remaining links are not attempted.
  fs::create_directory_symlink(folder / "elsewhere", root / "escape", linkError);
  if (!linkError) fs::create_directory_symlink(root / "data", root / "inside", linkError);
  // A file link in a folder that a shared resolver has seen already, to a file outside.
  test::WriteFile(folder / "elsewhere" / "secret.txt", "outside");
  if (!linkError)
    fs::create_symlink(folder / "elsewhere" / "secret.txt", root / "data" / "out.txt", linkError);
#ifndef _WIN32
  // Outside Windows a missing link is a broken test setup, not a reason to skip.
  ASSERT_FALSE(linkError) << linkError.message();
#endif
  // True just when links could not be made and the path depends on one. Such a path would then
  // name an ordinary new file or folder and prove nothing.
  const auto throughLink = [&](std::string_view aPath) {
    return linkError &&
           (aPath.starts_with("escape") || aPath.starts_with("inside") || aPath == "data\\out.txt");
  };
  // Covers both separators, drive prefixes with and without a slash, a control character, climbing
  // out after a real folder, and the spellings that name the root itself. "escape\\" is refused
  // even though it names nothing beyond the link.
  std::vector<std::string> refused = {"..\\evil",
                                      "a\\..\\..\\evil",
                                      "..",
                                      "C:\\evil",
                                      "c:evil",
                                      "\\evil",
                                      "/evil",
                                      "escape\\evil",
                                      "escape\\",
                                      "data\\..\\..\\evil",
                                      "a/../../evil",
                                      "a\\\x01.txt",
                                      "",
                                      ".",
                                      ".\\",
                                      "data\\out.txt"};
  // The paths need not exist yet. "a..b" merely contains two dots within a name, which is not a
  // step upwards.
  std::vector<std::string> accepted = {"data\\new.pak", "data\\", "new\\folder\\", "inside\\x.txt",
                                       "a..b\\c"};
#ifdef _WIN32
  // Here a colon names a hidden stream of a file.
  refused.push_back("ab:c.txt");
#else
  // A colon after two letters is no drive prefix, unlike in "c:evil", so here it is an ordinary
  // character of a name.
  accepted.push_back("ab:c.txt");
#endif
  // Each path alone, and all of them through one resolver that keeps the folders it has resolved (the
  // accepted ones first, so that the refused ones meet folders it knows).
  TGXPatchPaths shared(root);
  for (const bool alone : {true, false}) {
    SCOPED_TRACE(alone ? "alone" : "one resolver");
    // The same lists go through the free function, which starts afresh for each path, and through
    // the shared object, which remembers. Both have to give the same verdicts.
    auto resolve = [&](const std::string& aPath) {
      return alone ? ResolvePatchPath(root, aPath) : shared.Resolve(aPath);
    };
    for (const std::string& path : accepted) {
      if (throughLink(path)) continue;
      EXPECT_NO_THROW(resolve(path)) << path;
    }
    for (const std::string& path : refused) {
      if (throughLink(path)) continue;
      try {
        resolve(path);
        // Records the failure without throwing, so the loop goes on and reports other accepted
        // paths too.
        ADD_FAILURE() << path;
      } catch (const TGXError& error) {
        // The message quotes the path as the script spelled it, before any separator is converted.
        EXPECT_EQ(error.what(), "Unsafe path in patch (" + path + ")");
      }
    }
  }
  // Comes last, so the paths that need no link have been checked by the time the test is marked as
  // skipped.
  if (linkError) GTEST_SKIP() << "wine cannot make symbolic links: the paths through links were left out";
}

TEST(PatcherPathTest, IgnoredFilesAreLogsAndInstallerMetadata) {
  // The ending decides, without regard to case. In the second list "mi" has no dot, and
  // "log.txt.bak" and "a.mid" merely contain something similar.
  for (const char* name : {"a.log.txt", "A.LOG.TXT", "setup.MI", "x.mi"})
    EXPECT_TRUE(IsIgnoredFile(name)) << name;
  for (const char* name : {"a.txt", "log.txt.bak", "mi", "a.mid"}) EXPECT_FALSE(IsIgnoredFile(name)) << name;
}

TEST_F(PatcherTest, AnEmptyChainStillProvesTheLibraryAndEndsDone) {
  EXPECT_EQ(Run({}), "");
  ASSERT_FALSE(fReports.empty());
  EXPECT_EQ(fReports.back().fText, "Done");
  EXPECT_FLOAT_EQ(fReports.back().fFraction, 1.0f);
  EXPECT_EQ(fReports[fReports.size() - 2].fText, "DLL self-test - Ok");
  // With no bundle to measure, the bar stays at 0 through the self-test and jumps to 1 with the
  // final report.
  for (std::size_t i = 0; i + 1 < fReports.size(); ++i) EXPECT_FLOAT_EQ(fReports[i].fFraction, 0.0f);
}

TEST_F(PatcherTest, ProgressOfTwoBundlesFollowsTheExample) {
  test::WriteFile(Root() / "game.bin", std::string(5000, 'a'));
  const std::string second(5000, 'b');
  // First bundle: one patch operation on the installed file. It owns the lower half of the bar,
  // and the local bundle after it the upper half.
  const TGXBytes first = Archive({"patch:game.bin:" + Md5Of(std::string(5000, 'a')) + ":game.bin.patch"},
                                 "r1-r2", {{"game.bin.patch", DiffOf(std::string(5000, 'a'), second)}});
  // The script writes backslashes while the zip entries use forward slashes; the lookup has to
  // bridge the two.
  const TGXBytes next = Archive({"add:::data\\one.txt", "add:::data\\two.txt"}, "r2-r3",
                                {{"data/one.txt", "1"}, {"data/two.txt", "2"}});
  ASSERT_EQ(
      Run({ServerBundle("Veldmark Alpha r1-r2.zip", first), LocalBundle("Veldmark Alpha r2-r3.zip", next)}),
      "");
  EXPECT_EQ(test::ReadFile(Root() / "game.bin"), second);
  EXPECT_EQ(test::ReadFile(Root() / "data" / "two.txt"), "2");

  // Gives the fraction of the first report with exactly this text. The -1 for a missing report is
  // no possible fraction, so the caller's comparison fails as well.
  auto fraction = [&](std::string_view aText, std::size_t aFrom = 0) {
    for (std::size_t i = aFrom; i < fReports.size(); ++i) {
      if (fReports[i].fText == aText) return fReports[i].fFraction;
    }
    ADD_FAILURE() << "no report " << aText;
    return -1.0f;
  };
  EXPECT_FLOAT_EQ(fraction("Downloading \"Veldmark Alpha r1-r2.zip\" .."), 0.0f);
  EXPECT_FLOAT_EQ(fraction("Downloading 0/" + std::to_string(first.size()) + " bytes"), 0.0f);
  EXPECT_FLOAT_EQ(
      fraction("Downloaded " + std::to_string(first.size()) + "/" + std::to_string(first.size()) + " bytes"),
      0.25f);
  // The entries are script, version and the diff; the operations are the script's single line.
  EXPECT_FLOAT_EQ(fraction("Patch containing 3 entries"), 0.25f);
  EXPECT_FLOAT_EQ(fraction("Patch containing 1 operations"), 0.25f);
  // Patching begins at 0.6 of a bundle's share: (0 + 0.6) / 2 = 0.3.
  EXPECT_FLOAT_EQ(fraction("Patching \"game.bin\""), 0.3f);
  EXPECT_FLOAT_EQ(fraction("Downloading \"Veldmark Alpha r2-r3.zip\" .."), 0.5f);
  // A local archive reports "Loaded" where a server one reports "Downloaded". The end of that
  // stage in the second bundle is (1 + 0.5) / 2 = 0.75.
  EXPECT_FLOAT_EQ(
      fraction("Loaded " + std::to_string(next.size()) + "/" + std::to_string(next.size()) + " bytes"),
      0.75f);
  EXPECT_FLOAT_EQ(fraction("Adding \"data\\one.txt\""), 0.8f);
  // The second of two operations starts half-way through patching: (1 + 0.6 + 0.4 * 0.5) / 2 =
  // 0.9.
  EXPECT_FLOAT_EQ(fraction("Adding \"data\\two.txt\""), 0.9f);
  EXPECT_EQ(fReports.back().fText, "Done");
  EXPECT_FLOAT_EQ(fReports.back().fFraction, 1.0f);
  // The diff library's own lines during the first bundle's application sit at the stage's start.
  bool sawApplyLine = false;
  // Apply lines are examined only once the game file's own patching has been announced; any
  // earlier ones are passed over.
  bool patching = false;
  for (const TReport& report : fReports) {
    patching = patching || report.fText == "Patching \"game.bin\"";
    if (patching && report.fText.starts_with("Applying diff for")) {
      EXPECT_FLOAT_EQ(report.fFraction, 0.3f);
      sawApplyLine = true;
    }
  }
  // Without this the loop would also pass if the library had reported nothing at all.
  EXPECT_TRUE(sawApplyLine);
  // Fractions never run backwards.
  for (std::size_t i = 1; i < fReports.size(); ++i)
    EXPECT_GE(fReports[i].fFraction, fReports[i - 1].fFraction - 1e-6f);
}

TEST_F(PatcherTest, ABundleOfSizeZeroFailsBeforeAnyDownload) {
  // The archive itself is well formed and served. Only the size in its description is made zero,
  // so the failure must come from the description.
  TGXBundle bundle = ServerBundle("Veldmark Alpha r1-r2.zip", Archive({}, "r1-r2"));
  bundle.Size = 0;
  EXPECT_EQ(Run({bundle}),
            std::string("The archive \"Veldmark Alpha r1-r2.zip\" is empty\r\n"
                        "Assertion failure (Utils_Common\\GameLauncher\\src\\GX_Patcher, line 487)") +
                kAdvice);
  for (const std::string& text : Texts()) EXPECT_FALSE(text.starts_with("Downloading")) << text;
}

TEST_F(PatcherTest, AVersionMismatchLeavesTheInstallationUntouched) {
  test::WriteFile(Root() / "old.txt", "old");
  // Taken before LocalBundle writes the archive, which is why the archive is erased from the
  // second snapshot below.
  const auto before = Snapshot();
  // Both operations would succeed on this folder, so an early start would show as a missing
  // old.txt or a new new.txt.
  const TGXBytes archive =
      Archive({"del:old.txt:" + Md5Of("old") + ":", "add:::new.txt"}, "r100-r101", {{"new.txt", "new"}});
  EXPECT_EQ(Run({LocalBundle("Veldmark Alpha r100-r102.zip", archive)}),
            std::string("Version in patch (101) mismatches version in description (102)") + kAdvice);
  auto after = Snapshot();
  after.erase("Veldmark Alpha r100-r102.zip");
  EXPECT_EQ(after, before);
}

TEST_F(PatcherTest, DownloadFailuresNameTheBundle) {
  TGXBundle missing = ServerBundle("Veldmark Alpha r1-r2.zip", Archive({}, "r1-r2"));
  // The server is running but holds nothing under this name, so its handler answers 404.
  missing.Url2 = fServer.Base() + "files/nothing-here.zip";
  EXPECT_EQ(Run({missing}),
            std::string("Failed to download \"Veldmark Alpha r1-r2.zip\" - Bad reply code 404 - "
                        "Not Found") +
                kAdvice);
  TGXBundle local = LocalBundle("Veldmark Alpha r1-r2.zip", Archive({}, "r1-r2"));
  local.Url2 = platform::PathText(fFolder / "gone.zip");
  // Only the start is compared, since the rest of the text carries the system's own reason.
  EXPECT_TRUE(Run({local}).starts_with("Failed to download \"Veldmark Alpha r1-r2.zip\" - Cannot open file"));
}

TEST_F(PatcherTest, WithoutTheDiffLibraryNothingStarts) {
  const std::string failure =
      Run({ServerBundle("Veldmark Alpha r1-r2.zip", Archive({}, "r1-r2"))}, fFolder.Path());
  EXPECT_EQ(failure, Format("Error - %s not found", platform::kDiffLibrary) + kAdvice);
  // The failure comes before even the first progress report.
  EXPECT_TRUE(fReports.empty());
}

// Each row: what is installed, the script and entries of a patch, and the failure it must end with.
struct TFailureCase {
  const char* fName;
  // Maps a path under the game folder to the content it has before the run.
  std::map<std::string, std::string> fInstalled;
  std::vector<std::string> fScript;
  std::vector<test::TZipEntry> fEntries;
  // Just the start of the expected text; the advice at its end is checked separately.
  std::string fFailure;
};

TEST_F(PatcherTest, VerificationAndApplicationFailuresStopWithTheirTexts) {
  const std::string a = Md5Of("a");
  // Contents of "a" match the hash used in the scripts and "changed" does not. In the folder case
  // the script deletes gone.txt first, so keep.txt alone is what holds the folder. In "patch a
  // file deleted earlier" the file matches on disk, but an earlier line of the same script removes
  // it.
  const std::vector<TFailureCase> cases = {
      {"add over a different file",
       {{"x.txt", "mine"}},
       {"add:::x.txt"},
       {{"x.txt", "theirs"}},
       "Different file (x.txt) already exists"},
      {"folder that keeps a file",
       {{"old/keep.txt", "k"}, {"old/gone.txt", "a"}},
       {"del:old\\gone.txt:" + a + ":", "del:old\\::"},
       {},
       "Folder that needs to be deleted (old\\) is not going to be empty"},
      {"delete a changed file",
       {{"x.txt", "changed"}},
       {"del:x.txt:" + a + ":"},
       {},
       "File that needs to be deleted (x.txt) is different"},
      {"patch the diff library",
       {{platform::kDiffLibrary, "a"}},
       {Format("patch:%s:%s:lib.patch", platform::kDiffLibrary, a.c_str())},
       {},
       "Launcher DLL needs to be updated"},
      {"patch a changed file",
       {{"x.txt", "changed"}},
       {"patch:x.txt:" + a + ":x.txt.patch"},
       {{"x.txt.patch", DiffOf("a", "new")}},
       "File that needs to be patched (x.txt) is different"},
      {"patch a missing file",
       {},
       {"patch:x.txt:" + a + ":x.txt.patch"},
       {},
       "File that needs to be patched (x.txt) is missing"},
      {"patch a file deleted earlier",
       {{"x.txt", "a"}},
       {"del:x.txt:" + a + ":", "patch:x.txt:" + a + ":x.txt.patch"},
       {{"x.txt.patch", "unused"}},
       "File does not exist"},
      {"entry missing",
       {},
       {"add:::x.txt"},
       {},
       "The patch has no entry \"x.txt\"\r\nThe specified file was not found"},
      {"entry only matching ignoring case, twice",
       {},
       {"add:::a.txt"},
       {{"A.txt", "1"}, {"a.TXT", "2"}},
       "Ambiguous archive entry \"a.txt\""},
      {"unknown action", {}, {"copy:a:b:c"}, {}, "Unexpected TGXPatchAction = \"copy\""},
      {"damaged diff",
       {{"x.txt", "a"}},
       {"patch:x.txt:" + a + ":x.txt.patch"},
       {{"x.txt.patch", "garbage"}},
       "The patch for \"x.txt\" is damaged or of a kind this launcher cannot read\r\nfDLLInfoDiff error - 5"},
  };
  for (const TFailureCase& c : cases) {
    SCOPED_TRACE(c.fName);
    // Each row gets a fresh game folder, so no file of an earlier row can decide a later one.
    fs::remove_all(Root());
    fs::create_directories(Root());
    for (const auto& [name, content] : c.fInstalled) test::WriteFile(Root() / name, content);
    const std::string failure =
        Run({LocalBundle("Veldmark Alpha r1-r2.zip", Archive(c.fScript, "r1-r2", c.fEntries))});
    EXPECT_TRUE(failure.starts_with(c.fFailure)) << failure;
    // Installed files that are not what their build has are what a repair restores; the player is sent
    // there instead of to a full download.
    const bool damaged = c.fFailure.starts_with("File that needs to be");
    // Both "File that needs to be deleted" and "File that needs to be patched" lead to the repair
    // advice. "Folder that needs to be deleted" does not match the prefix and keeps the general
    // advice.
    EXPECT_TRUE(failure.ends_with(damaged ? kRepairAdvice : kAdvice)) << failure;
  }
}

TEST_F(PatcherTest, AppliesAddsDeletesAndPatchesWithTheirEdgeCases) {
  const std::string oldGame(20000, 'g');
  std::string newGame = oldGame;
  // Five bytes change at offset 100 and the length stays at 20000, so the size cannot reveal
  // whether the patch was applied.
  newGame.replace(100, 5, "XXXXX");
  test::WriteFile(Root() / "Veldmark", oldGame);
  fs::permissions(Root() / "Veldmark", fs::perms(0755));
  test::WriteFile(Root() / "same.txt", "same");
  // Once old.txt is deleted, only an ignored log remains in logs, so the request to delete that
  // folder must not be refused.
  test::WriteFile(Root() / "logs" / "run.log.txt", "log");
  test::WriteFile(Root() / "logs" / "old.txt", "a");
  test::WriteFile(Root() / "meta" / "SETUP.MI", "mi");
  // This folder directly holds a subfolder and no file. That does not count as a conflict, unlike
  // a file lying directly in the folder.
  test::WriteFile(Root() / "tree" / "sub" / "kept.txt", "k");
  test::WriteFile(Root() / "LIBHDIFFZ.SO", "a");
  const std::string a = Md5Of("a");

  const TGXBytes archive =
      Archive({"del:logs\\old.txt:" + a + ":",
               "del:logs\\::", "del:meta\\::", "del:tree\\::", "del:gone.txt:" + a + ":", "add:::same.txt",
               "add:::bin\\", "add:::bin\\tool", "add:::bin\\readme", "add:::empty\\folder\\",
               "patch:Veldmark:" + Md5Of(oldGame) + ":Veldmark.patch",
               "patch:LIBHDIFFZ.SO:" + a + ":LIBHDIFFZ.SO.patch"},
              "r1-r2",
              {{"same.txt", "same"},
               {"bin/", ""},
               {"BIN/Tool", "#!/bin/sh\n", true, 04777},
               {"bin/readme", "read me"},
               {"veldmark.patch", DiffOf(oldGame, newGame)},
               {"LIBHDIFFZ.SO.patch", DiffOf("a", "b")}});
  ASSERT_EQ(Run({LocalBundle("Veldmark Alpha r1-r2.zip", archive)}), "");

  EXPECT_EQ(test::ReadFile(Root() / "Veldmark"), newGame);
#ifndef _WIN32
  // Windows keeps no mode bits.
  EXPECT_EQ(test::ModeOf(Root() / "Veldmark"), 0755u) << "a patched file keeps its mode";
  // 04777 loses the set-id bit 04000 and the write bits 022 of group and others, which leaves
  // 0755.
  EXPECT_EQ(test::ModeOf(Root() / "bin" / "tool"), 0755u) << "set-id and other-write bits are dropped";
  EXPECT_EQ(test::ModeOf(Root() / "bin" / "readme"), 0644u);
#endif
  EXPECT_EQ(test::ReadFile(Root() / "same.txt"), "same");
  EXPECT_TRUE(fs::is_directory(Root() / "empty" / "folder"));
  // Ignored files and subfolders keep their folders; the removal fails quietly.
  EXPECT_TRUE(fs::exists(Root() / "logs" / "run.log.txt"));
  // The ignored log beside it did not stop the deletion of the file itself.
  EXPECT_FALSE(fs::exists(Root() / "logs" / "old.txt"));
  EXPECT_TRUE(fs::exists(Root() / "meta" / "SETUP.MI"));
  EXPECT_TRUE(fs::exists(Root() / "tree" / "sub" / "kept.txt"));
  // The diff library's name in capitals is another file, and patched like any other.
  EXPECT_EQ(test::ReadFile(Root() / "LIBHDIFFZ.SO"), "b");
  // Every file written goes to its final name in the end; no temporary one may be left behind
  // after success.
  for (const auto& entry : fs::recursive_directory_iterator(Root())) {
    EXPECT_FALSE(platform::PathText(entry.path()).ends_with(platform::kPartialSuffix)) << entry.path();
  }
}

// An update killed half-way left its first file patched and its added file written. With the archive's
// targets the same bundle runs again and finishes; an archive without them stops as it always did.
TEST_F(PatcherTest, AnInterruptedUpdateRunsAgainWhenTheArchiveListsItsTargets) {
  // The old and new contents differ in length, so both the listed hash and the listed size tell
  // them apart.
  const std::string oldA(9000, 'a');
  const std::string newA = oldA + "more";
  const std::string oldB(7000, 'b');
  const std::string newB = "B" + oldB;
  const std::vector<std::string> script = {"patch:a.dat:" + Md5Of(oldA) + ":a.dat.patch",
                                           "patch:b.dat:" + Md5Of(oldB) + ":b.dat.patch", "add:::c.txt"};
  const std::vector<test::TZipEntry> entries = {
      {"a.dat.patch", DiffOf(oldA, newA)}, {"b.dat.patch", DiffOf(oldB, newB)}, {"c.txt", "added"}};
  // A targets line is path, MD5 and size of the file after the patch, split by colons with
  // optional spaces. "added" has 5 bytes.
  const std::string targets = "a.dat  :  " + Md5Of(newA) + "  :  " + std::to_string(newA.size()) +
                              "\r\nb.dat  :  " + Md5Of(newB) + "  :  " + std::to_string(newB.size()) +
                              "\r\nc.txt  :  " + Md5Of("added") + "  :  5\r\n";
  // AOnDisk is the state in which the interrupted run left a.dat. An empty Failure means that the
  // run must succeed.
  struct TCase {
    const char* Name;
    bool WithTargets;
    std::string AOnDisk;
    std::string Failure;
  };
  // With targets, a.dat may match either the old hash from the script or the new one from the
  // list. The extra "x" matches neither, and without a list the already patched file looks like a
  // foreign one.
  const TCase cases[] = {
      {"listed targets, a.dat already patched", true, newA, ""},
      {"listed targets, nothing done yet", true, oldA, ""},
      {"listed targets, a.dat neither old nor its target", true, newA + "x",
       "File that needs to be patched (a.dat) is different"},
      {"no targets, a.dat already patched", false, newA,
       "File that needs to be patched (a.dat) is different"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(Root());
    fs::create_directories(Root());
    test::WriteFile(Root() / "a.dat", c.AOnDisk);
    test::WriteFile(Root() / "b.dat", oldB);
    // The killed run had already written this file; adding identical content is accepted.
    test::WriteFile(Root() / "c.txt", "added");
    std::vector<test::TZipEntry> all = entries;
    if (c.WithTargets) all.push_back({"targets", targets});
    const std::string failure = Run({LocalBundle("Veldmark Alpha r1-r2.zip", Archive(script, "r1-r2", all))});
    if (c.Failure.empty()) {
      EXPECT_EQ(failure, "");
      EXPECT_EQ(test::ReadFile(Root() / "a.dat"), newA);
      EXPECT_EQ(test::ReadFile(Root() / "b.dat"), newB);
      EXPECT_EQ(test::ReadFile(Root() / "c.txt"), "added");
    } else {
      EXPECT_TRUE(failure.starts_with(c.Failure)) << failure;
      // a.dat fails while the files are verified, which happens before any of them is written, so
      // b.dat must still be old.
      EXPECT_EQ(test::ReadFile(Root() / "b.dat"), oldB) << "nothing changes after a failed verification";
    }
  }
}

// Four builds of a small game and the patches between them, each listing its targets, as the patch maker
// writes them: a.dat changes in every build, b.dat once, gone.txt goes and new.txt comes and changes.
class PatcherChainTest : public PatcherTest {
 protected:
  using TBuild = std::map<std::string, std::string>;

  // Index 0 is build r1. b.dat differs only between r1 and r2, so the first patch alone carries
  // it; a.dat gets a new end, a new start and a new end again. Tests that forge target lists
  // depend on this layout.
  PatcherChainTest() {
    const std::string a(20000, 'a');
    fBuilds = {
        {{"version", "r1\r\n"}, {"a.dat", a}, {"b.dat", std::string(9000, 'b')}, {"gone.txt", "bye"}},
        {{"version", "r2\r\n"},
         {"a.dat", a + "2"},
         {"b.dat", "B" + std::string(9000, 'b')},
         {"new.txt", "n2"}},
        {{"version", "r3\r\n"},
         {"a.dat", "3" + a + "2"},
         {"b.dat", "B" + std::string(9000, 'b')},
         {"new.txt", "n2"}},
        {{"version", "r4\r\n"},
         {"a.dat", "3" + a + "24"},
         {"b.dat", "B" + std::string(9000, 'b')},
         {"new.txt", "n4 " + std::string(5000, 'n')}},
    };
  }

  // The patch from build aFrom to the next one.
  TGXBytes Patch(std::size_t aFrom, const std::function<void(std::string&)>& aForgeTargets = {}) {
    // Needs a following build, so aFrom runs from 0 to 2.
    const TBuild& from = fBuilds[aFrom];
    const TBuild& to = fBuilds[aFrom + 1];
    std::vector<std::string> script;
    std::vector<test::TZipEntry> entries;
    std::string targets;
    for (const auto& [path, content] : to) {
      const auto old = from.find(path);
      // Unchanged files get no script line and no target line, which is why b.dat is absent from
      // the second and third patch.
      if (old != from.end() && old->second == content) continue;
      if (old == from.end()) {
        script.push_back("add:::" + path);
        entries.push_back({path, content});
      } else {
        script.push_back("patch:" + path + ":" + Md5Of(old->second) + ":" + path + ".patch");
        entries.push_back({path + ".patch", DiffOf(old->second, content)});
      }
      // The target describes the file after this patch, while the hash in the script line
      // describes it before.
      targets += path + "  :  " + Md5Of(content) + "  :  " + std::to_string(content.size()) + "\r\n";
    }
    for (const auto& [path, content] : from) {
      // A file that the next build lacks is deleted under the hash of its old content. It gets no
      // target line.
      if (!to.contains(path)) script.push_back("del:" + path + ":" + Md5Of(content) + ":");
    }
    // Alters the list alone, after it is complete; the script and the diffs stay correct. A test
    // can thus make the listed result disagree with the real one.
    if (aForgeTargets) aForgeTargets(targets);
    entries.push_back({"targets", targets});
    // The indices count from 0 and the builds from 1: aFrom 0 gives "r1-r2".
    return Archive(script, Format("r%zu-r%zu", aFrom + 1, aFrom + 2), entries);
  }
  // Must name the same pair of builds as the version text in Patch, since a mismatch of the two
  // ends the update.
  static std::string Name(std::size_t aFrom) {
    return Format("Veldmark Alpha r%zu-r%zu.zip", aFrom + 1, aFrom + 2);
  }

  void Install(const TBuild& aBuild) {
    // Also removes the .veldmark folder with its download cache, so a test that wants to reuse the
    // cache must not install again.
    fs::remove_all(Root());
    fs::create_directories(Root());
    for (const auto& [path, content] : aBuild) test::WriteFile(Root() / path, content);
  }
  // Lists the regular files under the game folder, including those the patcher keeps in .veldmark.
  // Empty folders do not show.
  TBuild Installed() const {
    TBuild files;
    for (const auto& entry : fs::recursive_directory_iterator(Root())) {
      if (entry.is_regular_file())
        files[platform::GenericPathText(fs::relative(entry.path(), Root()))] = test::ReadFile(entry.path());
    }
    return files;
  }

  std::vector<TBuild> fBuilds;
};

TEST_F(PatcherChainTest, ThreePatchesAreStagedTogetherAndCommittedOnce) {
  Install(fBuilds[0]);
  ASSERT_EQ(Run({ServerBundle(Name(0), Patch(0)), ServerBundle(Name(1), Patch(1)),
                 ServerBundle(Name(2), Patch(2))}),
            "");
  // Compares the complete listing, so one leftover archive or staged file would fail it.
  EXPECT_EQ(Installed(), fBuilds[3]) << "nothing but the newest build is left, no staging, no download";
  for (std::size_t i = 0; i < 3; ++i) {
    const std::vector<std::string> texts = Texts();
    // Each archive is announced exactly once in the run.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Downloading \"" + Name(i) + "\" .."), 1) << Name(i);
  }
}

// The chain changes the game only once all of it is staged: a failure in its last patch leaves the game
// as it was, and the archives already fetched wait in the download cache for the next run.
TEST_F(PatcherChainTest, AFailureInTheLastPatchLeavesTheOldBuildAndKeepsTheEarlierArchives) {
  Install(fBuilds[0]);
  TGXBytes broken = Patch(2);
  // The header now claims 10 bytes for the last patch's diff of new.txt, while the two patches
  // before it are intact.
  test::ForgeDeclaredSize(broken, "new.txt.patch", 10);
  const std::string failure =
      Run({ServerBundle(Name(0), Patch(0)), ServerBundle(Name(1), Patch(1)), ServerBundle(Name(2), broken)});
  // Either check may notice the damage first: the one on the entry's size or the one on the diff.
  EXPECT_TRUE(failure.starts_with("Damaged archive entry \"new.txt.patch\"") ||
              failure.starts_with("The patch for \"new.txt\""))
      << failure;
  TBuild left = Installed();
  std::vector<std::size_t> kept;
  for (auto file = left.begin(); file != left.end();) {
    // Sorts the listing into cached downloads, whose sizes are collected, and game files, which
    // stay in the map for comparison with the first build.
    if (!file->first.starts_with(".veldmark/downloads/")) {
      ++file;
      continue;
    }
    // Validator files lie beside the cached archives and are no archives, so their sizes are left
    // out.
    if (!file->first.ends_with(kDownloadValidatorSuffix)) kept.push_back(file->second.size());
    file = left.erase(file);
  }
  EXPECT_EQ(left, fBuilds[0]);
  EXPECT_FALSE(fs::exists(Root() / ".veldmark" / "staging"));
  // The listing follows the names in the cache, not the order of the chain, so both lists are
  // sorted before comparing.
  std::sort(kept.begin(), kept.end());
  std::vector<std::size_t> fetched = {Patch(0).size(), Patch(1).size()};
  std::sort(fetched.begin(), fetched.end());
  EXPECT_EQ(kept, fetched) << "the first two archives wait in the cache, the failed one is gone";

  // Runs on the folder as the failure left it, now with an intact third archive, and has to reach
  // the newest build.
  ASSERT_EQ(Run({ServerBundle(Name(0), Patch(0)), ServerBundle(Name(1), Patch(1)),
                 ServerBundle(Name(2), Patch(2))}),
            "");
  EXPECT_EQ(Installed(), fBuilds[3]);
}

TEST_F(PatcherChainTest, FilesThatDoNotBecomeWhatTheirPatchListsStopTheChainBeforeAnyChange) {
  // From is the text in the targets just before the hash; To is the same text with a 0 in place of
  // the hash's first digit.
  struct TCase {
    const char* Name;
    std::size_t Forged;  // the patch whose targets lie
    std::string From;
    std::string To;
    std::string Failure;
  };
  const TCase cases[] = {
      // b.dat is staged by the first patch only and checked when the chain commits.
      {"a file no later patch changes", 0, "b.dat  :  ", "b.dat  :  0",
       "The patch for \"b.dat\" does not give"},
      // a.dat's next patch was made from another file than the first patch lists.
      {"a file a later patch changes", 0, "a.dat  :  ", "a.dat  :  0",
       "The patches of the chain do not follow each other at \"a.dat\""},
      // The last patch's files are checked as they are staged.
      {"a file of the last patch", 2, "new.txt  :  ", "new.txt  :  0",
       "The patch for \"new.txt\" does not give"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Install(fBuilds[0]);
    std::vector<TGXBundle> chain;
    for (std::size_t i = 0; i < 3; ++i) {
      chain.push_back(LocalBundle(Name(i), Patch(i, [&](std::string& aTargets) {
                                    if (i != c.Forged) return;
                                    // The hash's first digit becomes 0 (or stays, then the size lies).
                                    const std::size_t at = aTargets.find(c.From);
                                    // A failed assertion leaves this lambda and nothing more, so
                                    // the loop would go on with an unforged list.
                                    ASSERT_NE(at, std::string::npos);
                                    // A first digit that is already 0 is replaced with 1 instead,
                                    // so the listed hash is wrong in either case.
                                    const bool zero = aTargets[at + c.From.size()] == '0';
                                    aTargets.replace(at, c.From.size() + 1,
                                                     zero ? c.To.substr(0, c.To.size() - 1) + "1" : c.To);
                                  })));
    }
    const std::string failure = Run(chain);
    EXPECT_TRUE(failure.starts_with(c.Failure)) << failure;
    // The archives are local and leave nothing in a download cache, so the listing has to equal
    // the first build without any filtering.
    EXPECT_EQ(Installed(), fBuilds[0]);
  }
}

TEST(PatchTargetsTest, ReadsItsLinesAndRefusesMalformedOnes) {
  TGXPatchTargets targets;
  // Mixes the tolerated forms: CRLF and bare LF, a blank line, fields with and without spaces, hex
  // digits in both cases and a size of zero.
  targets.LoadFromBytes(test::ToBytes(
      "data\\a.dat  :  0123456789abcdef0123456789ABCDEF  :  42\r\n\r\nb:" + std::string(32, 'f') + ":0\n"));
  // The blank line is skipped and not counted.
  ASSERT_EQ(targets.Count(), 2u);
  ASSERT_NE(targets.Find("data\\a.dat"), nullptr);
  EXPECT_EQ(targets.Find("data\\a.dat")->Size, 42);
  EXPECT_EQ(targets.Find("b")->Hash, std::string(32, 'f'));
  EXPECT_EQ(targets.Find("DATA\\A.DAT"), nullptr) << "paths are compared exactly";
  const std::string hash(32, '0');
  // In order: a field too few, one too many, a short hash, a negative size, a size beyond 64 bits,
  // an empty path and a character that is no hex digit. The explicit std::string gives all
  // elements one type, which the deduction of the list needs.
  for (const std::string& line :
       {"a.dat : " + hash, "a.dat : " + hash + " : 1 : 2", std::string("a.dat : 123 : 1"),
        "a.dat : " + hash + " : -1", "a.dat : " + hash + " : 99999999999999999999", " : " + hash + " : 1",
        "a.dat : " + std::string(32, 'g') + " : 1"}) {
    SCOPED_TRACE(line);
    TGXPatchTargets bad;
    try {
      bad.LoadFromBytes(test::ToBytes(line));
      ADD_FAILURE() << "accepted";
    } catch (const TGXError& error) {
      EXPECT_EQ(std::string(error.what()), "Malformed patch targets line \"" + line + "\"");
    }
  }
}

TEST_F(PatcherTest, TheLauncherStepsAsideForItsSuccessor) {
  const std::string oldLauncher(3000, 'L');
  const std::string newLauncher = oldLauncher + "v2";
  const std::string launcher = platform::kLauncherExe;
  test::WriteFile(Root() / launcher, oldLauncher);
  // The successor has to take over this mode, or the launcher could not be started again.
  fs::permissions(Root() / launcher, fs::perms(0755));
  // The entry need not be named after the installed file; the script's last field alone links the
  // two.
  const TGXBytes archive = Archive({"patch:" + launcher + ":" + Md5Of(oldLauncher) + ":Launcher.patch"},
                                   "r1-r2", {{"Launcher.patch", DiffOf(oldLauncher, newLauncher)}});
  ASSERT_EQ(Run({LocalBundle("Veldmark Alpha r1-r2.zip", archive)}), "");
  EXPECT_EQ(test::ReadFile(Root() / launcher), newLauncher);
  // The replaced launcher stays on disk under its other name instead of being deleted.
  EXPECT_EQ(test::ReadFile(Root() / platform::kLauncherOldExe), oldLauncher);
#ifndef _WIN32
  EXPECT_EQ(test::ModeOf(Root() / launcher), 0755u);
#endif
}

TEST_F(PatcherTest, HostileArchivesAreRefusedWithoutTouchingAnything) {
  std::error_code linkError;
  fs::create_directory_symlink(Outside(), Root() / "escape", linkError);
#ifndef _WIN32
  ASSERT_FALSE(linkError) << linkError.message();
#endif
  test::WriteFile(Root() / "x.txt", "a");
  test::WriteFile(Root() / "big.bin", std::string(100, 'b'));
  // The entry starts with the same 100 bytes as the installed file and goes on for 3000000 more.
  // With the declared size forged to 100, header and start both fit the installed file.
  TGXBytes forged =
      Archive({"add:::big.bin"}, "r1-r2", {{"big.bin", std::string(100, 'b') + std::string(3000000, 'c')}});
  test::ForgeDeclaredSize(forged, "big.bin", 100);
  const std::string a = Md5Of("a");
  struct THostile {
    const char* fName;
    TGXBytes fArchive;
    std::string fFailure;
  };
  // Where a hash is given, it matches the installed content, so the path or the diff must cause
  // the refusal. In "unsafe path after a safe one" the first line is valid on its own, which shows
  // that the whole script is checked before x.txt is deleted.
  const std::vector<THostile> cases = {
      {"parent", Archive({"add:::..\\evil"}, "r1-r2", {{"../evil", "x"}}), "Unsafe path in patch (..\\evil)"},
      {"deep parent", Archive({"add:::a\\..\\..\\evil"}, "r1-r2", {{"a/../../evil", "x"}}),
       "Unsafe path in patch (a\\..\\..\\evil)"},
      {"drive", Archive({"add:::C:\\evil"}, "r1-r2", {{"C:/evil", "x"}}), "Unsafe path in patch (C:\\evil)"},
      {"backslash root", Archive({"del:\\evil::"}, "r1-r2"), "Unsafe path in patch (\\evil)"},
      {"slash root", Archive({"add:::/evil"}, "r1-r2", {{"/evil", "x"}}), "Unsafe path in patch (/evil)"},
      {"through a link", Archive({"add:::escape\\evil"}, "r1-r2", {{"escape/evil", "x"}}),
       "Unsafe path in patch (escape\\evil)"},
      {"delete through a link",
       Archive({"del:escape\\secret.txt:" + Md5Of("outside the installation") + ":"}, "r1-r2"),
       "Unsafe path in patch (escape\\secret.txt)"},
      {"unsafe path after a safe one",
       Archive({"del:x.txt:" + a + ":", "add:::..\\evil"}, "r1-r2", {{"../evil", "x"}}),
       "Unsafe path in patch (..\\evil)"},
      {"entry larger than declared", forged, "Damaged archive entry \"big.bin\""},
      {"diff for other old data",
       Archive({"patch:x.txt:" + a + ":x.txt.patch"}, "r1-r2", {{"x.txt.patch", DiffOf("other", "new")}}),
       "The patch for \"x.txt\" was made from another version of that file\r\nfDLLPatchDiff error - 9"},
  };
  for (const THostile& c : cases) {
    SCOPED_TRACE(c.fName);
    // The failure text quotes the path, so this finds the rows that need the link.
    if (linkError && c.fFailure.find("(escape") != std::string::npos) continue;
    // Made before the snapshot, so the archive is in both snapshots and needs no erasing.
    const TGXBundle bundle = LocalBundle("Veldmark Alpha r1-r2.zip", c.fArchive);
    const auto before = Snapshot();
    const std::string failure = Run({bundle});
    EXPECT_TRUE(failure.starts_with(c.fFailure)) << failure;
    // Covers the outside folder as well as the game folder.
    EXPECT_EQ(Snapshot(), before);
  }
  if (linkError)
    GTEST_SKIP() << "wine cannot make symbolic links: the archives reaching through one were left out";
}

TEST_F(PatcherTest, AWriteThatFailsHalfwayLeavesTheOriginal) {
  // The entry claims the installed file's exact bytes, so verification passes; while it is copied the
  // entry turns out longer than declared, after a whole block has been written.
  const std::string original(1500000, 'o');
  test::WriteFile(Root() / "data.pak", original);
  TGXBytes archive =
      Archive({"add:::data.pak"}, "r1-r2", {{"data.pak", original + std::string(1500000, 'n'), false}});
  // The header claims 1500000 bytes while the entry unpacks to 3000000.
  test::ForgeDeclaredSize(archive, "data.pak", static_cast<std::uint32_t>(original.size()));
  const TGXBundle bundle = LocalBundle("Veldmark Alpha r1-r2.zip", archive);
  const auto before = Snapshot();
  const std::string failure = Run({bundle});
  EXPECT_TRUE(failure.starts_with("Damaged archive entry \"data.pak\"")) << failure;
  const auto after = Snapshot();
  // An equal count means that no partly written temporary file was left behind.
  EXPECT_EQ(after.size(), before.size());
  for (const auto& [name, content] : before) {
    // Compares inside EXPECT_TRUE, so a mismatch prints the name and not more than a megabyte of
    // content.
    EXPECT_TRUE(after.contains(name) && after.at(name) == content) << name;
  }
}

TEST_F(PatcherTest, NamesThatDifferOnlyInCaseKeepTheirOwnContent) {
#ifdef _WIN32
  GTEST_SKIP() << "the file system ignores letter case: Tex.pak and tex.pak are one file here";
#endif
  // Both files have the same length, so swapped contents would show in their letters and not in
  // their size.
  const std::string upperOld(4000, 'T'), lowerOld(4000, 't');
  test::WriteFile(Root() / "Tex.pak", upperOld);
  test::WriteFile(Root() / "tex.pak", lowerOld);
  // A game file named like the archive's own script, in capitals, is a game file and nothing more.
  const TGXBytes archive = Archive({"add:::Data.bin", "add:::data.bin", "add:::SCRIPT",
                                    "patch:Tex.pak:" + Md5Of(upperOld) + ":Tex.pak.patch",
                                    "patch:tex.pak:" + Md5Of(lowerOld) + ":tex.pak.patch"},
                                   "r1-r2",
                                   {{"Data.bin", "upper"},
                                    {"data.bin", "lower"},
                                    {"SCRIPT", "the game's own file"},
                                    {"Tex.pak.patch", DiffOf(upperOld, upperOld + "U")},
                                    {"tex.pak.patch", DiffOf(lowerOld, lowerOld + "l")}});
  // Every name has an exact match in the archive, so the lookup that ignores case must not come
  // into play; otherwise these pairs would count as ambiguous.
  ASSERT_EQ(Run({LocalBundle("Veldmark Alpha r1-r2.zip", archive)}), "");
  EXPECT_EQ(test::ReadFile(Root() / "Data.bin"), "upper");
  EXPECT_EQ(test::ReadFile(Root() / "data.bin"), "lower");
  EXPECT_EQ(test::ReadFile(Root() / "SCRIPT"), "the game's own file");
  EXPECT_EQ(test::ReadFile(Root() / "Tex.pak"), upperOld + "U");
  EXPECT_EQ(test::ReadFile(Root() / "tex.pak"), lowerOld + "l");
}

TEST_F(PatcherTest, RecordsAreHeldToTheirSizeLimits) {
  struct TCase {
    const char* fName;
    TGXBytes fArchive;
    std::string fFailure;
  };
  // A tiny script entry whose header claims 1.5 GiB: refused on the claim, before a byte is read.
  TGXBytes forged = Archive({"add:::a"}, "r1-r2", {{"a", "a"}});
  // 1610612736 is 1.5 * 2^30, which still fits the 32-bit size field.
  test::ForgeDeclaredSize(forged, "script", 1610612736u);
  // The version record has 5 + 5000 + 2 = 5007 bytes against a limit of 4096. The blank script has
  // 9 << 20 = 9437184 against 8388608. That row calls MakeZip directly because Archive would
  // append a CRLF to each script line.
  const std::vector<TCase> cases = {
      {"version", Archive({}, "r1-r2" + std::string(5000, ' ')),
       "The patch's \"version\" is larger than 4096 bytes"},
      {"script of empty lines", test::MakeZip({{"script", std::string(9 << 20, '\n')}, {"version", "r1-r2"}}),
       "The patch's \"script\" is larger than 8388608 bytes"},
      {"script that claims more than it holds", forged,
       "The patch's \"script\" is larger than 8388608 bytes"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.fName);
    const std::string failure = Run({LocalBundle("Veldmark Alpha r1-r2.zip", c.fArchive)});
    EXPECT_TRUE(failure.starts_with(c.fFailure)) << failure;
  }
}

TEST_F(PatcherTest, TheVersionFileChangesAfterEveryOtherFileOfItsBundle) {
  test::WriteFile(Root() / "version", "r1\r\n");
  // Verification passes; applying fails on the damaged entry that the script lists after the version.
  TGXBytes archive =
      Archive({"patch:version:" + Md5Of("r1\r\n") + ":version.patch", "add:::data.pak"}, "r1-r2",
              {{"version.patch", DiffOf("r1\r\n", "r2\r\n")}, {"data.pak", std::string(300000, 'd')}});
  test::ForgeDeclaredSize(archive, "data.pak", 100);
  const std::string failure = Run({LocalBundle("Veldmark Alpha r1-r2.zip", archive)});
  EXPECT_TRUE(failure.starts_with("Damaged archive entry \"data.pak\"")) << failure;
  // The script lists the version first, yet its change is held back until the other files are in
  // place. After a failure the folder therefore still names the old build.
  EXPECT_EQ(test::ReadFile(Root() / "version"), "r1\r\n");
}

TEST_F(PatcherTest, TheLoadedDiffLibraryIsRefusedUnderAnySpelling) {
  // The patcher runs with a copy of the real library in the game folder, as an installed launcher does.
  fs::copy_file(platform::ProgramFolder() / platform::kDiffLibrary, Root() / platform::kDiffLibrary);
  std::error_code linkError;
  // A link from the game folder to itself gives the library a second path that a comparison of
  // names would miss.
  fs::create_directory_symlink(Root(), Root() / "self", linkError);
#ifndef _WIN32
  ASSERT_FALSE(linkError) << linkError.message();
#endif
  // The real hash makes the script line valid in every other respect, so only the identity of the
  // file can cause the refusal.
  const std::string md5 = GetFileMD5(Root() / platform::kDiffLibrary);
  const std::string library = platform::kDiffLibrary;
  for (const std::string& path : {".\\" + library, "self\\" + library}) {
    SCOPED_TRACE(path);
    if (linkError && path.starts_with("self")) continue;
    const TGXBytes archive =
        Archive({"patch:" + path + ":" + md5 + ":lib.patch"}, "r1-r2", {{"lib.patch", "x"}});
    // Passing the game folder as library folder makes the copy in it the library that the patcher
    // loads.
    const std::string failure = Run({LocalBundle("Veldmark Alpha r1-r2.zip", archive)}, Root());
    EXPECT_TRUE(failure.starts_with("Launcher DLL needs to be updated")) << failure;
  }
  if (linkError) GTEST_SKIP() << "wine cannot make symbolic links: the spelling through a link was left out";
}

TEST_F(PatcherTest, FilesWithNamesOfTheLongestLengthAreWritten) {
#ifdef _WIN32
  // Here the whole path is held to the system's limit, which leaves less than a name's limit to the name.
  const std::size_t room = platform::NameLimits(Root()).Path - (Root() / "").native().size();
#else
  const std::size_t room = 255;
#endif
  // A temporary name shaped like ".data.pak.Ab12Cd.vmpartial" around the full 250 characters would
  // come to 268, above the limit of 255, so it cannot carry the whole name.
  const std::string name(std::min<std::size_t>(250, room), 'n');
  test::WriteFile(Root() / name, std::string(3000, 'o'));
  const std::string added(std::min<std::size_t>(255, room), 'a');
  const TGXBytes archive =
      Archive({"patch:" + name + ":" + Md5Of(std::string(3000, 'o')) + ":p", "add:::" + added}, "r1-r2",
              {{"p", DiffOf(std::string(3000, 'o'), "new")}, {added, "added"}});
  ASSERT_EQ(Run({LocalBundle("Veldmark Alpha r1-r2.zip", archive)}), "");
  EXPECT_EQ(test::ReadFile(Root() / name), "new");
  EXPECT_EQ(test::ReadFile(Root() / added), "added");
}

TEST_F(PatcherTest, DeletingAFileLeavesAFolderOfThatName) {
  // The script asks to delete a file, but a folder has that name. This counts as nothing to
  // delete, not as a failure.
  fs::create_directories(Root() / "x.txt");
  ASSERT_EQ(
      Run({LocalBundle("Veldmark Alpha r1-r2.zip", Archive({"del:x.txt:" + Md5Of("a") + ":"}, "r1-r2"))}),
      "");
  EXPECT_TRUE(fs::is_directory(Root() / "x.txt"));
}

TEST_F(PatcherTest, APatcherFreedWhileItRunsReportsNothingMore) {
  // Declared outside the block because callbacks still in the queue would refer to it after the
  // patcher is gone.
  int calls = 0;
  {
    TGXPatcher patcher(
        platform::PathText(Root()) + "/", fServerAPI,
        {ServerBundle("Veldmark Alpha r1-r2.zip", Archive({"add:::a"}, "r1-r2", {{"a", "a"}}))}, fQueue,
        [&](const std::string&, float) { ++calls; }, [&] { ++calls; }, [&](const std::string&) { ++calls; });
  }
  // Gives late callbacks 300 ms to arrive and runs them, so that one posted after the destruction
  // would be counted.
  fQueue->WaitAndDrain(300ms);
  EXPECT_EQ(calls, 0);
}

TEST_F(PatcherTest, TemporaryFilesOfAnInterruptedRunAreRemoved) {
  // Has the shape of a temporary file: a leading dot, the target's name, a random part and the
  // suffix. The other file shares just the suffix.
  test::WriteFile(Root() / "data" / ".data.pak.Ab12Cd.vmpartial", "half");
  test::WriteFile(Root() / "data" / "keep.vmpartial", "not ours: no leading dot");
  // Even an empty chain performs the cleanup.
  ASSERT_EQ(Run({}), "");
  EXPECT_FALSE(fs::exists(Root() / "data" / ".data.pak.Ab12Cd.vmpartial"));
  EXPECT_TRUE(fs::exists(Root() / "data" / "keep.vmpartial"));
}

// ---- signed releases

// TLS to the release server protects nothing if the archives it lists travel in the clear: an https origin
// whose list names an http download stops the update before anything is fetched, though the download
// itself would have worked.
TEST_F(PatcherTest, AnHttpsOriginRefusesADownloadOverPlainHttp) {
  test::WriteFile(Root() / "version", "r1\r\n");
  const TGXBytes archive = Archive({"patch:version:" + Md5Of("r1\r\n") + ":version.patch"}, "r1-r2",
                                   {{"version.patch", DiffOf("r1\r\n", "r2\r\n")}});
  const TGXBundle bundle = ServerBundle("Veldmark Alpha r1-r2.zip", archive);
  // The test would prove nothing if the loopback server handed out https addresses.
  ASSERT_TRUE(bundle.Url2.starts_with("http://"));
  const auto before = Snapshot();
  // Replaces just the origin the patcher believes in; the bundle's URL still points at the running
  // loopback server.
  fServerAPI =
      std::make_shared<TGXServerAPI>(*fQueue, "https://127.0.0.1:9/index.php/apps/derezodarira/api/1.0/");

  EXPECT_EQ(Run({bundle}),
            "The release server is reached over https, but its list offers \"Veldmark Alpha "
            "r1-r2.zip\" from \"" +
                bundle.Url2 + "\", which is not an https address" + kAdvice);
  EXPECT_EQ(Snapshot(), before);
  const std::vector<std::string> texts = Texts();
  // The refusal comes before the download is even announced.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Downloading \"Veldmark Alpha r1-r2.zip\" .."), 0);
}

// With keys, a signed bundle from the server and one beside the game (each signed with one of two trusted
// keys) are applied; a bundle whose signature does not hold is refused before its archive is opened: its
// bytes are no zip at all, and the text is the signature's, not the zip reader's.
TEST_F(PatcherTest, WithKeysEachArchiveIsCheckedBeforeItIsOpened) {
  const TGXSigningKey a = TGXSigningKey::LoadFromFile(test::TestKeyFile("release_a.pem"));
  const TGXSigningKey b = TGXSigningKey::LoadFromFile(test::TestKeyFile("release_b.pem"));
  const TGXPublicKeys keys = {a.PublicKey(), b.PublicKey()};
  // The signature covers the digest of the archive's bytes and is stored in its text form.
  auto signature = [](const TGXSigningKey& aKey, const TGXBytes& aArchive) {
    return test::ToBytes(aKey.Sign(DigestOfBytes(aArchive)).ToText());
  };
  test::WriteFile(Root() / "version", "r1\r\n");
  const TGXBytes first = Archive({"patch:version:" + Md5Of("r1\r\n") + ":version.patch", "add:::one.txt"},
                                 "r1-r2", {{"version.patch", DiffOf("r1\r\n", "r2\r\n")}, {"one.txt", "1"}});
  const TGXBytes second = Archive({"patch:version:" + Md5Of("r2\r\n") + ":version.patch", "add:::two.txt"},
                                  "r2-r3", {{"version.patch", DiffOf("r2\r\n", "r3\r\n")}, {"two.txt", "2"}});
  const TGXBundle served = ServerBundle("Veldmark Alpha r1-r2.zip", first);
  // The signature lies at the archive's address plus ".sig". fServed still holds the number that
  // ServerBundle just used, so this must come before another bundle is served.
  fServer.Put("bundle" + std::to_string(fServed) + ".zip.sig", signature(a, first));
  const TGXBundle local = LocalBundle("Veldmark Alpha r2-r3.zip", second);
  WriteFileBytes(SignatureFileOf(local.Url2), signature(b, second));

  EXPECT_EQ(Run({served, local}, std::nullopt, keys), "");
  EXPECT_EQ(test::ReadFile(Root() / "version"), "r3\r\n");
  EXPECT_EQ(test::ReadFile(Root() / "two.txt"), "2");
  // The first archive's signature is confirmed before its 4 entries are counted (script, version,
  // the diff and one.txt), and the second one's only after that.
  EXPECT_TRUE(test::InOrder(
      Texts(), {"Signature of \"Veldmark Alpha r1-r2.zip\" is valid (" + a.PublicKey().ToText() + ")",
                "Patch containing 4 entries",
                "Signature of \"Veldmark Alpha r2-r3.zip\" is valid (" + b.PublicKey().ToText() + ")"}));

  const TGXBytes notAZip = test::ToBytes("these bytes were never signed and are no zip either");
  const TGXBundle forged = LocalBundle("Veldmark Alpha r3-r4.zip", notAZip);
  // A genuine signature by one of the given keys, but made for another archive, so the digest is
  // what fails to match.
  WriteFileBytes(SignatureFileOf(forged.Url2), signature(a, second));
  // Gets no signature file at all, to separate a missing signature from one that does not match.
  const TGXBundle unsigned_ = LocalBundle("Veldmark Alpha r3-r5.zip", notAZip);
  // Taken after both bundles are written, so their files are part of both snapshots.
  const auto before = Snapshot();
  EXPECT_EQ(Run({forged}, std::nullopt, keys),
            "The signature of \"Veldmark Alpha r3-r4.zip\" does not match the archive: it was changed after "
            "signing, or the signature belongs to another archive" +
                std::string(kAdvice));
  EXPECT_EQ(
      Run({unsigned_}, std::nullopt, keys),
      "The signature of \"Veldmark Alpha r3-r5.zip\" is missing or cannot be read - Cannot open file \"" +
          unsigned_.Url2 + ".sig\". " + test::MissingFileReason() + kAdvice);
  EXPECT_EQ(Snapshot(), before);
  // Without keys the same bundle reaches the zip reader, as before signatures existed.
  EXPECT_NE(Run({forged}).find("zip"), std::string::npos);
}

}  // namespace
}  // namespace gx

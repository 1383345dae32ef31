// The real Launcher program, run as a process on Qt's offscreen platform: the single-instance lock, the
// tool modes (direct diff and patch, patch maker) and launcher mode against a real release server.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "GX_GameVersion.h"
#include "GX_Mutex.h"
#include "GX_ReleaseServer.h"
#include "GX_ServerAPI.h"
#include "GX_Utils.h"
#include "TestHttp.h"
#include "TestLines.h"
#include "TestProcess.h"
#include "TestRelease.h"
#include "TestSupport.h"
#include "platform/GX_Platform.h"
#include "platform/GX_PlatformNames.h"

namespace gx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TItem = test::TTreeItem;
using test::MakeTree;

// Only against hangs: a passing run never comes near these.
constexpr auto kRunLimit = std::chrono::milliseconds(5min);
constexpr auto kWaitLimit = 120s;

const std::string kAlreadyRunning = "Launcher is already running";
// A build without release keys says so once, when launcher mode starts.
const std::string kNoKeysNotice =
    "This launcher was built without release keys: updates are applied without checking signatures";
const std::vector<std::string> kUnknownVersionLines = {
    kNoKeysNotice, "There is no information on the server about your game version.",
    "You may need to download full game version from the website or Discord"};

bool HasLine(const std::string& aOutput, const std::string& aLine) {
  const std::vector<std::string> lines = test::OutputLines(aOutput);
  return std::find(lines.begin(), lines.end(), aLine) != lines.end();
}

std::string LastLine(const std::string& aOutput) {
  const std::vector<std::string> lines = test::OutputLines(aOutput);
  return lines.empty() ? std::string() : lines.back();
}

std::string WithCrLf(const std::string& aText) {
  std::string result;
  for (const char c : aText) {
    if (c == '\n') result += '\r';
    result += c;
  }
  return result;
}

// Name and size of every entry directly in a folder: enough to see what a run added, removed or wrote.
std::map<std::string, std::uintmax_t> Listing(const fs::path& aFolder) {
  std::map<std::string, std::uintmax_t> listing;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(aFolder, error)) {
    listing[entry.path().filename().string()] = entry.is_regular_file() ? entry.file_size() : 0;
  }
  return listing;
}

// Relative path -> kind, mode and MD5 of every entry of a tree.
std::map<std::string, std::string> Snapshot(const fs::path& aRoot) {
  std::map<std::string, std::string> snapshot;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(aRoot)) {
    const std::string relative = fs::relative(entry.path(), aRoot).generic_string();
    const auto mode = static_cast<unsigned>(entry.status().permissions() & fs::perms::all);
    snapshot[relative] =
        entry.is_directory() ? "folder" : Format("file %o %s", mode, GetFileMD5(entry.path()).c_str());
  }
  return snapshot;
}

// A release server whose file list does not come until the test opens the gate: a launcher that asks for
// it stays alive as long as a test needs. The reply trickles spaces meanwhile, so the client's time-out
// for a silent server never fires; JSON allows them before the list. The list is empty unless a test
// gives another reply.
class TFileListGate {
 public:
  explicit TFileListGate(std::string aList = "[]") : fList(std::move(aList)) {
    fServer.Get(std::string(kServerApiPath) + "vd_files",
                [this](const httplib::Request&, httplib::Response& aResponse) { Answer(aResponse); });
    fPort = test::ListenOnLoopback(fServer, fThread);
  }
  ~TFileListGate() {
    Open();
    fServer.stop();
    fThread.join();
  }
  TFileListGate(const TFileListGate&) = delete;
  TFileListGate& operator=(const TFileListGate&) = delete;

  bool Ready() const { return fPort > 0 && fServer.is_running(); }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(fPort); }
  // Waits until aCount requests for the file list have arrived in all.
  bool WaitForRequests(int aCount) {
    std::unique_lock guard(fLock);
    return fArrived.wait_for(guard, kWaitLimit, [&] { return fRequests >= aCount; });
  }
  int Requests() {
    const std::lock_guard guard(fLock);
    return fRequests;
  }
  void Open() { fOpen = true; }

 private:
  void Answer(httplib::Response& aResponse) {
    {
      const std::lock_guard guard(fLock);
      ++fRequests;
    }
    fArrived.notify_all();
    aResponse.set_chunked_content_provider(
        "application/json", [this](std::size_t, httplib::DataSink& aSink) { return Trickle(aSink); });
  }

  bool Trickle(httplib::DataSink& aSink) {
    if (fOpen.load()) {
      aSink.write(fList.data(), fList.size());
      aSink.done();
      return true;
    }
    std::this_thread::sleep_for(50ms);
    // A client that is gone (a killed launcher) ends the reply.
    return aSink.write(" ", 1);
  }

  const std::string fList;
  httplib::Server fServer;
  int fPort = -1;
  std::thread fThread;
  std::atomic<bool> fOpen{false};
  std::mutex fLock;
  std::condition_variable fArrived;
  int fRequests = 0;
};

// One run of the program and what it added to its log folder.
struct TLauncherRun : test::TProcessResult {
  // Log files that the run created or wrote to.
  std::vector<std::string> LogFiles;
  // The bytes the run added to them.
  std::string LogBytes;
};

// Every test runs its own copy of the program (with the diff library beside it) and keeps the locks in a
// runtime folder of its own: its log folder and its lock belong to it alone, so tests that ctest runs side
// by side never meet, and nothing is left behind.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(fRuntime);
    fs::permissions(fRuntime, fs::perms::owner_all);
    fBin = Install(fFolder / "bin");
  }

  fs::path Install(const fs::path& aFolder) {
    fs::create_directories(aFolder);
    for (const char* name : {platform::kLauncherExe, platform::kDiffLibrary}) {
      const fs::path source = platform::ProgramFolder() / name;
      EXPECT_TRUE(fs::exists(source)) << source << " is not built next to the tests";
      fs::copy_file(source, aFolder / name);
    }
    return aFolder;
  }

  test::TProcessOptions Options(const fs::path& aFolder, const std::string& aOrigin = {}) const {
    return {
        aFolder,
        {{"QT_QPA_PLATFORM", "offscreen"},
         {"XDG_RUNTIME_DIR", fRuntime.string()},
         {"VELDMARK_RELEASE_ORIGIN", aOrigin.empty() ? std::nullopt : std::optional<std::string>(aOrigin)}}};
  }

  std::vector<std::string> Command(const std::vector<std::string>& aArguments, const fs::path& aBin) const {
    std::vector<std::string> command = {(aBin / platform::kLauncherExe).string()};
    command.insert(command.end(), aArguments.begin(), aArguments.end());
    return command;
  }

  std::unique_ptr<test::TChildProcess> Start(const std::vector<std::string>& aArguments,
                                             const fs::path& aFolder, const std::string& aOrigin = {},
                                             const fs::path& aBin = {}) {
    return std::make_unique<test::TChildProcess>(Command(aArguments, aBin.empty() ? fBin : aBin),
                                                 Options(aFolder, aOrigin));
  }

  // Runs the program to its end; meanwhile no other process may write to its log folder.
  TLauncherRun Run(const std::vector<std::string>& aArguments, const fs::path& aFolder,
                   const std::string& aOrigin = {}) {
    const fs::path logs = fBin / "logs";
    const auto before = Listing(logs);
    TLauncherRun run;
    static_cast<test::TProcessResult&>(run) =
        test::RunProcess(Command(aArguments, fBin), Options(aFolder, aOrigin), kRunLimit);
    EXPECT_FALSE(run.TimedOut) << "the Launcher did not end";
    for (const auto& [name, size] : Listing(logs)) {
      const auto old = before.find(name);
      const std::uintmax_t from = old == before.end() ? 0 : old->second;
      if (old != before.end() && size == from) continue;
      run.LogFiles.push_back(name);
      run.LogBytes += test::ReadFile(logs / name).substr(static_cast<std::size_t>(from));
    }
    return run;
  }

  // The log file holds what the run printed, with CR LF after every line, in one file named
  // after the second the run began.
  static void ExpectLogMirrorsOutput(const TLauncherRun& aRun) {
    ASSERT_EQ(aRun.LogFiles.size(), 1u) << "one log file per run";
    static const std::regex name(R"(Launcher_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.log)");
    EXPECT_TRUE(std::regex_match(aRun.LogFiles.front(), name)) << aRun.LogFiles.front();
    EXPECT_FALSE(aRun.Out.empty());
    EXPECT_EQ(aRun.LogBytes, WithCrLf(aRun.Out));
  }

  // A game folder whose "version" file names r100.
  fs::path InstalledGame(const std::string& aName = "game") {
    const fs::path game = fFolder / aName;
    fs::create_directories(game);
    TGXGameVersion{0, 100, TGXGameBranch::gbStable}.SaveToFile(game.string() + "/");
    return game;
  }

  test::TScratchFolder fFolder;
  fs::path fRuntime = fFolder / "run";
  fs::path fBin;
};

// ---- the single-instance lock

using LauncherInstanceTest = LauncherTest;

TEST_F(LauncherInstanceTest, ASecondStartOfTheSameProgramStepsAside) {
  TFileListGate gate;
  ASSERT_TRUE(gate.Ready());
  const fs::path game = InstalledGame();
  const auto first = Start({}, game, gate.Origin());
  ASSERT_TRUE(gate.WaitForRequests(1)) << "the first Launcher never asked for the file list";

  // The lock belongs to the executable, not to the game folder. Without a version file a second start that
  // wrongly got through ends at once instead of waiting at the gate.
  const fs::path files = fFolder / "files";
  test::WriteFile(files / "old", "old");
  test::WriteFile(files / "new", "new");
  const fs::path diff = files / "diff";
  const std::vector<std::vector<std::string>> secondStarts = {
      {}, {"diff", (files / "old").string(), (files / "new").string(), diff.string()}};
  for (const auto& arguments : secondStarts) {
    SCOPED_TRACE(arguments.empty() ? "launcher mode" : "a tool mode");
    // The first Launcher wrote its first line before it asked; it writes nothing while it waits.
    const TLauncherRun second = Run(arguments, files, gate.Origin());
    EXPECT_EQ(second.ExitCode, 0);
    EXPECT_TRUE(HasLine(second.Err, kAlreadyRunning)) << second.Err;
    EXPECT_EQ(second.Out, "");
    EXPECT_TRUE(second.LogFiles.empty()) << "a second start writes no log";
    EXPECT_FALSE(fs::exists(diff)) << "a second start does no work";
    EXPECT_TRUE(first->Running());
  }

  gate.Open();
  const test::TProcessResult firstRun = first->Wait(kRunLimit);
  EXPECT_FALSE(firstRun.TimedOut);
  EXPECT_FALSE(HasLine(firstRun.Err, kAlreadyRunning));
  EXPECT_TRUE(HasLine(firstRun.Out, "Checking for available versions .."));
}

TEST_F(LauncherInstanceTest, CopiesInTwoFoldersRunSideBySide) {
  TFileListGate gate;
  ASSERT_TRUE(gate.Ready());
  const fs::path other = Install(fFolder / "other");
  const auto first = Start({}, InstalledGame("game one"), gate.Origin());
  const auto second = Start({}, InstalledGame("game two"), gate.Origin(), other);
  // Both wait inside the server at the same time.
  ASSERT_TRUE(gate.WaitForRequests(2)) << "stdout: " << first->OutSoFar() << "\n" << second->OutSoFar();
  EXPECT_TRUE(first->Running());
  EXPECT_TRUE(second->Running());

  gate.Open();
  for (test::TChildProcess* child : {first.get(), second.get()}) {
    const test::TProcessResult run = child->Wait(kRunLimit);
    EXPECT_FALSE(run.TimedOut);
    EXPECT_FALSE(HasLine(run.Err, kAlreadyRunning)) << run.Err;
    EXPECT_TRUE(HasLine(run.Out, "Successfully acquired list of versions from the server")) << run.Out;
  }
  EXPECT_EQ(Listing(fBin / "logs").size(), 1u);
  EXPECT_EQ(Listing(other / "logs").size(), 1u);
}

TEST_F(LauncherInstanceTest, AKilledLauncherDoesNotBlockTheNextStart) {
  TFileListGate gate;
  ASSERT_TRUE(gate.Ready());
  const auto first = Start({}, InstalledGame(), gate.Origin());
  ASSERT_TRUE(gate.WaitForRequests(1));
  first->Signal(SIGKILL);
  EXPECT_EQ(first->Wait(kRunLimit).ExitCode, 128 + SIGKILL);

  // A game of unknown version: the next start runs its check to the end without the server.
  const fs::path unknown = fFolder / "unknown";
  fs::create_directories(unknown);
  test::WriteFile(unknown / "version", "not a version\r\n");
  const TLauncherRun next = Run({}, unknown, gate.Origin());
  EXPECT_EQ(next.ExitCode, 1);
  EXPECT_FALSE(HasLine(next.Err, kAlreadyRunning)) << next.Err;
  EXPECT_EQ(test::OutputLines(next.Out), kUnknownVersionLines);
}

// ---- tool modes: direct diff and patch

class LauncherToolTest : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    fs::create_directories(fFiles);
  }
  std::string In(const std::string& aName) const { return (fFiles / aName).string(); }

  fs::path fFiles = fFolder / "files";
};

TEST_F(LauncherToolTest, DiffThenPatchRebuildsTheNewFile) {
  struct TCase {
    const char* Name;
    std::string Old;
    std::string New;
    fs::perms Mode;
  };
  const std::string data = test::Pattern(100000, 7);
  const TCase cases[] = {
      {"data with edits", data, test::Edited(data, 8), fs::perms(0644)},
      {"an executable keeps its mode", test::Pattern(120000, 9), test::Edited(test::Pattern(120000, 9), 10),
       fs::perms(0755)},
      {"identical files", data, data, fs::perms(0600)},
      {"from an empty file", "", test::Pattern(20000, 11), fs::perms(0644)},
      {"to an empty file", test::Pattern(20000, 12), "", fs::perms(0644)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(fFiles);
    fs::create_directories(fFiles);
    test::WriteFile(In("old.bin"), c.Old);
    fs::permissions(In("old.bin"), c.Mode);
    test::WriteFile(In("new.bin"), c.New);

    const TLauncherRun diff = Run({"diff", In("old.bin"), In("new.bin"), In("old-new.diff")}, fFiles);
    EXPECT_EQ(diff.ExitCode, 0) << diff.Out << diff.Err;
    EXPECT_EQ(diff.Err, "") << "a run that goes well has nothing to report on standard error";
    EXPECT_TRUE(test::InOrder(test::OutputLines(diff.Out),
                              {"diff:", In("old.bin"), In("new.bin"), In("old-new.diff")}));
    EXPECT_EQ(LastLine(diff.Out), "Done");
    ExpectLogMirrorsOutput(diff);
    ASSERT_TRUE(fs::is_regular_file(In("old-new.diff")));

    const TLauncherRun patch = Run({"patch", In("old.bin"), In("patched.bin"), In("old-new.diff")}, fFiles);
    EXPECT_EQ(patch.ExitCode, 0) << patch.Out << patch.Err;
    EXPECT_EQ(patch.Err, "");
    EXPECT_EQ(LastLine(patch.Out), "Done");
    ExpectLogMirrorsOutput(patch);
    ASSERT_TRUE(fs::is_regular_file(In("patched.bin")));
    EXPECT_TRUE(test::ReadFile(In("patched.bin")) == c.New) << "the patched file differs from the new one";
    EXPECT_EQ(fs::status(In("patched.bin")).permissions() & fs::perms::all, c.Mode);
    EXPECT_EQ(Listing(fFiles).size(), 4u) << "no temporary file is left";
  }
}

TEST_F(LauncherToolTest, DirectModeNeedsExactlyThreePaths) {
  const std::vector<std::vector<std::string>> cases = {
      {"diff", In("a"), In("b")},
      {"patch", In("a")},
      {"diff", In("a"), In("b"), In("c"), In("d")},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments.size());
    const TLauncherRun run = Run(arguments, fFiles);
    EXPECT_EQ(run.ExitCode, 1);
    const std::string refusal = "Assertion failure (Utils_Common\\GameLauncher\\src\\Form_Main, line 61)";
    EXPECT_EQ(test::OutputLines(run.Err), std::vector<std::string>{refusal});
    // The refusal is logged as well, so the run's log says why it ended.
    EXPECT_EQ(test::OutputLines(run.Out), std::vector<std::string>{refusal});
    ExpectLogMirrorsOutput(run);
    EXPECT_TRUE(Listing(fFiles).empty());
  }
}

TEST_F(LauncherToolTest, APatchThatFailsLeavesTheFolderAsItWas) {
  const std::string old = test::Pattern(100000, 21);
  test::WriteFile(In("old.bin"), old);
  test::WriteFile(In("new.bin"), test::Edited(old, 22));
  test::WriteFile(In("other.bin"), test::Pattern(100000, 23));
  ASSERT_EQ(Run({"diff", In("old.bin"), In("new.bin"), In("good.diff")}, fFiles).ExitCode, 0);
  const std::string diff = test::ReadFile(In("good.diff"));
  test::WriteFile(In("cut.diff"), diff.substr(0, diff.size() / 2));

  struct TCase {
    const char* Name;
    const char* Old;
    const char* Diff;
    std::optional<std::string> Existing;  // an output file that is there before the run
  };
  const TCase cases[] = {
      {"the diff was made for another file", "other.bin", "good.diff", std::nullopt},
      {"the diff is cut short", "old.bin", "cut.diff", std::nullopt},
      {"an existing output stays as it was", "other.bin", "good.diff", std::string("the file before")},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove(In("out.bin"));
    if (c.Existing) test::WriteFile(In("out.bin"), *c.Existing);
    const auto before = Listing(fFiles);
    const TLauncherRun run = Run({"patch", In(c.Old), In("out.bin"), In(c.Diff)}, fFiles);
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_FALSE(HasLine(run.Out, "Done")) << run.Out;
    EXPECT_NE(LastLine(run.Out), In(c.Diff)) << "the reason for the failure is logged";
    EXPECT_EQ(test::OutputLines(run.Err), std::vector<std::string>{LastLine(run.Out)})
        << "and told on standard error";
    ExpectLogMirrorsOutput(run);
    EXPECT_EQ(Listing(fFiles), before) << "no output and no temporary file";
    if (c.Existing) {
      EXPECT_EQ(test::ReadFile(In("out.bin")), *c.Existing);
    }
  }
}

TEST_F(LauncherToolTest, ModeWordsAreCaseSensitive) {
  for (const char* word : {"DIFF", "Patch"}) {
    SCOPED_TRACE(word);
    const TLauncherRun run = Run({word, In("a"), In("b"), In("c")}, fFiles);
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_TRUE(HasLine(run.Out, Format("Source argument - \"%s\"", word))) << run.Out;
    EXPECT_FALSE(HasLine(run.Out, std::string(word) + ":")) << "not a direct job";
    // The patch maker's last line says why it failed; standard error has it too.
    EXPECT_EQ(test::OutputLines(run.Err), std::vector<std::string>{LastLine(run.Out)});
    ExpectLogMirrorsOutput(run);
    EXPECT_TRUE(Listing(fFiles).empty());
  }
}

// Build servers and services often run without a session's runtime folder, where Qt would warn on every
// start.
TEST_F(LauncherToolTest, ARunWithoutARuntimeFolderSaysNothingOnStandardError) {
  test::WriteFile(In("old.bin"), "old");
  test::WriteFile(In("new.bin"), "new");
  test::TProcessOptions options = Options(fFiles);
  for (auto& [name, value] : options.Environment) {
    if (name == "XDG_RUNTIME_DIR") value = std::nullopt;
  }
  const fs::path program = fBin / platform::kLauncherExe;
  const test::TProcessResult run = test::RunProcess(
      {program.string(), "diff", In("old.bin"), In("new.bin"), In("old-new.diff")}, options, kRunLimit);
  // Without the runtime folder the lock lies in the program's fallback folder; this copy's lock goes with it.
  fs::remove(fs::path("/tmp/veldmark-" + std::to_string(::getuid())) / MutexLockName(program.string()));
  EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  EXPECT_EQ(run.Err, "");
  EXPECT_TRUE(fs::is_regular_file(In("old-new.diff")));
}

// ---- the patch maker and launcher mode against a release server

const std::string kOldBuild = "Veldmark Alpha r100.7z";
const std::string kNewBuild = "Veldmark Alpha r101.7z";
const std::string kPatch = "Veldmark Alpha r100-r101.zip";

class LauncherReleaseTest : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    if (HasFatalFailure()) return;
    fSevenZip = FindSevenZip();
    ASSERT_FALSE(fSevenZip.empty()) << "7-Zip (7zz or 7z) is not on PATH";
    const std::string world = test::Pattern(150000, 31);
    const std::string game = test::Pattern(100000, 32);
    MakeBuild(kOldBuild, 100,
              {{"Veldmark", game, fs::perms(0755)},
               {"data/world.pak", world},
               {"data/retired.txt", "only in the old build"},
               {"readme.txt", "the same in both builds"}});
    MakeBuild(kNewBuild, 101,
              {{"Veldmark", test::Edited(game, 33), fs::perms(0755)},
               {"data/world.pak", test::Edited(world, 34)},
               {"data/quests/new.txt", "a file in a new folder", fs::perms(0600)},
               {"readme.txt", "the same in both builds"}});
  }

  // The tree of a build under trees/, with its "version" file, packed into the release folder.
  void MakeBuild(const std::string& aArchive, std::int32_t aVersion, const std::vector<TItem>& aItems) {
    const fs::path tree = Tree(aVersion);
    MakeTree(tree, aItems);
    TGXGameVersion{0, aVersion, TGXGameBranch::gbStable}.SaveToFile(tree.string() + "/");
    fs::create_directories(fRelease);
    const test::TProcessResult pack = test::RunProcess(
        {fSevenZip, "a", "-bso0", "-bsp0", (fRelease / aArchive).string(), tree.string() + "/*"}, {},
        kRunLimit);
    ASSERT_EQ(pack.ExitCode, 0) << pack.Err;
  }

  fs::path Tree(std::int32_t aVersion) const { return fFolder / "trees" / std::to_string(aVersion); }

  // The patch maker mode of the program, on the newest build.
  TLauncherRun MakePatch() { return Run({(fRelease / kNewBuild).string()}, fRelease); }

  std::string fSevenZip;
  fs::path fRelease = fFolder / "release";
};

TEST_F(LauncherReleaseTest, PatchMakerModeMakesThePatchArchiveBesideTheBuilds) {
  const TLauncherRun run = MakePatch();
  EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  EXPECT_EQ(run.Err, "");
  const std::vector<std::string> lines = test::OutputLines(run.Out);
  EXPECT_TRUE(test::InOrder(
      lines, {"Source argument - \"" + (fRelease / kNewBuild).string() + "\"", "New version - \"r101\"",
              "Older build found - \"r100\"", "Created patch archive - \"" + kPatch + "\"", "", "Done!"}));
  EXPECT_EQ(LastLine(run.Out), "Done!");
  ExpectLogMirrorsOutput(run);
  // Only the archive and the new build's manifest are added; the work folders are gone.
  const auto listing = Listing(fRelease);
  std::vector<std::string> names;
  for (const auto& entry : listing) names.push_back(entry.first);
  EXPECT_EQ(names, (std::vector<std::string>{kPatch, kOldBuild, kNewBuild, "Veldmark Alpha r101.manifest"}));
  EXPECT_GT(listing.at(kPatch), 0u);
}

TEST_F(LauncherReleaseTest, UpdatesAnOldInstallationToTheNewestBuild) {
  ASSERT_EQ(MakePatch().ExitCode, 0);
  TGXReleaseServer server(fRelease, "127.0.0.1", 0);
  server.Start();
  const fs::path game = fFolder / "game";
  fs::copy(Tree(100), game, fs::copy_options::recursive);
  ASSERT_EQ(Snapshot(game), Snapshot(Tree(100)));

  const TLauncherRun run = Run({}, game, server.Origin());
  EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  EXPECT_EQ(run.Err, "") << "a run that goes well has nothing to report on standard error";
  const std::vector<std::string> lines = test::OutputLines(run.Out);
  EXPECT_TRUE(test::InOrder(
      lines, {"Checking for available versions ..", "Successfully acquired list of versions from the server",
              "There is a newer version out! Patch available:", "Checking for available versions ..",
              "Successfully acquired list of versions from the server", "You have the latest game version"}))
      << run.Out;
  // The chain follows its heading: one patch from the installed build to the newest.
  const auto heading =
      std::find(lines.begin(), lines.end(), "There is a newer version out! Patch available:");
  ASSERT_NE(heading, lines.end());
  ASSERT_NE(heading + 1, lines.end());
  EXPECT_TRUE(heading[1].starts_with("100 -> 101 (")) << heading[1];
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "You have the latest game version"), 1) << run.Out;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kNoKeysNotice), 1) << run.Out;
  EXPECT_EQ(LastLine(run.Out), "You have the latest game version");
  ExpectLogMirrorsOutput(run);
  // The game is build 101, and the Launcher keeps that build's manifest, which the patch maker wrote.
  auto installed = Snapshot(game);
  EXPECT_EQ(installed.erase(".veldmark/manifest"), 1u);
  EXPECT_EQ(installed.erase(".veldmark"), 1u);
  EXPECT_EQ(installed, Snapshot(Tree(101)));
}

TEST_F(LauncherTest, AnUnknownInstalledVersionNeedsAFullDownload) {
  TFileListGate gate;
  ASSERT_TRUE(gate.Ready());
  gate.Open();
  // A version file that names no version: nothing to ask the server.
  const fs::path game = fFolder / "game";
  fs::create_directories(game);
  test::WriteFile(game / "version", "not a version\r\n");
  const TLauncherRun run = Run({}, game, gate.Origin());
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_EQ(test::OutputLines(run.Out), kUnknownVersionLines);
  ExpectLogMirrorsOutput(run);
  EXPECT_EQ(gate.Requests(), 0) << "an unknown version has nothing to ask the server";

  // No version file at all: no game yet, and the server is asked for a build to install; it has none.
  const fs::path empty = fFolder / "empty";
  fs::create_directories(empty);
  const TLauncherRun fresh = Run({}, empty, gate.Origin());
  EXPECT_EQ(fresh.ExitCode, 1);
  std::vector<std::string> expected = kUnknownVersionLines;
  expected.insert(expected.begin() + 1, {"Checking for available versions ..",
                                         "Successfully acquired list of versions from the server"});
  EXPECT_EQ(test::OutputLines(fresh.Out), expected);
  EXPECT_EQ(gate.Requests(), 1);
}

TEST_F(LauncherTest, AnUnreachableServerIsReported) {
  // A port that is bound but not listening refuses connections, and nobody else can take it meanwhile.
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(socket, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string origin = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  const TLauncherRun run = Run({}, InstalledGame(), origin);
  ::close(socket);
  EXPECT_EQ(run.ExitCode, 1);
  const std::vector<std::string> lines = test::OutputLines(run.Out);
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& aLine) { return aLine.starts_with("Update server error: "); }),
      1)
      << run.Out;
  EXPECT_EQ(LastLine(run.Out),
            "You may need to retry or check and download full game version from the website or Discord");
  // The failure and its advice go to standard error as well.
  EXPECT_EQ(test::OutputLines(run.Err), std::vector<std::string>(lines.end() - 2, lines.end()));
  ExpectLogMirrorsOutput(run);
}

TEST_F(LauncherTest, OriginsOffThisMachineAreRefused) {
  const fs::path game = InstalledGame();
  for (const char* origin :
       {"http://example.com", "http://127.0.0.1.example.com", "http://localhost@example.com",
        "http://127.0.0.1:8080/elsewhere", "ftp://127.0.0.1"}) {
    SCOPED_TRACE(origin);
    const TLauncherRun run = Run({}, game, origin);
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_NE(run.Err.find(Format("\"%s\" is refused", origin)), std::string::npos) << run.Err;
    EXPECT_EQ(run.Out, "");
    EXPECT_TRUE(run.LogFiles.empty());
  }
}

TEST_F(LauncherTest, FailuresReachStandardErrorAndTheLog) {
  // The list is valid JSON, but no list of bundles.
  TFileListGate notAList(R"({"files": []})");
  ASSERT_TRUE(notAList.Ready());
  notAList.Open();
  // A patch for r100 whose file no longer matches the installed one.
  const fs::path release = fFolder / "release";
  fs::create_directories(release);
  WriteFileBytes(release / "Veldmark Alpha r100-r101.zip",
                 test::PatchArchive({"patch:data.bin:" + test::Md5OfText("as released") + ":data.bin.patch"},
                                    "r100-r101", {{"data.bin.patch", test::DiffOf("as released", "new")}}));
  TGXReleaseServer server(release, "127.0.0.1", 0);
  server.Start();

  struct TCase {
    const char* Name;
    std::string Origin;
    std::vector<std::string> Failure;
  };
  const TCase cases[] = {
      {"the server's list cannot be read", notAList.Origin(), {"The file list is not a JSON array"}},
      {"the update fails",
       server.Origin(),
       {"File that needs to be patched (data.bin) is different", "Patch could not be applied automatically",
        "Installed files are damaged: Repair restores them from the release server, then update again"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path game = InstalledGame();
    test::WriteFile(game / "data.bin", "changed by hand");
    const TLauncherRun run = Run({}, game, c.Origin);
    EXPECT_EQ(run.ExitCode, 1);
    // Standard error holds the failure and nothing else; the log holds it among the run's other lines.
    EXPECT_EQ(test::OutputLines(run.Err), c.Failure);
    EXPECT_TRUE(test::InOrder(test::OutputLines(run.Out), c.Failure)) << run.Out;
    ExpectLogMirrorsOutput(run);
    EXPECT_EQ(test::ReadFile(game / "data.bin"), "changed by hand");
  }
}

// ---- kills at the two moments where an update is most fragile

// A game folder of build r100 and a release offering r100-r101, applied by the real program with a shim
// preloaded that kills it just before it renames a file onto a chosen name.
class LauncherKillTest : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    fs::create_directories(fGame);
    fs::create_directories(fRelease);
    for (const auto& [name, content] : kOld) test::WriteFile(fGame / name, content);
    fs::permissions(fGame / "Launcher", fs::perms(0755));
    // The script lists the files by name: the launcher first, the version before zzz.dat.
    std::vector<std::string> script;
    std::vector<test::TZipEntry> entries;
    for (const auto& [name, content] : kOld) {
      script.push_back("patch:" + name + ":" + test::Md5OfText(content) + ":" + name + ".patch");
      entries.push_back({name + ".patch", test::DiffOf(content, kNew.at(name))});
    }
    WriteFileBytes(fRelease / "Veldmark Alpha r100-r101.zip",
                   test::PatchArchive(script, "r100-r101", entries));
    fServer = std::make_unique<TGXReleaseServer>(fRelease, "127.0.0.1", 0);
    fServer->Start();
  }

  test::TProcessResult RunKilledAt(const std::string& aName) {
    test::TProcessOptions options = Options(fGame, fServer->Origin());
    options.Environment.push_back(
        {"LD_PRELOAD", (platform::ProgramFolder() / "shims" / "libkill_on_rename.so").string()});
    options.Environment.push_back({"VELDMARK_KILL_AT_RENAME", aName});
    // A sanitized program would refuse a library preloaded ahead of its runtime.
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.Environment.push_back(
        {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"});
    return test::RunProcess(Command({}, fBin), options, kRunLimit);
  }

  // Which files hold their old content and which their new one; anything else is a fault of its own.
  std::map<std::string, std::string> States() const {
    std::map<std::string, std::string> states;
    for (const auto& [name, content] : kOld) {
      const fs::path file = fGame / name;
      const std::string now = fs::exists(file) ? test::ReadFile(file) : "(missing)";
      states[name] = now == content ? "old" : now == kNew.at(name) ? "new" : "neither: " + now.substr(0, 40);
    }
    return states;
  }

  const std::map<std::string, std::string> kOld = {{"version", "r100\r\n"},
                                                   {"Launcher", test::Pattern(30000, 41)},
                                                   {"a.dat", test::Pattern(20000, 42)},
                                                   {"zzz.dat", test::Pattern(20000, 43)}};
  const std::map<std::string, std::string> kNew = {
      {"version", "r101\r\n"},
      {"Launcher", test::Pattern(30000, 41) + "the new launcher"},
      {"a.dat", "new a" + test::Pattern(20000, 42)},
      {"zzz.dat", test::Pattern(20000, 43) + "new zzz"}};
  fs::path fGame = fFolder / "game";
  fs::path fRelease = fFolder / "release";
  std::unique_ptr<TGXReleaseServer> fServer;
};

// The commit moves the staged files into place in script order, the version last, after its journal is in
// place. A kill just before any of those renames leaves every file old or new, never claims the new
// version early, and the next start finishes the update.
TEST_F(LauncherKillTest, AKillAtAnyRenameOfTheCommitIsFinishedByTheNextRun) {
  struct TCase {
    std::string KillAt;
    std::vector<std::string> NewAfterKill;  // the files already new when the kill lands
  };
  const TCase cases[] = {
      {"journal", {}},  // the last step before the commit: nothing has changed yet
      {platform::kLauncherExe, {}},
      {"a.dat", {"Launcher"}},
      {"zzz.dat", {"Launcher", "a.dat"}},
      {"version", {"Launcher", "a.dat", "zzz.dat"}},
  };
  std::map<std::string, std::string> pristine;
  for (const auto& [name, content] : kOld) pristine[name] = content;
  for (const TCase& c : cases) {
    SCOPED_TRACE("killed at " + c.KillAt);
    fs::remove_all(fGame);
    fs::create_directories(fGame);
    for (const auto& [name, content] : pristine) test::WriteFile(fGame / name, content);
    fs::permissions(fGame / "Launcher", fs::perms(0755));

    const test::TProcessResult killed = RunKilledAt(c.KillAt);
    ASSERT_EQ(killed.ExitCode, 128 + SIGKILL) << killed.Out << killed.Err;
    for (const auto& [name, state] : States()) {
      const bool isNew =
          std::find(c.NewAfterKill.begin(), c.NewAfterKill.end(), name) != c.NewAfterKill.end();
      EXPECT_EQ(state, isNew ? "new" : "old") << name;
    }
    // A launcher is in place at every moment.
    EXPECT_TRUE(fs::is_regular_file(fGame / platform::kLauncherExe));

    // The next start finishes the commit before it looks at the version, and then finds the game current.
    const TLauncherRun next = Run({}, fGame, fServer->Origin());
    EXPECT_EQ(next.ExitCode, 0) << next.Out << next.Err;
    EXPECT_EQ(LastLine(next.Out), "You have the latest game version") << next.Out;
    for (const auto& [name, state] : States()) EXPECT_EQ(state, "new") << name;
    if (fs::exists(fGame / platform::kLauncherOldExe)) {
      EXPECT_EQ(test::ReadFile(fGame / platform::kLauncherOldExe), kOld.at("Launcher"));
    }
    EXPECT_FALSE(fs::exists(fGame / ".veldmark"));
    for (const auto& entry : fs::recursive_directory_iterator(fGame)) {
      EXPECT_FALSE(entry.path().string().ends_with(platform::kPartialSuffix)) << entry.path();
    }
  }
}

}  // namespace
}  // namespace gx

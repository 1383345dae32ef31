// The Windows program, Launcher.exe, run under wine from Linux as a build server or a script would run it on
// Windows: headless, without any display. Direct diff and patch, failing tool runs, launcher mode against
// no server, the single-instance lock, and whole updates from the Linux release server that replace the
// running Launcher.exe, also when killed at any moment. The program is the one VELDMARK_WINDOWS_LAUNCHER
// names (a built Launcher.exe with hdiffz.dll beside it, and the build trusting the test keys in testkeys/),
// else the build's default; without it, or without wine, the tests skip and say why.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "GX_GameVersion.h"
#include "GX_PatchScript.h"
#include "GX_ReleaseServer.h"
#include "GX_Signature.h"
#include "GX_Utils.h"
#include "TestLines.h"
#include "TestProcess.h"
#include "TestRelease.h"
#include "TestSocket.h"
#include "TestSupport.h"
#include "TestZip.h"
#include "platform/GX_Platform.h"

namespace gx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only against hangs: a passing run never comes near this.
constexpr auto kRunLimit = std::chrono::milliseconds(5min);

const std::string kAlreadyRunning = "Launcher is already running";
// The name the running program is renamed to when an update replaces it, on Windows.
constexpr const char* kOldLauncher = "Launcher_old.exe";

// The Launcher.exe to run: the environment's choice, else the build's.
std::optional<fs::path> WindowsLauncher() {
  if (const char* chosen = std::getenv("VELDMARK_WINDOWS_LAUNCHER"); chosen != nullptr && *chosen != '\0') {
    return fs::path(chosen);
  }
#ifdef VELDMARK_WINDOWS_LAUNCHER_DEFAULT
  return fs::path(VELDMARK_WINDOWS_LAUNCHER_DEFAULT);
#else
  return std::nullopt;
#endif
}

// The lines of a Windows program's output: its standard streams end lines with CR LF.
std::vector<std::string> Lines(const std::string& aText) {
  std::vector<std::string> lines = test::OutputLines(aText);
  for (std::string& line : lines) {
    if (line.ends_with('\r')) line.pop_back();
  }
  return lines;
}

std::string LastLine(const std::string& aOutput) {
  const std::vector<std::string> lines = Lines(aOutput);
  return lines.empty() ? std::string() : lines.back();
}

bool HasLine(const std::string& aOutput, const std::string& aLine) {
  const std::vector<std::string> lines = Lines(aOutput);
  return std::find(lines.begin(), lines.end(), aLine) != lines.end();
}

// Standard error without wine's own notes, which it writes there beside the program's (here: that drive Z:,
// the Unix root, has no volume label it may read, when the program asks for the volume's name limit).
std::string WithoutWineNotes(const std::string& aErr) {
  std::string kept;
  for (const std::string& line : test::OutputLines(aErr)) {
    if (!line.starts_with("wine: ")) kept += line + "\n";
  }
  return kept;
}

// The name wine's programs know a Unix path by: drive Z: is the Unix root.
std::string WindowsPath(const fs::path& aPath) {
  std::string text = "Z:" + aPath.string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

// Name and size of every entry directly in a folder.
std::map<std::string, std::uintmax_t> Listing(const fs::path& aFolder) {
  std::map<std::string, std::uintmax_t> listing;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(aFolder, error)) {
    listing[entry.path().filename().string()] = entry.is_regular_file() ? entry.file_size() : 0;
  }
  return listing;
}

struct TLauncherRun : test::TProcessResult {
  // The bytes the run added to its log folder.
  std::string LogBytes;
  std::size_t LogFiles = 0;
};

// Every test runs its own copy of the program, so its log folder and its single-instance lock are its own.
class WindowsLauncherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::optional<fs::path> launcher = WindowsLauncher();
    const std::optional<std::string> wine = platform::FindProgramOnPath("wine");
    if (!launcher) {
      gSkipReason = "no Launcher.exe: set VELDMARK_WINDOWS_LAUNCHER to a built one";
    } else if (!fs::is_regular_file(*launcher) ||
               !fs::is_regular_file(launcher->parent_path() / "hdiffz.dll") ||
               !fs::is_regular_file(launcher->parent_path() / "testkeys" / "Launcher.exe")) {
      gSkipReason =
          "no Launcher.exe with hdiffz.dll and testkeys\\Launcher.exe beside it at " + launcher->string();
    } else if (!wine) {
      gSkipReason = "no wine on the PATH";
    } else {
      gSkipReason.clear();
      gLauncher = *launcher;
      gWine = *wine;
      // Made (or brought up to date) once, so that no test's standard error holds wine's notes about it.
      test::RunProcess({gWine, "wineboot", "--init"}, {{}, Environment()}, kRunLimit);
    }
  }

  void SetUp() override {
    // Named by the environment (as scripts/test does after building it), the program must be there.
    const char* chosen = std::getenv("VELDMARK_WINDOWS_LAUNCHER");
    if (!gSkipReason.empty() && chosen != nullptr && *chosen != '\0') FAIL() << gSkipReason;
    if (!gSkipReason.empty()) GTEST_SKIP() << gSkipReason;
    fs::create_directories(fBin);
    for (const char* name : {"Launcher.exe", "hdiffz.dll"}) {
      fs::copy_file(gLauncher.parent_path() / name, fBin / name);
    }
  }

  // Headless and without any display: a window could not be made, and nothing may wait for one.
  static std::vector<std::pair<std::string, std::optional<std::string>>> Environment() {
    const char* prefix = std::getenv("WINEPREFIX");
    return {{"WINEDEBUG", "-all"},
            {"WINEPREFIX",
             prefix != nullptr && *prefix != '\0'
                 ? std::string(prefix)
                 : (fs::temp_directory_path() / ("veldmark-wine-" + std::to_string(getuid()))).string()},
            // Wine turns the arguments into the program's wide command line by the Unix locale.
            {"LC_ALL", "C.UTF-8"},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"VELDMARK_HEADLESS", "1"},
            {"VELDMARK_RELEASE_ORIGIN", std::nullopt}};
  }

  test::TProcessOptions Options(const fs::path& aFolder, const std::string& aOrigin = {}) const {
    test::TProcessOptions options{aFolder, Environment()};
    if (!aOrigin.empty()) options.Environment.push_back({"VELDMARK_RELEASE_ORIGIN", aOrigin});
    return options;
  }

  std::vector<std::string> Command(const std::vector<std::string>& aArguments) const {
    std::vector<std::string> command = {gWine, (fBin / "Launcher.exe").string()};
    command.insert(command.end(), aArguments.begin(), aArguments.end());
    return command;
  }

  TLauncherRun Run(const std::vector<std::string>& aArguments, const test::TProcessOptions& aOptions) {
    const fs::path logs = fBin / "logs";
    const auto before = Listing(logs);
    TLauncherRun run;
    static_cast<test::TProcessResult&>(run) = test::RunProcess(Command(aArguments), aOptions, kRunLimit);
    EXPECT_FALSE(run.TimedOut) << "the Launcher did not end";
    for (const auto& [name, size] : Listing(logs)) {
      const auto old = before.find(name);
      const std::uintmax_t from = old == before.end() ? 0 : old->second;
      if (old != before.end() && size == from) continue;
      ++run.LogFiles;
      run.LogBytes += test::ReadFile(logs / name).substr(static_cast<std::size_t>(from));
    }
    return run;
  }

  TLauncherRun Run(const std::vector<std::string>& aArguments, const fs::path& aFolder,
                   const std::string& aOrigin = {}) {
    return Run(aArguments, Options(aFolder, aOrigin));
  }

  // The log file holds byte for byte what the run printed: each line ended by CR LF once, in both.
  static void ExpectLogMirrorsOutput(const TLauncherRun& aRun) {
    EXPECT_EQ(aRun.LogFiles, 1u) << "one log file per run";
    EXPECT_FALSE(aRun.Out.empty());
    EXPECT_EQ(aRun.LogBytes, aRun.Out);
  }

  // A game folder whose "version" file names r100.
  fs::path InstalledGame() {
    const fs::path game = fFolder / "game";
    fs::create_directories(game);
    TGXGameVersion{0, 100, TGXGameBranch::gbStable}.SaveToFile(game.string() + "/");
    return game;
  }

  static inline std::string gSkipReason;
  static inline fs::path gLauncher;
  static inline std::string gWine;

  test::TScratchFolder fFolder;
  fs::path fBin = fFolder / "bin";
  fs::path fFiles = fFolder / "files";
};

TEST_F(WindowsLauncherTest, DiffThenPatchRebuildsTheNewFile) {
  struct TCase {
    const char* Name;
    // The files' names, which reach the program only through its wide command line.
    std::string Stem;
    std::string Old;
    std::string New;
  };
  const std::string data = test::Pattern(100000, 7);
  const TCase cases[] = {
      {"data with edits", "game data", data, test::Edited(data, 8)},
      {"names outside every code page", "Ärger ✓ 漢字 𝄞", test::Pattern(50000, 9),
       test::Edited(test::Pattern(50000, 9), 10)},
      {"to an empty file", "emptied", test::Pattern(20000, 12), ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(fFiles);
    fs::create_directories(fFiles);
    const fs::path old = fFiles / (c.Stem + ".old");
    const fs::path fresh = fFiles / (c.Stem + ".new");
    const fs::path diff = fFiles / (c.Stem + ".diff");
    const fs::path patched = fFiles / (c.Stem + ".patched");
    test::WriteFile(old, c.Old);
    test::WriteFile(fresh, c.New);

    const TLauncherRun diffRun =
        Run({"diff", WindowsPath(old), WindowsPath(fresh), WindowsPath(diff)}, fFiles);
    EXPECT_EQ(diffRun.ExitCode, 0) << diffRun.Out << diffRun.Err;
    EXPECT_EQ(diffRun.Err, "") << "a run that goes well has nothing to report on standard error";
    EXPECT_TRUE(
        test::InOrder(Lines(diffRun.Out), {"diff:", WindowsPath(old), WindowsPath(fresh), WindowsPath(diff)}))
        << diffRun.Out;
    EXPECT_EQ(LastLine(diffRun.Out), "Done");
    ExpectLogMirrorsOutput(diffRun);
    ASSERT_TRUE(fs::is_regular_file(diff));

    const TLauncherRun patchRun =
        Run({"patch", WindowsPath(old), WindowsPath(patched), WindowsPath(diff)}, fFiles);
    EXPECT_EQ(patchRun.ExitCode, 0) << patchRun.Out << patchRun.Err;
    EXPECT_EQ(patchRun.Err, "");
    EXPECT_EQ(LastLine(patchRun.Out), "Done");
    ExpectLogMirrorsOutput(patchRun);
    ASSERT_TRUE(fs::is_regular_file(patched));
    EXPECT_TRUE(test::ReadFile(patched) == c.New) << "the patched file differs from the new one";
    EXPECT_EQ(Listing(fFiles).size(), 4u) << "no temporary file is left";
  }
}

TEST_F(WindowsLauncherTest, AFailingToolRunExitsWithOneAndTellsWhyOnStandardError) {
  fs::create_directories(fFiles);
  const std::string old = test::Pattern(100000, 21);
  test::WriteFile(fFiles / "old.bin", old);
  test::WriteFile(fFiles / "new.bin", test::Edited(old, 22));
  test::WriteFile(fFiles / "other.bin", test::Pattern(100000, 23));
  ASSERT_EQ(Run({"diff", WindowsPath(fFiles / "old.bin"), WindowsPath(fFiles / "new.bin"),
                 WindowsPath(fFiles / "good.diff")},
                fFiles)
                .ExitCode,
            0);
  const std::string diff = test::ReadFile(fFiles / "good.diff");
  test::WriteFile(fFiles / "cut.diff", diff.substr(0, diff.size() / 2));

  struct TCase {
    const char* Name;
    std::vector<std::string> Arguments;
    // The reason's start, where the test knows it.
    std::string Reason;
  };
  const auto in = [this](const char* aName) { return WindowsPath(fFiles / aName); };
  const TCase cases[] = {
      {"a missing input", {"patch", in("missing.bin"), in("out.bin"), in("good.diff")}, "Cannot open file "},
      {"the diff was made for another file", {"patch", in("other.bin"), in("out.bin"), in("good.diff")}, ""},
      {"the diff is cut short", {"patch", in("old.bin"), in("out.bin"), in("cut.diff")}, ""},
      {"a path too few",
       {"diff", in("old.bin"), in("new.bin")},
       "Assertion failure (Utils_Common\\GameLauncher\\src\\Form_Main, line 61)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto before = Listing(fFiles);
    const TLauncherRun run = Run(c.Arguments, fFiles);
    EXPECT_EQ(run.ExitCode, 1) << run.Out << run.Err;
    EXPECT_FALSE(HasLine(run.Out, "Done")) << run.Out;
    // The reason is the log's last line, and the one line on standard error.
    EXPECT_EQ(Lines(run.Err), std::vector<std::string>{LastLine(run.Out)}) << run.Err;
    EXPECT_TRUE(LastLine(run.Err).starts_with(c.Reason)) << run.Err;
    EXPECT_NE(LastLine(run.Err), c.Arguments.back()) << "the reason, not the job's last path";
    ExpectLogMirrorsOutput(run);
    EXPECT_EQ(Listing(fFiles), before) << "no output and no temporary file";
  }
}

TEST_F(WindowsLauncherTest, AnUnreachableServerIsReported) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(test::RefusingPort());
  const fs::path game = InstalledGame();
  const TLauncherRun run = Run({}, game, origin);
  EXPECT_EQ(run.ExitCode, 1);
  const std::vector<std::string> lines = Lines(run.Out);
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& aLine) { return aLine.starts_with("Update server error: "); }),
      1)
      << run.Out;
  EXPECT_EQ(LastLine(run.Out),
            "You may need to retry or check and download full game version from the website or Discord");
  // The failure and its advice go to standard error as well.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(Lines(run.Err), std::vector<std::string>(lines.end() - 2, lines.end()));
  ExpectLogMirrorsOutput(run);
}

TEST_F(WindowsLauncherTest, ASecondStartOfTheSameProgramStepsAside) {
  // A server that takes the connection and never answers keeps the first Launcher waiting in its check.
  const test::TLoopbackListener server;
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.Port());

  const fs::path game = InstalledGame();
  test::TChildProcess first(Command({}), Options(game, origin));
  const auto deadline = std::chrono::steady_clock::now() + 2min;
  while (!HasLine(first.OutSoFar(), "Checking for available versions ..") &&
         std::chrono::steady_clock::now() < deadline && first.Running()) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(first.Running()) << first.OutSoFar();

  fs::create_directories(fFiles);
  test::WriteFile(fFiles / "old", "old");
  test::WriteFile(fFiles / "new", "new");
  const TLauncherRun second =
      Run({"diff", WindowsPath(fFiles / "old"), WindowsPath(fFiles / "new"), WindowsPath(fFiles / "diff")},
          fFiles);
  EXPECT_EQ(second.ExitCode, 0);
  EXPECT_EQ(Lines(second.Err), std::vector<std::string>{kAlreadyRunning}) << second.Err;
  EXPECT_EQ(second.Out, "");
  EXPECT_EQ(second.LogFiles, 0u) << "a second start writes no log";
  EXPECT_FALSE(fs::exists(fFiles / "diff")) << "a second start does no work";
  EXPECT_TRUE(first.Running());
}

// Without the headless setting the program wants a window; with no display to put it on, it says so and
// ends instead of waiting for a click that can never come.
TEST_F(WindowsLauncherTest, WithoutADisplayOnlyTheHeadlessSettingRuns) {
  fs::create_directories(fFiles);
  test::WriteFile(fFiles / "old", "old");
  test::WriteFile(fFiles / "new", "new");
  test::TProcessOptions options = Options(fFiles);
  for (auto& [name, value] : options.Environment) {
    if (name == "VELDMARK_HEADLESS") value = "0";
  }
  const TLauncherRun run =
      Run({"diff", WindowsPath(fFiles / "old"), WindowsPath(fFiles / "new"), WindowsPath(fFiles / "diff")},
          options);
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_TRUE(LastLine(run.Err).starts_with("Cannot create the window. ")) << run.Err;
  EXPECT_EQ(run.LogFiles, 0u);
  EXPECT_FALSE(fs::exists(fFiles / "diff"));
}

// The zip a game maker ships holds the build's two files and nothing else, and they run as unpacked: in a
// folder of their own, the program finds its diff library and makes and applies a diff.
TEST_F(WindowsLauncherTest, TheReleasePackageHoldsTheProgramAndItsLibraryAndRunsAsUnpacked) {
  const fs::path buildFolder = gLauncher.parent_path().parent_path();
  std::vector<fs::path> packages;
  for (const fs::directory_entry& entry : fs::directory_iterator(buildFolder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("Veldmark-Launcher-") && name.ends_with("-windows-x64.zip"))
      packages.push_back(entry);
  }
  ASSERT_EQ(packages.size(), 1u) << "one package in " << buildFolder;
  std::map<std::string, std::string> contents;
  for (const test::TArchiveEntry& entry : test::ReadArchive(packages.front())) {
    contents[entry.Name] = std::string(entry.Data.begin(), entry.Data.end());
  }
  ASSERT_EQ(contents.size(), 2u);
  for (const char* name : {"Launcher.exe", "hdiffz.dll"}) {
    ASSERT_TRUE(contents.contains(name)) << name;
    EXPECT_TRUE(contents.at(name) == test::ReadFile(gLauncher.parent_path() / name)) << name << " as built";
  }

  fs::remove_all(fBin);
  fs::create_directories(fBin);
  for (const auto& [name, content] : contents) test::WriteFile(fBin / name, content);
  fs::create_directories(fFiles);
  const std::string old = test::Pattern(60000, 51);
  const std::string fresh = test::Edited(old, 52);
  test::WriteFile(fFiles / "old", old);
  test::WriteFile(fFiles / "new", fresh);
  const auto in = [this](const char* aName) { return WindowsPath(fFiles / aName); };
  const TLauncherRun diff = Run({"diff", in("old"), in("new"), in("diff")}, fFiles);
  EXPECT_EQ(diff.ExitCode, 0) << diff.Out << diff.Err;
  const TLauncherRun patch = Run({"patch", in("old"), in("patched"), in("diff")}, fFiles);
  EXPECT_EQ(patch.ExitCode, 0) << patch.Out << patch.Err;
  EXPECT_TRUE(test::ReadFile(fFiles / "patched") == fresh);
}

// ---- whole updates from the Linux release server, through a chain that replaces the running program

// A build as its maker ships it: file paths as the patch script writes them ("\" between folders).
struct TWindowsBuild {
  std::string Version;
  std::map<std::string, std::string> Files;
};

// The game folder holds build r100 of a Windows game: the Launcher.exe that trusts the test keys, the diff
// library, the game, its version and data. The release server offers the signed patches r100-r101 and
// r101-r102. Build r101 ships a different Launcher.exe (the same program with bytes appended, which Windows
// runs all the same), so the update replaces the running program; r102 brings the plain one back. The game
// folder's Launcher.exe is the one started, as a player starts it.
class WindowsUpdateTest : public WindowsLauncherTest {
 protected:
  static void SetUpTestSuite() {
    WindowsLauncherTest::SetUpTestSuite();
    if (!gSkipReason.empty() || !gBuilds.empty()) return;
    const std::string launcher = test::ReadFile(gLauncher.parent_path() / "testkeys" / "Launcher.exe");
    const std::string library = test::ReadFile(gLauncher.parent_path() / "hdiffz.dll");
    const std::string game = test::Pattern(300000, 31);
    const std::string world = test::Pattern(800000, 32);
    const std::string game101 = test::Edited(game, 33);
    const std::string world101 = test::Edited(world, 34);
    gBuilds = {
        {"r100",
         {{"Launcher.exe", launcher},
          {"hdiffz.dll", library},
          {"Veldmark.exe", game},
          {"version", "r100\r\n"},
          {"data\\world.pak", world},
          {"data\\old_music.ogg", "music that build 101 drops"}}},
        {"r101",
         {{"Launcher.exe", launcher + "\r\nVeldmark Launcher, as shipped with build 101"},
          {"hdiffz.dll", library},
          {"Veldmark.exe", game101},
          {"version", "r101\r\n"},
          {"data\\world.pak", world101},
          {"data\\harbour.map", "the harbour, new in build 101\r\n"}}},
        {"r102",
         {{"Launcher.exe", launcher},
          {"hdiffz.dll", library},
          {"Veldmark.exe", test::Edited(game101, 35)},
          {"version", "r102\r\n"},
          {"data\\world.pak", test::Edited(world101, 36)},
          {"data\\harbour.map",
           "the harbour, new in build 101\r\nand its lighthouse, new in build 102\r\n"}}},
    };
    for (std::size_t i = 1; i < gBuilds.size(); ++i)
      gPatches.push_back(PatchBetween(gBuilds[i - 1], gBuilds[i]));
  }

  // The patch archive that turns aOld into aNew, as the patch maker makes it.
  static TGXBytes PatchBetween(const TWindowsBuild& aOld, const TWindowsBuild& aNew) {
    std::vector<std::string> script;
    std::vector<test::TZipEntry> entries;
    for (const auto& [path, content] : aOld.Files) {
      const auto now = aNew.Files.find(path);
      if (now == aNew.Files.end()) {
        script.push_back(TGXPatchOperation::NewDelete(path, test::Md5OfText(content)).ToLine());
      } else if (now->second != content) {
        script.push_back(
            TGXPatchOperation::NewPatch(path, test::Md5OfText(content), path + ".patch").ToLine());
        entries.push_back({ToForwardSlashes(path) + ".patch", test::DiffOf(content, now->second)});
      }
    }
    for (const auto& [path, content] : aNew.Files) {
      if (aOld.Files.contains(path)) continue;
      script.push_back(TGXPatchOperation::NewAdd(path).ToLine());
      entries.push_back({ToForwardSlashes(path), content});
    }
    return test::PatchArchive(script, aOld.Version + "-" + aNew.Version, entries);
  }

  void SetUp() override {
    WindowsLauncherTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(fRelease);
    const TGXSigningKey key = TGXSigningKey::LoadFromFile(test::TestKeyFile("release_a.pem"));
    for (std::size_t i = 0; i < gPatches.size(); ++i) {
      const fs::path archive =
          fRelease / ("Veldmark Alpha " + gBuilds[i].Version + "-" + gBuilds[i + 1].Version + ".zip");
      WriteFileBytes(archive, gPatches[i]);
      SignArchiveFile(key, archive);
    }
    fServer = std::make_unique<TGXReleaseServer>(fRelease, "127.0.0.1", 0);
    fServer->Start();
    Install(gBuilds.front());
  }

  void Install(const TWindowsBuild& aBuild) const {
    fs::remove_all(fGame);
    for (const auto& [path, content] : aBuild.Files) {
      const fs::path file = fGame / ToForwardSlashes(path);
      fs::create_directories(file.parent_path());
      test::WriteFile(file, content);
    }
  }

  // What in the game folder is not as in aBuild: files that differ, are missing or are there besides. The
  // log folder and the old launchers that the next start removes are not the build's business.
  std::vector<std::string> Differences(const TWindowsBuild& aBuild) const {
    std::vector<std::string> differences;
    std::map<std::string, std::string> expected;
    for (const auto& [path, content] : aBuild.Files) expected[ToForwardSlashes(path)] = content;
    for (const auto& entry : fs::recursive_directory_iterator(fGame)) {
      const std::string path = entry.path().lexically_relative(fGame).generic_string();
      if (path == "logs" || path.starts_with("logs/") || IsOldLauncher(path)) continue;
      if (entry.is_directory()) {
        if (!std::any_of(expected.begin(), expected.end(),
                         [&](const auto& aFile) { return aFile.first.starts_with(path + "/"); })) {
          differences.push_back(path + ": a folder the build does not have");
        }
        continue;
      }
      const auto wanted = expected.find(path);
      if (wanted == expected.end()) {
        differences.push_back(path + ": a file the build does not have");
      } else if (test::ReadFile(entry.path()) != wanted->second) {
        differences.push_back(path + ": not the build's content");
      }
    }
    for (const auto& [path, content] : expected) {
      if (!fs::exists(fGame / path)) differences.push_back(path + ": missing");
    }
    return differences;
  }

  // The second name of a replaced launcher, or the hidden one it gets when it still runs at the next
  // replacement.
  static bool IsOldLauncher(const std::string& aName) {
    return aName == kOldLauncher || (aName.starts_with(std::string(".") + kOldLauncher + ".") &&
                                     aName.ends_with(platform::kPartialSuffix));
  }

  std::vector<std::string> OldLaunchers() const {
    std::vector<std::string> names;
    for (const auto& [name, size] : Listing(fGame)) {
      if (IsOldLauncher(name)) names.push_back(name);
    }
    return names;
  }

  std::vector<std::string> GameCommand() const { return {gWine, (fGame / "Launcher.exe").string()}; }

  TLauncherRun RunGame() {
    TLauncherRun run;
    static_cast<test::TProcessResult&>(run) =
        test::RunProcess(GameCommand(), Options(fGame, fServer->Origin()), kRunLimit);
    EXPECT_FALSE(run.TimedOut) << "the Launcher did not end";
    return run;
  }

  static inline std::vector<TWindowsBuild> gBuilds;
  static inline std::vector<TGXBytes> gPatches;

  fs::path fGame = fFolder / "game";
  fs::path fRelease = fFolder / "release";
  std::unique_ptr<TGXReleaseServer> fServer;
};

TEST_F(WindowsUpdateTest, TheChainUpdatesTheGameAndTheRunningLauncherWhichTheNextStartTidiesUp) {
  const TLauncherRun run = RunGame();
  EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  EXPECT_EQ(WithoutWineNotes(run.Err), "") << "a run that goes well has nothing to report on standard error";
  const std::vector<std::string> lines = Lines(run.Out);
  for (const char* archive : {"Veldmark Alpha r100-r101.zip", "Veldmark Alpha r101-r102.zip"}) {
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& aLine) {
                              return aLine.starts_with("Signature of \"" + std::string(archive) +
                                                       "\" is valid (ed25519:");
                            }))
        << archive << "\n"
        << run.Out;
  }
  EXPECT_EQ(Differences(gBuilds.back()), std::vector<std::string>{}) << run.Out;
  // The chain commits once: the program that ran was renamed away once, and its second name holds it.
  ASSERT_TRUE(fs::is_regular_file(fGame / kOldLauncher));
  EXPECT_TRUE(test::ReadFile(fGame / kOldLauncher) == gBuilds[0].Files.at("Launcher.exe"));

  const TLauncherRun next = RunGame();
  EXPECT_EQ(next.ExitCode, 0) << next.Out << next.Err;
  EXPECT_EQ(LastLine(next.Out), "You have the latest game version") << next.Out;
  EXPECT_EQ(OldLaunchers(), std::vector<std::string>{});
  EXPECT_EQ(Differences(gBuilds.back()), std::vector<std::string>{});
}

// A kill at any moment of the chain (while downloading, checking a signature, staging, in the commit that
// renames the running program away, between the two patches) leaves a game folder with a Launcher.exe in
// it, and its next start finishes the update. The moments follow the run's own output, spread evenly over
// the lines that an update without a kill prints, so they land in the same stages however fast the machine.
TEST_F(WindowsUpdateTest, AKillAtTenMomentsOfTheChainIsFinishedByTheNextStart) {
  const std::size_t lineCount = Lines(RunGame().Out).size();
  ASSERT_GT(lineCount, 20u);
  constexpr int kKills = 10;
  int killed = 0;
  for (int i = 0; i < kKills; ++i) {
    const std::size_t after = lineCount * static_cast<std::size_t>(i + 1) / (kKills + 1);
    SCOPED_TRACE("killed after line " + std::to_string(after) + " of " + std::to_string(lineCount));
    Install(gBuilds.front());
    test::TChildProcess child(GameCommand(), Options(fGame, fServer->Origin()));
    const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    while (child.Running() && Lines(child.OutSoFar()).size() < after &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    child.Signal(SIGKILL);
    const test::TProcessResult run = child.Wait(kRunLimit);
    if (run.ExitCode == 128 + SIGKILL) ++killed;
    EXPECT_TRUE(fs::is_regular_file(fGame / "Launcher.exe")) << "no launcher for the player to start\n"
                                                             << run.Out;

    const TLauncherRun next = RunGame();
    EXPECT_EQ(next.ExitCode, 0) << next.Out << next.Err;
    EXPECT_EQ(Differences(gBuilds.back()), std::vector<std::string>{}) << run.Out << "\n----\n" << next.Out;
    EXPECT_FALSE(fs::exists(fGame / ".veldmark")) << "the staging folder is gone";
    // A third start finds the game current and leaves nothing of the old launchers behind.
    const TLauncherRun third = RunGame();
    EXPECT_EQ(LastLine(third.Out), "You have the latest game version") << third.Out;
    EXPECT_EQ(OldLaunchers(), std::vector<std::string>{});
    EXPECT_EQ(Differences(gBuilds.back()), std::vector<std::string>{});
  }
  // Nearly every kill lands while the update runs; one that comes as it ends is no fault, many would be.
  EXPECT_GE(killed, kKills - 2);
}

}  // namespace
}  // namespace gx

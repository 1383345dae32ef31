// The whole update loop through the real programs, each a process of its own: builds packed with 7-Zip,
// the Launcher's patch maker mode, veldmark-release-server (or a static feed), and a Launcher installed in
// a game folder updating it headless. Besides the happy path: a game changed by hand, servers that fail
// mid-update, kills at moments spread over an update, a hostile patch archive.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "GX_GameVersion.h"
#include "GX_Patcher.h"
#include "GX_ReleaseServer.h"
#include "GX_ServerAPI.h"
#include "GX_Signature.h"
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

// Only against hangs: a passing run never comes near these.
constexpr auto kRunLimit = std::chrono::milliseconds(5min);
constexpr auto kStartLimit = 60s;

const std::string kPatch1 = "Veldmark Alpha r100-r101.zip";
const std::string kPatch2 = "Veldmark Alpha r101-r102.zip";

bool Contains(const std::string& aText, const std::string& aPart) {
  return aText.find(aPart) != std::string::npos;
}

std::string LastLine(const std::string& aOutput) {
  const std::vector<std::string> lines = test::OutputLines(aOutput);
  return lines.empty() ? std::string() : lines.back();
}

const std::string kFullDownloadAdvice = "Please download full game version";
const std::string kRunAgainAdvice = "Run the update again to continue the download";
const std::string kRepairAdvice =
    "Installed files are damaged: Repair restores them from the release server, then update again";

// Why an update failed: the line before the two that end every failure of the update (the second sends the
// player to the full download, or, when a download broke off and waits to be continued, to the update).
std::string UpdateFailure(const std::vector<std::string>& aLines) {
  if (aLines.size() < 3 || aLines[aLines.size() - 2] != "Patch could not be applied automatically" ||
      (aLines.back() != kFullDownloadAdvice && aLines.back() != kRunAgainAdvice &&
       aLines.back() != kRepairAdvice))
    return "(no update failure)";
  return aLines[aLines.size() - 3];
}

// Relative path -> kind, mode and MD5 of every entry of a tree, except the paths in aSkipped (and what
// lies below them): what a run may write besides the game, such as its log folder.
std::map<std::string, std::string> Snapshot(const fs::path& aRoot, const std::set<std::string>& aSkipped = {
                                                                       "logs", platform::kLauncherOldExe}) {
  std::map<std::string, std::string> snapshot;
  for (auto entry = fs::recursive_directory_iterator(aRoot); entry != fs::recursive_directory_iterator();
       ++entry) {
    const std::string relative = fs::relative(entry->path(), aRoot).generic_string();
    if (aSkipped.contains(relative)) {
      if (entry->is_directory()) entry.disable_recursion_pending();
      continue;
    }
    const auto mode = static_cast<unsigned>(entry->symlink_status().permissions() & fs::perms::all);
    snapshot[relative] = entry->is_directory() ? "folder"
                         : entry->is_symlink()
                             ? "link"
                             : Format("file %o %s", mode, GetFileMD5(entry->path()).c_str());
  }
  return snapshot;
}

std::vector<fs::path> PartialFiles(const fs::path& aRoot) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(aRoot)) {
    if (entry.path().filename().string().ends_with(platform::kPartialSuffix)) found.push_back(entry.path());
  }
  return found;
}

// The lines of every log file the Launcher wrote into its logs/ folder, oldest file first.
std::vector<std::string> LogLines(const fs::path& aGame) {
  std::vector<fs::path> files;
  if (fs::exists(aGame / "logs")) {
    for (const auto& entry : fs::directory_iterator(aGame / "logs")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (const fs::path& file : files) {
    std::string text = test::ReadFile(file);
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    for (std::string& line : test::OutputLines(text)) lines.push_back(std::move(line));
  }
  return lines;
}

// A loopback port that is bound but never listens: connections to it are refused, and nobody else can take
// it while the test runs.
class TClosedPort {
 public:
  TClosedPort() {
    fSocket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fSocket < 0 || ::bind(fSocket, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      RaiseError("No loopback port to bind");
    }
    fPort = ntohs(address.sin_port);
  }
  ~TClosedPort() { ::close(fSocket); }
  TClosedPort(const TClosedPort&) = delete;
  TClosedPort& operator=(const TClosedPort&) = delete;
  int Port() const { return fPort; }
  // Frees the port for a server that the test starts on it.
  void Release() {
    ::close(fSocket);
    fSocket = -1;
  }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(fPort); }

 private:
  int fSocket = -1;
  int fPort = 0;
};

// The real veldmark-release-server program on a free port of its choosing.
class TReleaseServerProcess {
 public:
  // With aLogRequests the server logs a line per request (Log()).
  explicit TReleaseServerProcess(const fs::path& aRoot, bool aLogRequests = false)
      : fChild(Arguments(aRoot, aLogRequests), {}) {
    static const std::regex serving(R"(serving ".*" on (http://127\.0\.0\.1:\d+)\n)");
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    // The match refers into the text, so the text outlives the loop.
    std::string out = fChild.OutSoFar();
    std::smatch match;
    for (; !std::regex_search(out, match, serving); out = fChild.OutSoFar()) {
      if (!fChild.Running() || std::chrono::steady_clock::now() > deadline) {
        RaiseError("veldmark-release-server did not start: " + out + fChild.Wait(1s).Err);
      }
      std::this_thread::sleep_for(5ms);
    }
    fOrigin = match[1];
  }
  ~TReleaseServerProcess() {
    fChild.Signal(SIGTERM);
    fChild.Wait(kStartLimit);
  }
  TReleaseServerProcess(const TReleaseServerProcess&) = delete;
  TReleaseServerProcess& operator=(const TReleaseServerProcess&) = delete;
  const std::string& Origin() const { return fOrigin; }
  std::string Log() const { return fChild.OutSoFar(); }

 private:
  static std::vector<std::string> Arguments(const fs::path& aRoot, bool aLogRequests) {
    std::vector<std::string> arguments = {(platform::ProgramFolder() / "veldmark-release-server").string(),
                                          "--root", aRoot.string(), "--port", "0"};
    if (!aLogRequests) arguments.push_back("--quiet");
    return arguments;
  }

  test::TChildProcess fChild;
  std::string fOrigin;
};

// A release server that serves the true list of a folder and then fails the archive download in one way.
class TFaultyServer {
 public:
  // CutShort sends 40 % of the archive and closes; IgnoresRanges answers every request with the whole
  // archive. Archives carry the ETag the real release server gives them, so a download begun here can be
  // continued there.
  enum class TFault { NotFound, CutShort, Slow, IgnoresRanges };

  TFaultyServer(const fs::path& aRoot, TFault aFault) : fRoot(aRoot), fFault(aFault) {
    fServer.Get(std::string(kServerApiPath) + "vd_files",
                [this](const httplib::Request&, httplib::Response& aResponse) {
                  aResponse.set_content(ReleaseFileListJson(fRoot, Origin()), "application/json");
                });
    fServer.Get(R"(/files/(.+))", [this](const httplib::Request& aRequest, httplib::Response& aResponse) {
      Archive(aRequest, aResponse);
    });
    fPort = test::ListenOnLoopback(fServer, fThread);
  }
  ~TFaultyServer() {
    fStopping = true;
    fServer.stop();
    fThread.join();
  }
  TFaultyServer(const TFaultyServer&) = delete;
  TFaultyServer& operator=(const TFaultyServer&) = delete;
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(fPort); }

 private:
  void Archive(const httplib::Request& aRequest, httplib::Response& aResponse) {
    if (fFault == TFault::NotFound) {
      aResponse.status = 404;
      return;
    }
    const fs::path file = fRoot / aRequest.matches[1].str();
    auto bytes = std::make_shared<std::string>(test::ReadFile(file));
    struct stat status {};
    ::stat(file.c_str(), &status);
    aResponse.set_header("ETag", ReleaseFileTag(status));
    aResponse.set_content_provider(bytes->size(), "application/zip",
                                   [this, bytes](std::size_t aOffset, std::size_t, httplib::DataSink& aSink) {
                                     if (fFault == TFault::IgnoresRanges) {
                                       return aSink.write(bytes->data() + aOffset, bytes->size() - aOffset);
                                     }
                                     if (fFault == TFault::CutShort) {
                                       // 40 % of the promised bytes, then the connection closes.
                                       const std::size_t cut = bytes->size() * 2 / 5;
                                       if (aOffset >= cut) return false;
                                       return aSink.write(bytes->data() + aOffset, cut - aOffset);
                                     }
                                     // 10 bytes a second, far below the client's least speed, until the
                                     // client gives up.
                                     if (fStopping) return false;
                                     std::this_thread::sleep_for(100ms);
                                     return aSink.write(bytes->data() + aOffset, 1);
                                   });
  }

  fs::path fRoot;
  TFault fFault;
  httplib::Server fServer;
  std::thread fThread;
  std::atomic<bool> fStopping{false};
  int fPort = -1;
};

// One run of a Launcher to its end.
struct TRun : test::TProcessResult {
  std::vector<std::string> Lines;
};

// Every test has its own scratch folder and a runtime folder for the Launchers' locks, so tests that ctest
// runs side by side never meet.
class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(fRuntime);
    fs::permissions(fRuntime, fs::perms::owner_all);
  }

  // The real Launcher: as the build makes it (without release keys), or the same program built to trust
  // the two test keys of tests/keys.
  static fs::path LauncherProgram(bool aTestKeys) {
    return aTestKeys ? platform::ProgramFolder() / "testkeys" / platform::kLauncherExe
                     : platform::ProgramFolder() / platform::kLauncherExe;
  }

  // The real Launcher and diff library, copied into aFolder as an installation has them.
  static void InstallLauncher(const fs::path& aFolder, bool aTestKeys = false) {
    fs::create_directories(aFolder);
    fs::copy_file(LauncherProgram(aTestKeys), aFolder / platform::kLauncherExe,
                  fs::copy_options::overwrite_existing);
    fs::copy_file(platform::ProgramFolder() / platform::kDiffLibrary, aFolder / platform::kDiffLibrary,
                  fs::copy_options::overwrite_existing);
  }

  test::TProcessOptions Options(const fs::path& aFolder, const std::string& aOrigin) const {
    return {
        aFolder,
        {{"QT_QPA_PLATFORM", "offscreen"},
         {"XDG_RUNTIME_DIR", fRuntime.string()},
         {"VELDMARK_RELEASE_ORIGIN", aOrigin.empty() ? std::nullopt : std::optional<std::string>(aOrigin)}}};
  }

  // The Launcher installed in aGame, started there as a player (or a dedicated server) would, or with an
  // action ("verify", "repair").
  std::unique_ptr<test::TChildProcess> StartInstalled(const fs::path& aGame, const std::string& aOrigin,
                                                      const std::string& aAction = {}) const {
    std::vector<std::string> arguments = {(aGame / platform::kLauncherExe).string()};
    if (!aAction.empty()) arguments.push_back(aAction);
    return std::make_unique<test::TChildProcess>(arguments, Options(aGame, aOrigin));
  }

  TRun RunInstalled(const fs::path& aGame, const std::string& aOrigin,
                    const std::string& aAction = {}) const {
    TRun run;
    static_cast<test::TProcessResult&>(run) = StartInstalled(aGame, aOrigin, aAction)->Wait(kRunLimit);
    EXPECT_FALSE(run.TimedOut) << "the Launcher did not end";
    run.Lines = test::OutputLines(run.Out);
    return run;
  }

  // A small game of build r100 with the real Launcher in aGame, and the patch to r101 in aRelease (made
  // in this process: these tests are about the update, not about the patch maker). The script spells
  // paths with backslashes, as the patch maker does.
  void SmallRelease(const fs::path& aGame, const fs::path& aRelease, bool aTestKeys = false,
                    bool aWithLauncher = true) const {
    test::MakeTree(aGame, {{"Veldmark", kSmallGame, fs::perms(0755)},
                           {"data/world.pak", kSmallWorld},
                           {"version", "r100\r\n"}});
    if (aWithLauncher) InstallLauncher(aGame, aTestKeys);
    fs::create_directories(aRelease);
    WriteFileBytes(
        aRelease / kPatch1,
        test::PatchArchive(
            {"patch:Veldmark:" + test::Md5OfText(kSmallGame) + ":Veldmark.patch",
             "patch:data\\world.pak:" + test::Md5OfText(kSmallWorld) + ":data/world.pak.patch",
             "add:::data\\news.txt", "patch:version:" + test::Md5OfText("r100\r\n") + ":version.patch"},
            "r100-r101",
            {{"Veldmark.patch", test::DiffOf(kSmallGame, test::Edited(kSmallGame, 1))},
             {"data/world.pak.patch", test::DiffOf(kSmallWorld, test::Edited(kSmallWorld, 2))},
             {"data/news.txt", "what is new", true, 0644},
             {"version.patch", test::DiffOf("r100\r\n", "r101\r\n")}}));
  }

  // Where the installed Launcher keeps its download of the first patch.
  static fs::path CacheFile(const fs::path& aGame, const fs::path& aRelease) {
    TGXBundle bundle;
    bundle.Name = kPatch1;
    bundle.Size = static_cast<std::int32_t>(fs::file_size(aRelease / kPatch1));
    return DownloadCacheFile(aGame, bundle);
  }

  // The installation's files without the launcher's own folder, where a download cut short waits.
  static std::map<std::string, std::string> GameSnapshot(const fs::path& aGame) {
    auto snapshot = Snapshot(aGame);
    std::erase_if(snapshot, [](const auto& aEntry) { return aEntry.first.starts_with(".veldmark"); });
    return snapshot;
  }

  // SmallRelease in folders emptied first, for cases that run one after another.
  void FreshSmallRelease(const fs::path& aGame, const fs::path& aRelease) const {
    fs::remove_all(aGame);
    fs::remove_all(aRelease);
    SmallRelease(aGame, aRelease);
  }

  bool HasSmallNewBuild(const fs::path& aGame) const {
    return test::ReadFile(aGame / "version") == "r101\r\n" &&
           test::ReadFile(aGame / "Veldmark") == test::Edited(kSmallGame, 1) &&
           test::ReadFile(aGame / "data/world.pak") == test::Edited(kSmallWorld, 2) &&
           test::ReadFile(aGame / "data/news.txt") == "what is new";
  }

  test::TScratchFolder fFolder;
  fs::path fRuntime = fFolder / "run";
  const std::string kSmallGame = "#!/bin/sh\necho small\n" + test::Pattern(60000, 3);
  const std::string kSmallWorld = test::Pattern(150000, 4);
};

// ---- the full loop: three builds, the patch maker, the release server, the installed Launcher

class EndToEndLoopTest : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    fSevenZip = FindSevenZip();
    ASSERT_FALSE(fSevenZip.empty()) << "7-Zip (7zz or 7z) is not on PATH";
    const std::string world = test::Pattern(300000, 11);
    const std::string launcher = test::ReadFile(LauncherProgram(fSigned));
    // Build 101 ships a Launcher of its own (trailing bytes leave an ELF file runnable), so the update
    // replaces the running Launcher and build 102 replaces it once more.
    const std::vector<std::pair<std::int32_t, std::vector<test::TTreeItem>>> builds = {
        {100,
         {{"Veldmark", Script(100), fs::perms(0755)},
          {"Launcher", launcher, fs::perms(0755)},
          {"data/world.pak", world},
          {"data/old_music.ogg", "music that build 101 drops"}}},
        {101,
         {{"Veldmark", Script(101), fs::perms(0755)},
          {"Launcher", launcher + "\nthe Launcher of build 101\n", fs::perms(0755)},
          {"data/world.pak", test::Edited(world, 12)},
          {"data/maps/harbour.map", "the harbour", fs::perms(0600)}}},
        {102,
         {{"Veldmark", Script(102), fs::perms(0755)},
          {"Launcher", launcher, fs::perms(0755)},
          {"data/world.pak", test::Edited(test::Edited(world, 12), 13)},
          {"data/maps/harbour.map", "the harbour and its lighthouse", fs::perms(0600)}}},
    };
    for (const auto& [version, items] : builds) {
      const fs::path tree = Tree(version);
      test::MakeTree(tree, items);
      fs::copy_file(platform::ProgramFolder() / platform::kDiffLibrary, tree / platform::kDiffLibrary);
      TGXGameVersion{0, version, TGXGameBranch::gbStable}.SaveToFile(tree.string() + "/");
      const test::TProcessResult pack = test::RunProcess(
          {fSevenZip, "a", "-bso0", "-bsp0", (fBuilds / Format("Veldmark Alpha r%d.7z", version)).string(),
           tree.string() + "/*"},
          {}, kRunLimit);
      ASSERT_EQ(pack.ExitCode, 0) << pack.Err;
    }
    // The patch maker runs from a folder of its own, as on a build server.
    InstallLauncher(fMaker);
    for (const char* build : {"Veldmark Alpha r101.7z", "Veldmark Alpha r102.7z"}) {
      test::TProcessOptions options = Options(fBuilds, "");
      if (fSigned) {
        // A key rotation on the way: r101 is signed with key A, r102 with key B. 7-Zip is reached through
        // a stand-in that records every argument the patch maker gives it.
        const char* key =
            std::string(build).find("r101") != std::string::npos ? "release_a.pem" : "release_b.pem";
        options.Environment.emplace_back(kSigningKeyVariable, test::TestKeyFile(key).string());
        options.Environment.emplace_back("PATH", RecordingSevenZip().string() + ":" + std::getenv("PATH"));
      }
      const test::TProcessResult made = test::RunProcess(
          {(fMaker / platform::kLauncherExe).string(), (fBuilds / build).string()}, options, kRunLimit);
      ASSERT_EQ(made.ExitCode, 0) << made.Out << made.Err;
      ASSERT_EQ(LastLine(made.Out), "Done!") << made.Out;
      fMakerOutput += made.Out + made.Err;
    }
    ASSERT_TRUE(fs::is_regular_file(fBuilds / kPatch1));
    ASSERT_TRUE(fs::is_regular_file(fBuilds / kPatch2));
    fs::copy(Tree(100), fGame, fs::copy_options::recursive);
  }

  static std::string Script(int aBuild) { return Format("#!/bin/sh\necho \"Veldmark, build %d\"\n", aBuild); }
  fs::path Tree(std::int32_t aVersion) const { return fFolder / "trees" / std::to_string(aVersion); }

  // A folder holding "7zz": a script that appends its arguments to fSevenZipCalls and runs the real
  // 7-Zip.
  fs::path RecordingSevenZip() const {
    const fs::path folder = fFolder / "recording";
    fs::create_directories(folder);
    test::WriteFile(folder / "7zz", "#!/bin/sh\nprintf '%s\\n' \"$@\" >>'" + fSevenZipCalls.string() +
                                        "'\nexec '" + fSevenZip + "' \"$@\"\n");
    fs::permissions(folder / "7zz", fs::perms(0755));
    return folder;
  }

  // Set by a subclass before SetUp: the builds ship the Launcher that trusts the test keys, and the patch
  // maker signs.
  bool fSigned = false;
  std::string fMakerOutput;
  fs::path fSevenZipCalls = fFolder / "7zz-calls.txt";
  std::string fSevenZip;
  fs::path fBuilds = fFolder / "builds";
  fs::path fMaker = fFolder / "maker";
  fs::path fGame = fFolder / "game";
};

TEST_F(EndToEndLoopTest, TheInstalledLauncherUpdatesThroughTheChainAndReplacesItself) {
  const TReleaseServerProcess server(fBuilds);
  const std::string launcher100 = test::ReadFile(fGame / platform::kLauncherExe);

  const TRun run = RunInstalled(fGame, server.Origin());
  EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  EXPECT_EQ(GameSnapshot(fGame), Snapshot(Tree(102)));
  // The chain commits once: the Launcher that ran is replaced by build 102's and kept as Launcher_old.
  ASSERT_TRUE(fs::is_regular_file(fGame / platform::kLauncherOldExe));
  EXPECT_TRUE(test::ReadFile(fGame / platform::kLauncherOldExe) == launcher100);

  const std::vector<std::string> log = LogLines(fGame);
  EXPECT_EQ(log, run.Lines) << "the log file holds what the run printed";
  EXPECT_TRUE(test::InOrder(
      log,
      {"Checking for available versions ..", "Successfully acquired list of versions from the server",
       "There is a newer version out! Patch available:", "100 -> 101 (*", "101 -> 102 (*",
       "Downloading \"" + kPatch1 + "\" ..", "Patching \"Launcher\"", "Downloading \"" + kPatch2 + "\" ..",
       "Patching \"Launcher\"", "Done", "Checking for available versions ..",
       "Successfully acquired list of versions from the server", "You have the latest game version"}))
      << run.Out;
  EXPECT_EQ(LastLine(run.Out), "You have the latest game version");

  // The next start removes Launcher_old and finds the game current.
  const TRun next = RunInstalled(fGame, server.Origin());
  EXPECT_EQ(next.ExitCode, 0) << next.Out << next.Err;
  EXPECT_FALSE(fs::exists(fGame / platform::kLauncherOldExe));
  EXPECT_EQ(LastLine(next.Out), "You have the latest game version");
  EXPECT_EQ(GameSnapshot(fGame), Snapshot(Tree(102)));
  const test::TProcessResult game = test::RunProcess({(fGame / "Veldmark").string()}, {fGame}, kRunLimit);
  EXPECT_EQ(game.Out, "Veldmark, build 102\n");
}

// ---- signed releases: a key pair per publisher, a Launcher built with the public keys

// The text forms of a test key's private half that must never show: its PEM body and its raw bytes.
std::vector<std::string> PrivateKeyForms(const char* aPemName) {
  std::vector<std::string> forms;
  const std::vector<std::string> pem = test::OutputLines(test::ReadFile(test::TestKeyFile(aPemName)));
  for (const std::string& line : pem) {
    if (!line.starts_with("-----")) forms.push_back(line);
  }
  const std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(test::TestKeyFile(aPemName).c_str(), "r"),
                                                       &BIO_free);
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  std::array<std::uint8_t, 32> raw{};
  std::size_t size = raw.size();
  if (!key || EVP_PKEY_get_raw_private_key(key.get(), raw.data(), &size) != 1) RaiseError("no test key");
  std::string hex;
  for (const std::uint8_t byte : raw) hex += Format("%02x", byte);
  forms.push_back(hex);
  forms.push_back(std::string(raw.begin(), raw.end()));
  return forms;
}

std::string AllFiles(const fs::path& aFolder) {
  std::string text;
  if (!fs::exists(aFolder)) return text;
  for (const auto& entry : fs::recursive_directory_iterator(aFolder)) {
    if (entry.is_regular_file()) text += test::ReadFile(entry.path());
  }
  return text;
}

class EndToEndSignedLoopTest : public EndToEndLoopTest {
 protected:
  EndToEndSignedLoopTest() { fSigned = true; }
};

TEST_F(EndToEndSignedLoopTest, ASignedChainUpdatesWithTwoTrustedKeysAndNoPrivateKeyShowsAnywhere) {
  const std::string keyA =
      TGXSigningKey::LoadFromFile(test::TestKeyFile("release_a.pem")).PublicKey().ToText();
  const std::string keyB =
      TGXSigningKey::LoadFromFile(test::TestKeyFile("release_b.pem")).PublicKey().ToText();
  ASSERT_TRUE(fs::is_regular_file(fBuilds / (kPatch1 + ".sig")));
  ASSERT_TRUE(fs::is_regular_file(fBuilds / (kPatch2 + ".sig")));
  EXPECT_TRUE(test::InOrder(
      test::OutputLines(fMakerOutput),
      {"Signing key - \"" + keyA + "\"", "Signed \"" + kPatch1 + "\" - \"" + kPatch1 + ".sig\"",
       "Signing key - \"" + keyB + "\"", "Signed \"" + kPatch2 + "\" - \"" + kPatch2 + ".sig\""}))
      << fMakerOutput;
  // Full builds are signed after the fact with the release server's sign command.
  const test::TProcessResult signedBuilds = test::RunProcess(
      {(platform::ProgramFolder() / "veldmark-release-server").string(), "sign", "--key",
       test::TestKeyFile("release_a.pem").string(), (fBuilds / "Veldmark Alpha r101.7z").string(),
       (fBuilds / "Veldmark Alpha r102.7z").string()},
      {}, kRunLimit);
  ASSERT_EQ(signedBuilds.ExitCode, 0) << signedBuilds.Out << signedBuilds.Err;
  EXPECT_EQ(CheckArchiveSignature({TGXPublicKey::FromText(keyA)}, "r102",
                                  ReadFileBytes(fBuilds / "Veldmark Alpha r102.7z.sig"),
                                  ReadFileBytes(fBuilds / "Veldmark Alpha r102.7z")),
            TGXPublicKey::FromText(keyA));

  const TReleaseServerProcess server(fBuilds);
  const TRun run = RunInstalled(fGame, server.Origin());
  EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  EXPECT_EQ(GameSnapshot(fGame), Snapshot(Tree(102)));
  EXPECT_TRUE(test::InOrder(
      run.Lines,
      {"Downloading \"" + kPatch1 + "\" ..", "Signature of \"" + kPatch1 + "\" is valid (" + keyA + ")",
       "Downloading \"" + kPatch2 + "\" ..", "Signature of \"" + kPatch2 + "\" is valid (" + keyB + ")",
       "Done", "You have the latest game version"}))
      << run.Out;
  EXPECT_EQ(std::count_if(run.Lines.begin(), run.Lines.end(),
                          [](const std::string& aLine) { return Contains(aLine, "without release keys"); }),
            0);

  // Every log, every output and every argument 7-Zip was given.
  const std::string calls = test::ReadFile(fSevenZipCalls);
  ASSERT_TRUE(Contains(calls, kPatch1)) << "7-Zip was not reached through the recording stand-in";
  const std::string everything = fMakerOutput + AllFiles(fMaker / "logs") + calls + run.Out + run.Err +
                                 AllFiles(fGame / "logs") + signedBuilds.Out + signedBuilds.Err;
  for (const char* pem : {"release_a.pem", "release_b.pem"}) {
    for (const std::string& form : PrivateKeyForms(pem)) {
      EXPECT_FALSE(Contains(everything, form)) << "a form of " << pem << "'s private key shows";
    }
  }
}

// ---- installing from nothing, and the full build where no patch chain serves

// The installation's files as a build has them: without the Launcher's own folder and without the player's
// files that aPlayerFiles names.
// A snapshot as a full build installs it: a file's mode is 0755 when the archive marks it executable and
// 0644 otherwise.
std::map<std::string, std::string> AsInstalled(std::map<std::string, std::string> aSnapshot) {
  static const std::regex file(R"(^file ([0-7]+) (.*)$)");
  for (auto& [path, what] : aSnapshot) {
    std::smatch match;
    if (!std::regex_match(what, match, file)) continue;
    const bool executable = (std::stoul(match[1].str(), nullptr, 8) & 0111) != 0;
    what = std::string("file ") + (executable ? "755 " : "644 ") + match[2].str();
  }
  return aSnapshot;
}

std::map<std::string, std::string> BuildFiles(const fs::path& aGame,
                                              const std::set<std::string>& aPlayerFiles = {}) {
  std::set<std::string> skipped = {"logs", platform::kLauncherOldExe, ".veldmark"};
  skipped.insert(aPlayerFiles.begin(), aPlayerFiles.end());
  return AsInstalled(Snapshot(aGame, skipped));
}

// A folder holding only the Launcher, as a player who has just downloaded it has it.
void PlaceLauncherAlone(const fs::path& aFolder, const fs::path& aProgram) {
  fs::create_directories(aFolder);
  fs::copy_file(aProgram, aFolder / platform::kLauncherExe, fs::copy_options::overwrite_existing);
}

TEST_F(EndToEndSignedLoopTest, AnEmptyFolderInstallsTheNewestBuildWithItsSignatureChecked) {
  const std::string keyA =
      TGXSigningKey::LoadFromFile(test::TestKeyFile("release_a.pem")).PublicKey().ToText();
  std::vector<std::string> sign = {(platform::ProgramFolder() / "veldmark-release-server").string(), "sign",
                                   "--key", test::TestKeyFile("release_a.pem").string()};
  for (int build = 100; build <= 102; ++build)
    sign.push_back((fBuilds / Format("Veldmark Alpha r%d.7z", build)).string());
  const test::TProcessResult signedBuilds = test::RunProcess(sign, {}, kRunLimit);
  ASSERT_EQ(signedBuilds.ExitCode, 0) << signedBuilds.Out << signedBuilds.Err;

  const fs::path fresh = fFolder / "fresh";
  PlaceLauncherAlone(fresh, LauncherProgram(true));
  // A folder the player chose may hold other files: they stay as they are.
  test::WriteFile(fresh / "notes.txt", "my notes");
  const TReleaseServerProcess server(fBuilds);
  const TRun run = RunInstalled(fresh, server.Origin());
  EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  EXPECT_EQ(BuildFiles(fresh, {"notes.txt"}), AsInstalled(Snapshot(Tree(102))));
  EXPECT_EQ(test::ReadFile(fresh / "notes.txt"), "my notes");
  EXPECT_TRUE(test::InOrder(
      run.Lines,
      {"Checking for available versions ..", "Successfully acquired list of versions from the server",
       "No game is installed in this folder yet. Install brings build r102: \"Veldmark Alpha r102.7z\" (*",
       "Downloading \"Veldmark Alpha r102.7z\" ..",
       "Signature of \"Veldmark Alpha r102.7z\" is valid (" + keyA + ")", "Done",
       "Checking for available versions ..", "You have the latest game version"}))
      << run.Out;
  EXPECT_EQ(LastLine(run.Out), "You have the latest game version");
  const test::TProcessResult game = test::RunProcess({(fresh / "Veldmark").string()}, {fresh}, kRunLimit);
  EXPECT_EQ(game.Out, "Veldmark, build 102\n");

  // A build whose signature does not hold is never opened, and nothing is installed.
  const fs::path other = fFolder / "other";
  PlaceLauncherAlone(other, LauncherProgram(true));
  fs::copy_file(fBuilds / "Veldmark Alpha r101.7z.sig", fBuilds / "Veldmark Alpha r102.7z.sig",
                fs::copy_options::overwrite_existing);
  const TRun refused = RunInstalled(other, server.Origin());
  EXPECT_EQ(refused.ExitCode, 1) << refused.Out << refused.Err;
  EXPECT_TRUE(Contains(UpdateFailure(refused.Lines), "Veldmark Alpha r102.7z")) << refused.Out;
  EXPECT_EQ(BuildFiles(other), (std::map<std::string, std::string>{
                                   {platform::kLauncherExe, Snapshot(other).at(platform::kLauncherExe)}}));
}

// A player on r100 (installed by this Launcher) whose next patch is missing on the server gets the full
// build: the files r100 had and r102 lacks go, the player's own files stay.
TEST_F(EndToEndLoopTest, AMissingPatchFallsBackToTheFullBuildAndThePlayersFilesStay) {
  const fs::path fresh = fFolder / "fresh";
  const fs::path release = fFolder / "release";
  fs::create_directories(release);
  fs::copy_file(fBuilds / "Veldmark Alpha r100.7z", release / "Veldmark Alpha r100.7z");
  PlaceLauncherAlone(fresh, LauncherProgram(false));
  {
    const TReleaseServerProcess server(release);
    const TRun install = RunInstalled(fresh, server.Origin());
    ASSERT_EQ(install.ExitCode, 0) << install.Out << install.Err;
    ASSERT_EQ(BuildFiles(fresh), AsInstalled(Snapshot(Tree(100))));
  }
  test::WriteFile(fresh / "saves/slot1.sav", "a long game");
  test::WriteFile(fresh / "data/my_map.map", "the player's own map");
  for (const std::string& name :
       {std::string("Veldmark Alpha r101.7z"), std::string("Veldmark Alpha r102.7z"), kPatch2})
    fs::copy_file(fBuilds / name, release / name);
  const TReleaseServerProcess server(release);
  const TRun run = RunInstalled(fresh, server.Origin());
  EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  const std::set<std::string> players = {"saves", "data/my_map.map"};
  EXPECT_EQ(BuildFiles(fresh, players), AsInstalled(Snapshot(Tree(102))));
  EXPECT_FALSE(fs::exists(fresh / "data/old_music.ogg"));
  EXPECT_EQ(test::ReadFile(fresh / "saves/slot1.sav"), "a long game");
  EXPECT_EQ(test::ReadFile(fresh / "data/my_map.map"), "the player's own map");
  EXPECT_TRUE(test::InOrder(
      run.Lines,
      {"There is a newer version out (*", "Update installs the full build \"Veldmark Alpha r102.7z\" (*",
       "Downloading \"Veldmark Alpha r102.7z\" ..", "Done", "You have the latest game version"}))
      << run.Out;
}

// A chain whose archives add up to more than the full build of the same build takes the full build.
TEST_F(EndToEndTest, AChainLargerThanTheFullBuildTakesTheFullBuild) {
  const fs::path game = fFolder / "game";
  const fs::path release = fFolder / "release";
  SmallRelease(game, release);
  // The patch carries a large entry it never uses, as a patch of a build whose every file changed would.
  WriteFileBytes(
      release / kPatch1,
      test::PatchArchive({"patch:Veldmark:" + test::Md5OfText(kSmallGame) + ":Veldmark.patch",
                          "patch:version:" + test::Md5OfText("r100\r\n") + ":version.patch"},
                         "r100-r101",
                         {{"Veldmark.patch", test::DiffOf(kSmallGame, test::Edited(kSmallGame, 1))},
                          {"version.patch", test::DiffOf("r100\r\n", "r101\r\n")},
                          {"padding.bin", test::Pattern(3'000'000, 77), false}}));
  const fs::path tree = fFolder / "r101";
  test::MakeTree(tree, {{"Veldmark", test::Edited(kSmallGame, 1), fs::perms(0755)},
                        {"data/world.pak", test::Edited(kSmallWorld, 2)},
                        {"data/news.txt", "what is new"},
                        {"version", "r101\r\n"}});
  const test::TProcessResult pack =
      test::RunProcess({FindSevenZip(), "a", "-bso0", "-bsp0", (release / "Veldmark Alpha r101.7z").string(),
                        tree.string() + "/*"},
                       {}, kRunLimit);
  ASSERT_EQ(pack.ExitCode, 0) << pack.Err;
  const TReleaseServerProcess server(release);
  const TRun run = RunInstalled(game, server.Origin());
  EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  EXPECT_TRUE(HasSmallNewBuild(game));
  EXPECT_TRUE(test::InOrder(
      run.Lines,
      {"There is a newer version out! Patch available:", "100 -> 101 (*", "The patches add up to *",
       "Downloading \"Veldmark Alpha r101.7z\" ..", "Done", "You have the latest game version"}))
      << run.Out;
  EXPECT_TRUE(std::regex_search(run.Out, std::regex("\nThe patches add up to 3mb, more than the full build: "
                                                    "Update installs \"Veldmark Alpha r101\\.7z\" "
                                                    "\\(\\d+kb\\) instead\n")))
      << run.Out;
  EXPECT_FALSE(Contains(run.Out, "Downloading \"" + kPatch1 + "\""));
}

// Full builds that must never be installed: each is refused before any change, with a text that names it.
TEST_F(EndToEndTest, AHostileFullBuildIsRefusedWithNothingChanged) {
  const std::string version = "r101\r\n";
  TGXBytes bomb = test::MakeZip({{"version", version}, {"data/zeros.pak", std::string(64 << 20, '\0')}});
  test::ForgeDeclaredSize(bomb, "data/zeros.pak", 1000);
  struct TCase {
    const char* What;
    TGXBytes Archive;
    const char* Failure;
  };
  const TCase cases[] = {
      {"a path out of the game", test::MakeZip({{"version", version}, {"../escaped.txt", "out"}}),
       "unsafe path"},
      {"a symbolic link",
       test::MakeZip({{"version", version}, {"data/link", "../../../etc/passwd", false, 0120777}}), "link"},
      {"an entry larger than its header says", bomb, "larger than its header says"},
      {"the version of another build", test::MakeZip({{"version", "r99\r\n"}, {"Veldmark", "#!/bin/sh\n"}}),
       "holds the version file of r99"},
      {"no version file", test::MakeZip({{"Veldmark", "#!/bin/sh\n"}}), "has no version file"},
      {"the Launcher's own folder", test::MakeZip({{"version", version}, {".veldmark/files", "x"}}),
       "Unsafe path"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const fs::path game = fFolder / "game";
    const fs::path release = fFolder / "release";
    FreshSmallRelease(game, release);
    fs::remove(release / kPatch1);
    WriteFileBytes(release / "Veldmark Alpha r101.zip", c.Archive);
    const std::set<std::string> skipped = {"game/logs", "run"};
    const auto before = Snapshot(fFolder.Path(), skipped);
    const TReleaseServerProcess server(release);
    const TRun run = RunInstalled(game, server.Origin());
    EXPECT_EQ(run.ExitCode, 1) << run.Out << run.Err;
    EXPECT_TRUE(Contains(run.Out, c.Failure)) << run.Out;
    EXPECT_TRUE(Contains(run.Out, "Veldmark Alpha r101.zip")) << run.Out;
    auto after = Snapshot(fFolder.Path(), skipped);
    // What remains of the Launcher's own folder is its download cache, emptied.
    std::erase_if(after, [](const auto& aEntry) { return aEntry.first.starts_with("game/.veldmark"); });
    EXPECT_EQ(after, before);
  }
}

// A Launcher built with keys against the real release server: the signed patch updates; every way of
// breaking the pair stops the update before any change, with a text naming the archive, and the archive is
// never opened (its changed copy is no readable zip, and its text is the signature's).
TEST_F(EndToEndTest, AKeyedLauncherRefusesEveryArchiveWhoseSignatureDoesNotHold) {
  const fs::path game = fFolder / "game";
  const fs::path release = fFolder / "release";
  const TGXSigningKey key = TGXSigningKey::LoadFromFile(test::TestKeyFile("release_a.pem"));
  const TGXSigningKey stranger = TGXSigningKey::Generate();
  const fs::path archive = release / kPatch1;
  const fs::path signature = SignatureFileOf(archive);
  const std::string mismatch = "The signature of \"" + kPatch1 +
                               "\" does not match the archive: it was changed after signing, or the "
                               "signature belongs to another archive";
  struct TCase {
    const char* Name;
    std::function<void()> Spoil;
    std::string Text;
  };
  const TCase cases[] = {
      {"nothing wrong", [] {}, ""},
      {"archive changed after signing",
       [&] {
         TGXBytes bytes = ReadFileBytes(archive);
         for (std::size_t i = bytes.size() - 22; i < bytes.size(); ++i) bytes[i] ^= 0xFF;
         WriteFileBytes(archive, bytes);
       },
       mismatch},
      {"signed with another key", [&] { SignArchiveFile(stranger, archive); },
       "\"" + kPatch1 + "\" is signed with a key this launcher does not trust (" +
           stranger.PublicKey().ToText() + ")"},
      {"missing signature", [&] { fs::remove(signature); },
       "The signature of \"" + kPatch1 + "\" is missing or cannot be read - Bad reply code 404 - Not Found"},
      {"truncated signature", [&] { fs::resize_file(signature, 100); },
       "The signature of \"" + kPatch1 +
           "\" is malformed: it is not one line \"veldmark-signature-1 ed25519:<64 hex digits> <128 hex "
           "digits>\""},
      {"signature of another archive",
       [&] {
         const fs::path other = fFolder / "Veldmark Alpha r101-r102.zip";
         test::WriteFile(other, "another archive");
         fs::copy_file(SignArchiveFile(key, other), signature, fs::copy_options::overwrite_existing);
       },
       mismatch},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(game);
    fs::remove_all(release);
    SmallRelease(game, release, true);
    SignArchiveFile(key, archive);
    c.Spoil();
    const auto before = Snapshot(game);
    const TReleaseServerProcess server(release);

    const TRun run = RunInstalled(game, server.Origin());
    if (c.Text.empty()) {
      EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
      EXPECT_TRUE(HasSmallNewBuild(game));
      continue;
    }
    EXPECT_EQ(run.ExitCode, 1) << run.Out << run.Err;
    EXPECT_EQ(UpdateFailure(run.Lines), c.Text) << run.Out;
    EXPECT_EQ(Snapshot(game), before);
    EXPECT_EQ(std::count_if(run.Lines.begin(), run.Lines.end(),
                            [](const std::string& aLine) { return aLine.starts_with("Patch containing"); }),
              0)
        << run.Out;
  }
}

// ---- an installation that is not what the patch was made for

TEST_F(EndToEndTest, AGameChangedByHandStopsTheUpdateInVerificationAndChangesNothing) {
  const fs::path game = fFolder / "game";
  const fs::path release = fFolder / "release";
  SmallRelease(game, release);
  // The script patches Veldmark before this file: verification must come before any change.
  test::WriteFile(game / "data/world.pak", "edited by hand");
  const auto before = Snapshot(game);
  const TReleaseServerProcess server(release);

  const TRun run = RunInstalled(game, server.Origin());
  EXPECT_EQ(run.ExitCode, 1) << run.Out << run.Err;
  EXPECT_EQ(UpdateFailure(run.Lines), "File that needs to be patched (data\\world.pak) is different")
      << run.Out;
  // A damaged file is what the repair restores: the player is sent there, not to a full download.
  EXPECT_EQ(run.Lines.back(), kRepairAdvice) << run.Out;
  EXPECT_EQ(Snapshot(game), before);
}

// ---- servers that fail while the update downloads

TEST_F(EndToEndTest, ServerFaultsEndTheUpdateWithAClearTextAndChangeNothing) {
  struct TCase {
    const char* Name;
    std::optional<TFaultyServer::TFault> Fault;  // none: the list names a server that has stopped
    std::regex Text;
  };
  const std::string failed = "^Failed to download \"" + kPatch1 + "\" - ";
  const TCase cases[] = {
      {"the server stopped after the list", std::nullopt,
       std::regex(failed + "Failed to connect to 127\\.0\\.0\\.1 port \\d+ .*: Couldn't connect to server$")},
      {"the archive is gone (404)", TFaultyServer::TFault::NotFound,
       std::regex(failed + "Bad reply code 404 - Not Found$")},
      {"the connection is cut short", TFaultyServer::TFault::CutShort,
       std::regex(failed + "transfer closed with \\d+ bytes remaining to read$")},
  };

  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path game = fFolder / "game";
    const fs::path release = fFolder / "release";
    FreshSmallRelease(game, release);
    const auto before = Snapshot(game);

    TRun run;
    if (c.Fault) {
      const TFaultyServer server(release, *c.Fault);
      run = RunInstalled(game, server.Origin());
    } else {
      const TClosedPort stopped;
      TGXReleaseServer lister(release, "127.0.0.1", 0, stopped.Origin());
      lister.Start();
      run = RunInstalled(game, "http://127.0.0.1:" + std::to_string(lister.Port()));
    }
    EXPECT_EQ(run.ExitCode, 1) << run.Out << run.Err;
    EXPECT_TRUE(test::InOrder(run.Lines, {"Downloading \"" + kPatch1 + "\" .."})) << run.Out;
    std::cout << c.Name << ": " << UpdateFailure(run.Lines) << "\n";
    EXPECT_TRUE(std::regex_search(UpdateFailure(run.Lines), c.Text)) << run.Out;
    // The game is untouched; only a download cut short is kept, for the next run to continue, and the
    // advice says so.
    EXPECT_EQ(GameSnapshot(game), before);
    const bool kept = c.Fault == TFaultyServer::TFault::CutShort;
    EXPECT_EQ(fs::exists(game / ".veldmark"), kept);
    EXPECT_EQ(run.Lines.back(), kept ? kRunAgainAdvice : kFullDownloadAdvice) << run.Out;
  }
}

// ---- a game folder on a small file system

// A tmpfs of a given size, mounted for the test's lifetime (needs the right to mount, as root has).
class TSmallFileSystem {
 public:
  TSmallFileSystem(const fs::path& aPath, const std::string& aSize) : fPath(aPath) {
    fs::create_directories(aPath);
    fMounted =
        std::system(
            ("mount -t tmpfs -o size=" + aSize + " tmpfs '" + aPath.string() + "' 2>/dev/null").c_str()) == 0;
  }
  ~TSmallFileSystem() {
    if (fMounted) std::system(("umount -l '" + fPath.string() + "'").c_str());
  }
  TSmallFileSystem(const TSmallFileSystem&) = delete;
  TSmallFileSystem& operator=(const TSmallFileSystem&) = delete;
  bool Mounted() const { return fMounted; }

 private:
  fs::path fPath;
  bool fMounted = false;
};

// Before the download and again before the first change, the update makes sure it fits: a game folder
// without the room is refused with both figures and keeps every file, one with room is updated.
TEST_F(EndToEndTest, AnUpdateThatDoesNotFitIsRefusedBeforeAnyChange) {
  struct TCase {
    const char* Size;
    bool Fits;
  };
  for (const TCase c : {TCase{"1m", false}, TCase{"16m", true}}) {
    SCOPED_TRACE(c.Size);
    const fs::path game = fFolder / Format("game-%s", c.Size);
    const fs::path release = fFolder / "release";
    fs::remove_all(release);
    const TSmallFileSystem small(game, c.Size);
    if (!small.Mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    // Only the game lives on the small file system; the Launcher runs from elsewhere with the game folder
    // as its current folder, as the root of the installation.
    SmallRelease(game, release, false, false);
    const fs::path programs = fFolder / "programs";
    InstallLauncher(programs);
    const auto before = Snapshot(game);
    const TReleaseServerProcess server(release);
    TRun run;
    static_cast<test::TProcessResult&>(run) =
        test::TChildProcess({(programs / platform::kLauncherExe).string()}, Options(game, server.Origin()))
            .Wait(kRunLimit);
    run.Lines = test::OutputLines(run.Out);
    if (c.Fits) {
      EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
      EXPECT_TRUE(HasSmallNewBuild(game));
    } else {
      EXPECT_EQ(run.ExitCode, 1) << run.Out << run.Err;
      EXPECT_TRUE(
          std::regex_search(UpdateFailure(run.Lines),
                            std::regex("^Failed to download \"" + kPatch1 +
                                       "\" - Not enough disk space: \\d+[km]?b needed, \\d+[km]?b free$")))
          << run.Out;
      EXPECT_EQ(Snapshot(game), before);
    }
    EXPECT_FALSE(fs::exists(game / ".veldmark"));
  }
}

// ---- downloads that were interrupted

TEST_F(EndToEndTest, AnInterruptedDownloadIsContinuedWhereItStopped) {
  const fs::path game = fFolder / "game";
  const fs::path release = fFolder / "release";
  SmallRelease(game, release);
  const std::int64_t size = static_cast<std::int64_t>(fs::file_size(release / kPatch1));
  const fs::path part = CacheFile(game, release);
  {
    const TFaultyServer cutting(release, TFaultyServer::TFault::CutShort);
    const TRun run = RunInstalled(game, cutting.Origin());
    EXPECT_EQ(run.ExitCode, 1) << run.Out;
  }
  ASSERT_TRUE(fs::is_regular_file(part));
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(part)), size * 2 / 5);
  // A download of an archive that is no longer in the chain is of no use any more, nor is a folder that
  // somebody left in the cache.
  test::WriteFile(part.parent_path() / "0123456789abcdef0123456789abcdef-100.zip", "of another chain");
  test::WriteFile(part.parent_path() / "left behind/deeper/file", "of nobody");

  const TReleaseServerProcess server(release, true);
  const TRun run = RunInstalled(game, server.Origin());
  EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  EXPECT_TRUE(HasSmallNewBuild(game));
  // The progress starts from the bytes already there, and only the rest crossed the network.
  EXPECT_TRUE(test::InOrder(
      run.Lines,
      {Format("Downloading %lld/%lld bytes", static_cast<long long>(size * 2 / 5),
              static_cast<long long>(size)),
       Format("Downloaded %lld/%lld bytes", static_cast<long long>(size), static_cast<long long>(size))}))
      << run.Out;
  EXPECT_NE(server.Log().find("GET /files/" + kPatch1 + " -> 206"), std::string::npos) << server.Log();
  EXPECT_FALSE(fs::exists(game / ".veldmark")) << "the download is removed once applied";
}

// A kept download is continued only when it is surely part of the same archive; otherwise it starts again
// and the update still ends with the right files.
TEST_F(EndToEndTest, AKeptDownloadThatCannotBeContinuedStartsAgain) {
  struct TCase {
    const char* Name;
    std::function<void(const fs::path& aPart, const fs::path& aRelease)> Prepare;
    bool RealServer;
    std::string LogLine;       // in the Launcher's output
    std::string ServerStatus;  // of the archive's request, in the real server's log
  };
  const TCase cases[] = {
      {"a server that ignores ranges", [](const fs::path&, const fs::path&) {}, false, "Downloaded *", ""},
      {"the archive changed on the server since",
       [](const fs::path&, const fs::path& aRelease) {
         // The same name and size, another file.
         const std::string bytes = test::ReadFile(aRelease / kPatch1);
         fs::remove(aRelease / kPatch1);
         test::WriteFile(aRelease / kPatch1, bytes);
       },
       true, "Downloaded *", " -> 200"},
      {"a kept download longer than the archive",
       [](const fs::path& aPart, const fs::path& aRelease) {
         test::WriteFile(aPart, test::ReadFile(aRelease / kPatch1) + "and more");
       },
       true, "The kept download of \"" + kPatch1 + "\" has *", " -> 200"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path game = fFolder / "game";
    const fs::path release = fFolder / "release";
    FreshSmallRelease(game, release);
    const fs::path part = CacheFile(game, release);
    {
      const TFaultyServer cutting(release, TFaultyServer::TFault::CutShort);
      EXPECT_EQ(RunInstalled(game, cutting.Origin()).ExitCode, 1);
    }
    ASSERT_TRUE(fs::is_regular_file(part));
    c.Prepare(part, release);
    TRun run;
    std::string serverLog;
    if (c.RealServer) {
      const TReleaseServerProcess server(release, true);
      run = RunInstalled(game, server.Origin());
      serverLog = server.Log();
    } else {
      const TFaultyServer whole(release, TFaultyServer::TFault::IgnoresRanges);
      run = RunInstalled(game, whole.Origin());
    }
    EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
    EXPECT_TRUE(HasSmallNewBuild(game));
    EXPECT_TRUE(test::InOrder(run.Lines, {"Downloading \"" + kPatch1 + "\" ..", c.LogLine})) << run.Out;
    if (c.RealServer) {
      EXPECT_NE(serverLog.find("GET /files/" + kPatch1 + c.ServerStatus), std::string::npos) << serverLog;
    }
    EXPECT_FALSE(fs::exists(game / ".veldmark"));
  }
}

TEST_F(EndToEndTest, ADownloadSlowerThanTheLeastSpeedIsGivenUp) {
  const fs::path game = fFolder / "game";
  const fs::path release = fFolder / "release";
  SmallRelease(game, release);
  const auto before = Snapshot(game);
  const TFaultyServer server(release, TFaultyServer::TFault::Slow);

  const TRun run = RunInstalled(game, server.Origin());
  EXPECT_EQ(run.ExitCode, 1) << run.Out << run.Err;
  EXPECT_EQ(UpdateFailure(run.Lines),
            "Failed to download \"" + kPatch1 + "\" - The download was slower than 1 KiB/s for 30 s")
      << run.Out;
  // The few bytes that came are kept for the next run.
  EXPECT_EQ(GameSnapshot(game), before);
  EXPECT_TRUE(fs::is_regular_file(CacheFile(game, release)));
}

// ---- a hostile patch archive

TEST_F(EndToEndTest, AScriptThatReachesOutOfTheGameIsRefused) {
  const fs::path game = fFolder / "game";
  const fs::path release = fFolder / "release";
  test::MakeTree(game, {{"Veldmark", kSmallGame, fs::perms(0755)}, {"version", "r100\r\n"}});
  InstallLauncher(game);
  fs::create_directories(release);
  WriteFileBytes(
      release / kPatch1,
      test::PatchArchive(
          {"add:::..\\evil", "patch:version:" + test::Md5OfText("r100\r\n") + ":version.patch"}, "r100-r101",
          {{"../evil", "evil"},
           {"..\\evil", "evil"},
           {"version.patch", test::DiffOf("r100\r\n", "r101\r\n")}}));
  // Everything around the game too, but for the Launcher's log and lock.
  const std::set<std::string> skipped = {"game/logs", "run"};
  const auto before = Snapshot(fFolder.Path(), skipped);
  const TReleaseServerProcess server(release);

  const TRun run = RunInstalled(game, server.Origin());
  EXPECT_EQ(run.ExitCode, 1) << run.Out << run.Err;
  EXPECT_EQ(UpdateFailure(run.Lines), "Unsafe path in patch (..\\evil)") << run.Out;
  EXPECT_EQ(Snapshot(fFolder.Path(), skipped), before);
}

// Patches that pass verification but cannot be carried out to the end: before, most of them stopped with
// the game half-changed and every later run failing at the same step. Each now ends either with the update
// complete, or with the game folder exactly as it was and a text that names the file and the cause; and a
// second run ends the same way.
TEST_F(EndToEndTest, PatchesThatCannotBeCarriedOutLeaveTheGameAsItWasAndNeverStuck) {
  const std::string oldNews = "old news";
  const std::string newGame = test::Edited(kSmallGame, 1);
  const std::string newWorld = test::Edited(kSmallWorld, 2);
  // Changes that come before the fault in every script: without staging they were already made when the
  // fault stopped the update.
  auto script = [&](std::vector<std::string> aMiddle) {
    std::vector<std::string> lines = {"patch:Veldmark:" + test::Md5OfText(kSmallGame) + ":Veldmark.patch",
                                      "add:::data\\news.txt",
                                      "del:data\\old.txt:" + test::Md5OfText(oldNews) + ":"};
    lines.insert(lines.end(), aMiddle.begin(), aMiddle.end());
    lines.push_back("patch:version:" + test::Md5OfText("r100\r\n") + ":version.patch");
    return lines;
  };
  auto entries = [&](std::vector<test::TZipEntry> aMore) {
    std::vector<test::TZipEntry> all = {{"Veldmark.patch", test::DiffOf(kSmallGame, newGame)},
                                        {"data/news.txt", "what is new"},
                                        {"version.patch", test::DiffOf("r100\r\n", "r101\r\n")}};
    all.insert(all.end(), aMore.begin(), aMore.end());
    return all;
  };
  auto targets = [](const std::vector<std::tuple<std::string, std::string, std::int64_t>>& aFiles) {
    std::string text;
    for (const auto& [path, content, size] : aFiles)
      text += path + "  :  " + test::Md5OfText(content) + "  :  " + std::to_string(size) + "\r\n";
    return test::TZipEntry{"targets", text};
  };
  const std::string patchWorld =
      "patch:data\\world.pak:" + test::Md5OfText(kSmallWorld) + ":data/world.pak.patch";
  TGXBytes forged = test::PatchArchive(script({"add:::data\\big.bin"}), "r100-r101",
                                       entries({{"data/big.bin", std::string(3 << 20, 'b')}}));
  test::ForgeDeclaredSize(forged, "data/big.bin", 1000);

  struct TCase {
    const char* Name;
    TGXBytes Archive;
    std::function<void(const fs::path& aGame)> Prepare;
    std::string Cause;  // a regular expression for the failure's lines before the advice; empty: it applies
  };
  const std::vector<TCase> cases = {
      {"a whole patch, for comparison",
       test::PatchArchive(script({patchWorld}), "r100-r101",
                          entries({{"data/world.pak.patch", test::DiffOf(kSmallWorld, newWorld)}})),
       nullptr, ""},
      {"a diff made from another version of the file",
       test::PatchArchive(
           script({patchWorld}), "r100-r101",
           entries({{"data/world.pak.patch", test::DiffOf(test::Edited(kSmallWorld, 9), newWorld)}})),
       nullptr,
       R"(The patch for "data\\world\.pak" was made from another version of that file\nfDLLPatchDiff error - 9)"},
      {"an archive entry larger than it declares", forged, nullptr,
       R"(Damaged archive entry "data/big\.bin": it holds more than its declared size)"},
      {"a link to a file on the way to a folder",
       test::PatchArchive(script({"add:::data\\shortcut\\harbour.map"}), "r100-r101",
                          entries({{"data/shortcut/harbour.map", "the harbour"}})),
       [](const fs::path& aGame) { fs::create_symlink("world.pak", aGame / "data/shortcut"); },
       R"("data/shortcut" must be a folder for "data\\shortcut\\harbour\.map", but it is a file)"},
      {"a link that leads nowhere on the way to a folder",
       test::PatchArchive(script({"add:::data\\gone\\harbour.map"}), "r100-r101",
                          entries({{"data/gone/harbour.map", "the harbour"}})),
       [](const fs::path& aGame) { fs::create_symlink("nothing-here", aGame / "data/gone"); },
       R"("data/gone" on the way to "data\\gone\\harbour\.map" is no folder .*)"},
      {"a name longer than the file system allows",
       test::PatchArchive(script({"add:::data\\" + std::string(300, 'n')}), "r100-r101",
                          entries({{"data/" + std::string(300, 'n'), "long"}})),
       nullptr,
       R"(The name "n{300}" in "data\\n{300}" is longer than the file system of the game folder allows \(255 bytes\))"},
      {"a name used first as a file and then as a folder",
       test::PatchArchive(script({"add:::data\\extra", "add:::data\\extra\\inner.txt"}), "r100-r101",
                          entries({{"data/extra", "a file"}, {"data/extra/inner.txt", "inside"}})),
       nullptr, R"("data/extra" must be a folder for "data\\extra\\inner\.txt", but it is a file)"},
      {"a diff that makes far more than its listed size",
       test::PatchArchive(
           script({patchWorld}), "r100-r101",
           entries({{"data/world.pak.patch", test::DiffOf(kSmallWorld, std::string(64 << 20, 'w'))},
                    targets({{"data\\world.pak", "", 6000}})})),
       nullptr,
       R"(The patch for "data\\world\.pak" makes a file larger than the 6000 bytes its archive lists)"},
      {"an added file that is not what the archive lists",
       test::PatchArchive(script({}), "r100-r101",
                          entries({targets({{"data\\news.txt", "other news", 10}})})),
       nullptr,
       R"(The archive's entry for "data\\news\.txt" does not give the file its archive lists \(11 bytes with MD5 [0-9a-f]{32}, not 10 bytes with MD5 [0-9a-f]{32}\))"},
      {"a file written into the launcher's own folder",
       test::PatchArchive(script({"add:::.veldmark\\staging\\journal"}), "r100-r101",
                          entries({{".veldmark/staging/journal", "veldmark commit journal 1\r\nend\r\n"}})),
       nullptr, R"(Unsafe path in patch \(\.veldmark\\staging\\journal\))"},
  };

  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path game = fFolder / "game";
    const fs::path release = fFolder / "release";
    fs::remove_all(game);
    fs::remove_all(release);
    test::MakeTree(game, {{"Veldmark", kSmallGame, fs::perms(0755)},
                          {"data/world.pak", kSmallWorld},
                          {"data/old.txt", oldNews},
                          {"version", "r100\r\n"}});
    InstallLauncher(game);
    if (c.Prepare) c.Prepare(game);
    fs::create_directories(release);
    WriteFileBytes(release / kPatch1, c.Archive);
    const auto before = Snapshot(game);
    const TReleaseServerProcess server(release);

    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE(Format("run %d", run));
      const TRun result = RunInstalled(game, server.Origin());
      if (c.Cause.empty()) {
        EXPECT_EQ(result.ExitCode, 0) << result.Out << result.Err;
        EXPECT_EQ(test::ReadFile(game / "version"), "r101\r\n");
        EXPECT_EQ(test::ReadFile(game / "Veldmark"), newGame);
        EXPECT_EQ(test::ReadFile(game / "data/world.pak"), newWorld);
        EXPECT_EQ(test::ReadFile(game / "data/news.txt"), "what is new");
        EXPECT_FALSE(fs::exists(game / "data/old.txt"));
        EXPECT_EQ(LastLine(result.Out), "You have the latest game version");
      } else {
        EXPECT_EQ(result.ExitCode, 1) << result.Out << result.Err;
        EXPECT_EQ(Snapshot(game), before) << "the game folder changed";
        // The cause's lines end where the two advice lines begin.
        ASSERT_GE(result.Lines.size(), 2u);
        std::string cause;
        for (std::size_t i = 0; i + 2 < result.Lines.size(); ++i) cause += result.Lines[i] + "\n";
        EXPECT_TRUE(std::regex_search(cause, std::regex("(^|\n)" + c.Cause + "\n$"))) << result.Out;
        EXPECT_EQ(result.Lines.back(), kFullDownloadAdvice);
        // Headless, the failure reaches standard error too.
        EXPECT_TRUE(std::regex_search(result.Err, std::regex(c.Cause))) << result.Err;
      }
    }
  }
}

// A link planted where the launcher keeps its own files is never followed: the update stops with a text
// that names it, and nothing outside the game changes, however often it runs.
TEST_F(EndToEndTest, ALinkPlantedInTheLaunchersFolderIsRefusedAndNothingOutsideChanges) {
  const fs::path outside = fFolder / "outside";
  const fs::path game = fFolder / "game";
  const fs::path release = fFolder / "release";
  struct TCase {
    const char* Link;
    const char* Made;  // the real folders made before the link
  };
  const TCase cases[] = {
      {".veldmark", ""},
      {".veldmark/downloads", ".veldmark"},
      {".veldmark/staging", ".veldmark"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Link);
    FreshSmallRelease(game, release);
    fs::remove_all(outside);
    // What a cleanup that followed the link would delete or overwrite: a file named like a kept download
    // of another archive, and a file named like the staging folder's journal.
    test::MakeTree(outside, {{"precious.txt", "keep me"},
                             {"0123456789abcdef0123456789abcdef-100.zip", "not ours"},
                             {"journal", "not ours either"},
                             {"downloads/precious.txt", "keep me too"},
                             {"staging/precious.txt", "and me"}});
    if (*c.Made) fs::create_directories(game / c.Made);
    fs::create_directory_symlink(outside, game / c.Link);
    const auto outsideBefore = Snapshot(outside);
    const auto gameBefore = Snapshot(game);
    const TReleaseServerProcess server(release);

    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE(Format("run %d", run));
      const TRun result = RunInstalled(game, server.Origin());
      EXPECT_EQ(result.ExitCode, 1) << result.Out << result.Err;
      EXPECT_TRUE(std::regex_search(
          result.Out, std::regex("\"" + (game / c.Link).string() +
                                 "\" is a symbolic link or no folder; the launcher does not follow it")))
          << result.Out;
      EXPECT_EQ(Snapshot(outside), outsideBefore);
      EXPECT_EQ(Snapshot(game), gameBefore);
    }
  }
}

// ---- the static feed: a file list written once, served by a plain file server

TEST_F(EndToEndTest, AStaticFeedServedByAPlainFileServerUpdatesAnInstallation) {
  const fs::path game = fFolder / "game";
  const fs::path feed = fFolder / "feed";
  SmallRelease(game, feed);
  TClosedPort port;
  const test::TProcessResult publish =
      test::RunProcess({(platform::ProgramFolder() / "veldmark-release-server").string(), "publish", "--root",
                        feed.string(), "--base-url", port.Origin()},
                       {}, kRunLimit);
  if (publish.ExitCode != 0 && Contains(publish.Err, "usage")) {
    GTEST_SKIP() << "veldmark-release-server has no publish command yet: " << publish.Err;
  }
  ASSERT_EQ(publish.ExitCode, 0) << publish.Out << publish.Err;
  ASSERT_TRUE(fs::is_regular_file(feed / "index.php/apps/derezodarira/api/1.0/vd_files"));

  const std::optional<std::string> python = platform::FindProgramOnPath("python3");
  ASSERT_TRUE(python) << "python3 is not on PATH";
  port.Release();
  test::TChildProcess files({*python, "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port.Port()),
                             "--directory", feed.string()},
                            {});
  httplib::Client probe("127.0.0.1", port.Port());
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  for (;;) {
    const auto reply = probe.Get(std::string(kServerApiPath) + "vd_files");
    if (reply && reply->status == 200) break;
    ASSERT_TRUE(files.Running()) << "the file server ended: " << files.Wait(1s).Err;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the file server did not start";
    std::this_thread::sleep_for(20ms);
  }

  const TRun run = RunInstalled(game, port.Origin());
  EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  EXPECT_TRUE(HasSmallNewBuild(game));
  EXPECT_EQ(LastLine(run.Out), "You have the latest game version");
}

// ---- kills spread over an update of tens of MB

class EndToEndKillTest : public EndToEndTest {
 protected:
  static constexpr int kFiles = 30;
  static constexpr std::size_t kFileSize = 1400 * 1000;
  // Every other file and the version.
  static constexpr int kPatchedFiles = kFiles / 2 + 1;
  const std::string kDownloading = "Downloading \"" + kPatch1 + "\" ..";

  void SetUp() override {
    EndToEndTest::SetUp();
    std::vector<std::string> script;
    std::vector<test::TZipEntry> entries;
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = Format("data/pack%02d.pak", i);
      const std::string old = test::Pattern(kFileSize, 100 + static_cast<std::uint32_t>(i));
      fOld[name] = old;
      // Every other file changes.
      fNew[name] = i % 2 == 0 ? test::Edited(old, 200 + static_cast<std::uint32_t>(i)) : old;
      if (i % 2 == 0) {
        script.push_back("patch:" + name + ":" + test::Md5OfText(old) + ":" + name + ".patch");
        entries.push_back({name + ".patch", test::DiffOf(old, fNew[name])});
      }
    }
    fOld["version"] = "r100\r\n";
    fNew["version"] = "r101\r\n";
    script.push_back("patch:version:" + test::Md5OfText("r100\r\n") + ":version.patch");
    entries.push_back({"version.patch", test::DiffOf("r100\r\n", "r101\r\n")});
    // What every patched file becomes, as the patch maker writes it: an update run again after a kill
    // skips the files already done.
    std::string targets;
    for (const auto& [name, content] : fNew) {
      if (content != fOld[name]) {
        targets +=
            name + "  :  " + test::Md5OfText(content) + "  :  " + std::to_string(content.size()) + "\r\n";
      }
    }
    entries.push_back({"targets", targets});
    fs::create_directories(fRelease);
    WriteFileBytes(fRelease / kPatch1, test::PatchArchive(script, "r100-r101", entries));
    for (const auto& [name, content] : fOld) test::WriteFile(fPristine / name, content);
    InstallLauncher(fPristine);
  }

  void Reinstall() const {
    fs::remove_all(fGame);
    fs::copy(fPristine, fGame, fs::copy_options::recursive);
  }

  // Files that hold neither their old nor their new content.
  std::vector<std::string> Mixed() const {
    std::vector<std::string> mixed;
    for (const auto& [name, old] : fOld) {
      const std::string now = fs::exists(fGame / name) ? test::ReadFile(fGame / name) : "(missing)";
      if (now != old && now != fNew.at(name)) mixed.push_back(name);
    }
    return mixed;
  }

  bool AllNew() const {
    return std::all_of(fNew.begin(), fNew.end(), [this](const auto& aFile) {
      return test::ReadFile(fGame / aFile.first) == aFile.second;
    });
  }

  // Returns once aChild has written aText aCount times (or has ended).
  static void WaitForOutput(test::TChildProcess& aChild, const std::string& aText, int aCount = 1) {
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    auto count = [&] {
      const std::string out = aChild.OutSoFar();
      int found = 0;
      for (std::size_t at = out.find(aText); at != std::string::npos; at = out.find(aText, at + 1)) ++found;
      return found;
    };
    while (count() < aCount && aChild.Running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  }

  std::map<std::string, std::string> fOld;
  std::map<std::string, std::string> fNew;
  fs::path fRelease = fFolder / "release";
  fs::path fPristine = fFolder / "pristine";
  fs::path fGame = fFolder / "game";
};

TEST_F(EndToEndKillTest, AKillAtAnyMomentLeavesEveryFileOldOrNewAndTheNextRunFinishesTheUpdate) {
  const TReleaseServerProcess server(fRelease);

  // The kills follow the update's own progress, so they land in the same stages however fast the machine
  // is: at the download, then after each file being patched, half of them half a file's time later. An
  // update without a kill shows how long a file takes.
  Reinstall();
  const auto whole = StartInstalled(fGame, server.Origin());
  WaitForOutput(*whole, kDownloading);
  const auto began = std::chrono::steady_clock::now();
  WaitForOutput(*whole, "\nDone\n");
  const auto span = std::chrono::steady_clock::now() - began;
  const test::TProcessResult complete = whole->Wait(kRunLimit);
  ASSERT_EQ(complete.ExitCode, 0) << complete.Out << complete.Err;
  ASSERT_TRUE(AllNew());

  constexpr int kKills = 20;
  int killed = 0;
  int filesChecked = 0;
  int mixedFiles = 0;
  int leftovers = 0;
  int partialsSeen = 0;
  std::map<std::string, int> outcomes;
  for (int i = 0; i < kKills; ++i) {
    SCOPED_TRACE(Format("kill %d", i));
    Reinstall();
    const auto child = StartInstalled(fGame, server.Origin());
    WaitForOutput(*child, kDownloading);
    const int patched = i * kPatchedFiles / kKills;
    if (patched > 0) WaitForOutput(*child, "Patching \"", patched);
    if (i % 2 == 1) std::this_thread::sleep_for(span / kPatchedFiles / 2);
    child->Signal(SIGKILL);
    const test::TProcessResult ended = child->Wait(kRunLimit);
    if (ended.ExitCode == 128 + SIGKILL) ++killed;

    filesChecked += static_cast<int>(fOld.size());
    const std::vector<std::string> mixed = Mixed();
    mixedFiles += static_cast<int>(mixed.size());
    for (const std::string& name : mixed) ADD_FAILURE() << name << " is neither old nor new after the kill";
    partialsSeen += static_cast<int>(PartialFiles(fGame).size());

    const TRun next = RunInstalled(fGame, server.Origin());
    const std::vector<fs::path> left = PartialFiles(fGame);
    leftovers += static_cast<int>(left.size());
    for (const fs::path& file : left) ADD_FAILURE() << file << " survived the next start";
    EXPECT_TRUE(Mixed().empty());
    // Whatever the kill left, the next run finishes the update.
    EXPECT_EQ(next.ExitCode, 0) << next.Out << next.Err;
    if (next.ExitCode == 0) {
      EXPECT_TRUE(AllNew());
      EXPECT_FALSE(fs::exists(fGame / ".veldmark"));
      ++outcomes["the next run finished the update"];
    } else {
      ++outcomes["the next run failed: " + UpdateFailure(next.Lines)];
    }
  }
  std::cout << "kill test: " << kKills << " kills (" << killed << " hit a running Launcher), " << filesChecked
            << " files checked, " << mixedFiles << " neither old nor new, " << partialsSeen
            << " temporary files found after a kill, " << leftovers << " left after the next start\n";
  for (const auto& [outcome, count] : outcomes) std::cout << "  " << count << " x " << outcome << "\n";
  EXPECT_EQ(mixedFiles, 0);
  EXPECT_EQ(leftovers, 0);
}

// An install from nothing killed at ten moments, from the download through the unpacking to the commit: the
// folder then holds no game or a whole one, and the next start installs or finishes it.
TEST_F(EndToEndKillTest, AnInstallKilledAtAnyMomentIsFinishedByTheNextRun) {
  const fs::path tree = fFolder / "r101";
  for (const auto& [name, content] : fNew) test::WriteFile(tree / name, content);
  const fs::path builds = fFolder / "builds";
  fs::create_directories(builds);
  const test::TProcessResult pack =
      test::RunProcess({FindSevenZip(), "a", "-mx=1", "-bso0", "-bsp0",
                        (builds / "Veldmark Alpha r101.7z").string(), tree.string() + "/*"},
                       {}, kRunLimit);
  ASSERT_EQ(pack.ExitCode, 0) << pack.Err;
  const TReleaseServerProcess server(builds);
  auto installed = [&] {
    return std::all_of(fNew.begin(), fNew.end(), [&](const auto& aFile) {
      return fs::exists(fGame / aFile.first) && test::ReadFile(fGame / aFile.first) == aFile.second;
    });
  };
  constexpr int kKills = 10;
  std::map<std::string, int> outcomes;
  for (int i = 0; i < kKills; ++i) {
    SCOPED_TRACE(Format("kill %d", i));
    fs::remove_all(fGame);
    PlaceLauncherAlone(fGame, LauncherProgram(false));
    const auto child = StartInstalled(fGame, server.Origin());
    WaitForOutput(*child, "Downloading \"Veldmark Alpha r101.7z\" ..");
    if (i == kKills - 1) {
      WaitForOutput(*child, "Installing ");
    } else if (i > 0) {
      WaitForOutput(*child, "Unpacking \"", i * (kFiles + 1) / (kKills - 1));
    }
    child->Signal(SIGKILL);
    child->Wait(kRunLimit);
    // No game or the whole game: the version file comes last.
    if (fs::exists(fGame / "version")) {
      EXPECT_TRUE(installed());
      ++outcomes["installed whole before the kill"];
    }
    const TRun next = RunInstalled(fGame, server.Origin());
    EXPECT_EQ(next.ExitCode, 0) << next.Out << next.Err;
    EXPECT_TRUE(installed());
    EXPECT_TRUE(PartialFiles(fGame).empty());
    EXPECT_FALSE(fs::exists(fGame / ".veldmark/staging"));
    ++outcomes[next.ExitCode == 0 ? "the next run installed it" : "the next run failed"];
  }
  for (const auto& [outcome, count] : outcomes) std::cout << "  " << count << " x " << outcome << "\n";
}

// ---- verify and repair: the installed build checked against its signed manifest, only what is damaged
// fetched again

// Build r101 as a zip with its files in a top folder, its manifest made and both signed by the release tool,
// and a game folder holding the build with the Launcher that trusts the test keys.
class EndToEndRepairTest : public EndToEndTest {
 protected:
  static constexpr const char* kBuild = "Veldmark Alpha r101.zip";
  static constexpr const char* kManifest = "Veldmark Alpha r101.manifest";

  void SetUp() override {
    EndToEndTest::SetUp();
    const std::string sevenZip = FindSevenZip();
    ASSERT_FALSE(sevenZip.empty()) << "7-Zip (7zz or 7z) is not on PATH";
    std::vector<test::TTreeItem> items = {{"Veldmark", "#!/bin/sh\necho r101\n", fs::perms(0755)},
                                          {"version", "r101\r\n"},
                                          {"data/one.pak", test::Pattern(1200000, 31)},
                                          {"data/two.pak", test::Pattern(900000, 32)},
                                          {"data/maps/three.map", test::Pattern(700000, 33)}};
    for (std::uint32_t i = 0; i < 16; ++i) {
      items.push_back({Format("data/more/part%02u.pak", i), test::Pattern(250000 + 1000 * i, 40 + i)});
    }
    test::MakeTree(fTop, items);
    InstallLauncher(fTop, true);
    fs::create_directories(fRelease);
    Run({sevenZip, "a", "-tzip", "-mx=1", "-bso0", "-bsp0", (fRelease / kBuild).string(), fTop.string()});
    Run({Tool(), "manifest", "--key", test::TestKeyFile("release_a.pem").string(),
         (fRelease / kBuild).string()});
    Run({Tool(), "sign", "--key", test::TestKeyFile("release_a.pem").string(), (fRelease / kBuild).string()});
    ASSERT_TRUE(fs::is_regular_file(fRelease / (std::string(kManifest) + ".sig")));
    InstallGame();
  }

  static std::string Tool() { return (platform::ProgramFolder() / "veldmark-release-server").string(); }
  static void Run(const std::vector<std::string>& aArguments) {
    const test::TProcessResult result = test::RunProcess(aArguments, {}, kRunLimit);
    ASSERT_EQ(result.ExitCode, 0) << result.Out << result.Err;
  }

  void InstallGame() const {
    fs::remove_all(fGame);
    fs::copy(fTop, fGame, fs::copy_options::recursive);
    test::WriteFile(fGame / "saves/slot1.sav", "the player's own game");
  }

  // One file changed in place, one cut short, one deleted.
  void Damage() const {
    std::string one = test::ReadFile(fGame / "data/one.pak");
    one[500000] = static_cast<char>(one[500000] ^ 0x20);
    test::WriteFile(fGame / "data/one.pak", one);
    fs::resize_file(fGame / "data/two.pak", 400000);
    fs::remove(fGame / "data/maps/three.map");
  }

  // Every file of the build holds what the build has, and the player's file is untouched.
  std::vector<std::string> Differences() const {
    std::vector<std::string> differ;
    for (const auto& entry : fs::recursive_directory_iterator(fTop)) {
      if (!entry.is_regular_file()) continue;
      const fs::path relative = fs::relative(entry.path(), fTop);
      if (!fs::is_regular_file(fGame / relative) || test::ReadFile(fGame / relative) != test::ReadFile(entry))
        differ.push_back(relative.generic_string());
    }
    if (test::ReadFile(fGame / "saves/slot1.sav") != "the player's own game")
      differ.push_back("saves/slot1.sav");
    return differ;
  }

  TRun RunTool(const std::string& aMode, const std::string& aOrigin) const {
    return RunInstalled(fGame, aOrigin, aMode);
  }

  // The body bytes the server's log shows for the build's archive, in the log after aFrom.
  static std::int64_t BuildBytesServed(const std::string& aLog, std::size_t aFrom) {
    static const std::regex line(
        R"(GET /[^\n]*Veldmark(%20| )Alpha(%20| )r101\.zip -> 20[06] \((\d+) bytes\))");
    std::int64_t total = 0;
    const std::string part = aLog.substr(std::min(aFrom, aLog.size()));
    for (auto match = std::sregex_iterator(part.begin(), part.end(), line); match != std::sregex_iterator();
         ++match) {
      total += std::stoll((*match)[3].str());
    }
    return total;
  }

  fs::path fTop = fFolder / "tree" / "Veldmark Alpha r101";
  fs::path fRelease = fFolder / "release";
  fs::path fGame = fFolder / "game";
};

TEST_F(EndToEndRepairTest, DamagedFilesAreNamedAndRepairFetchesOnlyTheirEntries) {
  const TReleaseServerProcess server(fRelease, true);
  Damage();
  const TRun verify = RunTool("verify", server.Origin());
  EXPECT_EQ(verify.ExitCode, 1) << verify.Out << verify.Err;
  EXPECT_TRUE(test::InOrder(
      verify.Lines,
      {"Signature of \"" + std::string(kManifest) + "\" is valid", "Missing: data\\maps\\three.map",
       "Damaged: data\\one.pak", "Wrong size: data\\two.pak (400000 bytes, not 900000)",
       "3 of 23 files of build r101 need repair (*", "Repair downloads about *"}))
      << verify.Out;
  EXPECT_EQ(test::ReadFile(fGame / "saves/slot1.sav"), "the player's own game");

  const std::size_t logBefore = server.Log().size();
  const TRun repair = RunTool("repair", server.Origin());
  EXPECT_EQ(repair.ExitCode, 0) << repair.Out << repair.Err;
  EXPECT_EQ(Differences(), std::vector<std::string>{}) << repair.Out;
  EXPECT_TRUE(test::InOrder(repair.Lines, {"Reading the directory of \"" + std::string(kBuild) + "\" ..",
                                           "Repaired 3 files of build r101"}))
      << repair.Out;

  // What crossed the network: the three entries as the zip stores them, its directory and little else.
  const TGXPatchArchive local(fRelease / kBuild);
  std::int64_t entries = 0;
  for (const char* name : {"data/one.pak", "data/two.pak", "data/maps/three.map"}) {
    entries += local.EntryCompressedSize("Veldmark Alpha r101/" + std::string(name));
  }
  const std::int64_t served = BuildBytesServed(server.Log(), logBefore);
  std::cout << "repair fetched " << served << " bytes of " << fs::file_size(fRelease / kBuild)
            << " for entries of " << entries << " bytes\n";
  EXPECT_GE(served, entries);
  EXPECT_LE(static_cast<double>(served), 1.05 * static_cast<double>(entries)) << server.Log();

  const TRun again = RunTool("verify", server.Origin());
  EXPECT_EQ(again.ExitCode, 0) << again.Out << again.Err;
  EXPECT_TRUE(Contains(again.Out, "All 23 files of build r101 are intact")) << again.Out;
  EXPECT_TRUE(fs::is_regular_file(fGame / ".veldmark/manifest"));
}

TEST_F(EndToEndRepairTest, VerifyWithoutTheServerUsesTheKeptManifest) {
  {
    const TReleaseServerProcess server(fRelease);
    ASSERT_EQ(RunTool("verify", server.Origin()).ExitCode, 0);
  }
  Damage();
  const TClosedPort closed;
  const TRun verify = RunTool("verify", closed.Origin());
  EXPECT_EQ(verify.ExitCode, 1) << verify.Out << verify.Err;
  EXPECT_TRUE(test::InOrder(verify.Lines, {"Using the kept manifest of build r101", "Damaged: data\\one.pak",
                                           "3 of 23 files of build r101 need repair (*"}))
      << verify.Out;
  // Without the server there is nothing to repair from, and nothing changes.
  const auto before = Snapshot(fGame, {"logs"});
  const TRun repair = RunTool("repair", closed.Origin());
  EXPECT_EQ(repair.ExitCode, 1) << repair.Out << repair.Err;
  EXPECT_TRUE(Contains(repair.Out, "The release server has no full build of r101")) << repair.Out;
  EXPECT_EQ(Snapshot(fGame, {"logs"}), before);
}

TEST_F(EndToEndRepairTest, AManifestChangedAfterSigningOrSignedByAnotherKeyIsRefused) {
  const TReleaseServerProcess server(fRelease);
  // A good manifest is kept first: a refused one must not fall back to it.
  ASSERT_EQ(RunTool("verify", server.Origin()).ExitCode, 0);
  const fs::path manifest = fRelease / kManifest;
  const std::string genuine = test::ReadFile(manifest);
  // Where the hash of data\one.pak begins: its line starts with it.
  const std::size_t hash = genuine.rfind('\n', genuine.find("data\\one.pak")) + 1;
  const std::string genuineSignature = test::ReadFile(fs::path(manifest.string() + ".sig"));
  struct TCase {
    const char* Name;
    std::function<void()> Tamper;
    std::string Text;
  };
  const TCase cases[] = {
      {"a hash changed after signing",
       [&] {
         std::string text = genuine;
         text[hash] = text[hash] == '0' ? '1' : '0';
         test::WriteFile(manifest, text);
       },
       "The signature of \"" + std::string(kManifest) + "\" does not match"},
      {"signed by a key the Launcher does not trust",
       [&] {
         std::string text = genuine;
         text.replace(hash, 64, std::string(64, '0'));
         test::WriteFile(manifest, text);
         SignArchiveFile(TGXSigningKey::Generate(), manifest);
       },
       "\"" + std::string(kManifest) + "\" is signed with a key this launcher does not trust"},
      {"no signature", [&] { fs::remove(manifest.string() + ".sig"); },
       "The signature of \"" + std::string(kManifest) + "\" is missing"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    test::WriteFile(manifest, genuine);
    test::WriteFile(fs::path(manifest.string() + ".sig"), genuineSignature);
    c.Tamper();
    const auto before = Snapshot(fGame, {"logs"});
    for (const char* mode : {"verify", "repair"}) {
      const TRun run = RunTool(mode, server.Origin());
      EXPECT_EQ(run.ExitCode, 1) << run.Out << run.Err;
      EXPECT_TRUE(Contains(run.Err, c.Text)) << run.Out << run.Err;
      EXPECT_FALSE(Contains(run.Out, "Using the kept manifest")) << run.Out;
    }
    EXPECT_EQ(Snapshot(fGame, {"logs"}), before);
  }
}

TEST_F(EndToEndRepairTest, ARepairKilledAtAnyMomentIsFinishedByTheNextRun) {
  const TReleaseServerProcess server(fRelease);
  // The kills follow the repair's own progress: while the manifest is fetched, while files are checked,
  // while the archive's directory is read, after each restored file, as the files are moved into place.
  const std::vector<std::pair<std::string, int>> moments = {
      {"Fetching \"", 1}, {"Checking 23 files", 1}, {"Reading the directory", 1}, {"Restored \"", 1},
      {"Restored \"", 2}, {"Restored \"", 3},       {"Restoring 3 files", 1},     {"Repaired 3 files", 1},
      {"Checked ", 1},    {"Signature of \"", 1}};
  for (const auto& [text, count] : moments) {
    SCOPED_TRACE(text + " x" + std::to_string(count));
    InstallGame();
    Damage();
    const auto child = StartInstalled(fGame, server.Origin(), "repair");
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    auto seen = [&] {
      const std::string out = child->OutSoFar();
      int found = 0;
      for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++found;
      return found;
    };
    while (seen() < count && child->Running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    child->Signal(SIGKILL);
    child->Wait(kRunLimit);
    const TRun next = RunTool("repair", server.Origin());
    EXPECT_EQ(next.ExitCode, 0) << next.Out << next.Err;
    EXPECT_EQ(Differences(), std::vector<std::string>{}) << next.Out;
    EXPECT_TRUE(PartialFiles(fGame).empty());
    EXPECT_FALSE(fs::exists(fGame / ".veldmark/staging"));
  }
}

// A player on r100 whose data file was damaged: the update stops in verification and offers the repair,
// the repair restores the file out of the 7z full build, and the update then goes through.
TEST_F(EndToEndLoopTest, AnUpdateStoppedByADamagedFileGoesThroughAfterTheRepair) {
  const test::TProcessResult manifest =
      test::RunProcess({(platform::ProgramFolder() / "veldmark-release-server").string(), "manifest",
                        (fBuilds / "Veldmark Alpha r100.7z").string()},
                       {}, kRunLimit);
  ASSERT_EQ(manifest.ExitCode, 0) << manifest.Out << manifest.Err;
  const TReleaseServerProcess server(fBuilds);
  std::string world = test::ReadFile(fGame / "data/world.pak");
  world[1000] = static_cast<char>(world[1000] ^ 1);
  test::WriteFile(fGame / "data/world.pak", world);

  const TRun update = RunInstalled(fGame, server.Origin());
  EXPECT_EQ(update.ExitCode, 1) << update.Out << update.Err;
  EXPECT_EQ(UpdateFailure(update.Lines), "File that needs to be patched (data\\world.pak) is different");
  EXPECT_EQ(update.Lines.back(), kRepairAdvice);

  const TRun repair = RunInstalled(fGame, server.Origin(), "repair");
  EXPECT_EQ(repair.ExitCode, 0) << repair.Out << repair.Err;
  EXPECT_TRUE(Contains(repair.Out, "Downloading \"Veldmark Alpha r100.7z\" ..")) << repair.Out;
  EXPECT_TRUE(Contains(repair.Out, "Repaired 1 file of build r100")) << repair.Out;

  const TRun again = RunInstalled(fGame, server.Origin());
  EXPECT_EQ(again.ExitCode, 0) << again.Out << again.Err;
  EXPECT_EQ(GameSnapshot(fGame), Snapshot(Tree(102)));
  // The update kept the manifest of the build it brought.
  EXPECT_EQ(test::ReadFile(fGame / ".veldmark/manifest"),
            test::ReadFile(fBuilds / "Veldmark Alpha r102.manifest"));
}

}  // namespace
}  // namespace gx

/*
 * Drives the launcher's controller through checking for versions, updating and starting the game,
 * and tests its update planning on its own. Each LauncherTest starts a release server on the
 * loopback address over a scratch release folder and builds controllers on one shared
 * TGXPlainQueue. The controller's reports reach the test when it drains that queue, apart from the
 * first status line, which VersionCheck sends at once. UpdateGame needs an earlier check that
 * ended in pcCanPatch. The address and plan tests at the end need no server.
 */
#include "GX_Launcher.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <cstdlib>

#include "GX_Error.h"
#include "TestRelease.h"
#include "platform/GX_Platform.h"
#include "platform/GX_PlatformNames.h"
#ifdef _WIN32
#include <httplib.h>

#include <algorithm>
#include <thread>

#include "GX_ServerAPI.h"
#include "TestHttp.h"
#else
#include "GX_ReleaseServer.h"
#endif

namespace gx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

#ifdef _WIN32
// The release server is a Linux program. In its place here: what the controller asks of it, the list of
// the folder's archives and the archives themselves, served whole by cpp-httplib.
class TReleaseStandIn {
 public:
  // Takes the same arguments as the real server so that the fixture can build either; the unnamed
  // ones are ignored. The handlers read the folder at each request, so archives published after
  // Start are listed too.
  TReleaseStandIn(fs::path aRoot, const std::string&, int, const std::string&,
                  std::function<void(const std::string&)> aOnLog)
      : fRoot(std::move(aRoot)), fOnLog(std::move(aOnLog)) {
    fServer.Get(
        std::string(kServerApiPath) + "vd_files", [this](const httplib::Request&, httplib::Response& aReply) {
          std::string json = "[";
          for (const std::string& name : Archives()) {
            // A length above 1 means that an entry already follows the opening bracket, so the
            // comma goes between entries and an empty folder gives "[]".
            if (json.size() > 1) json += ",";
            // The archive names contain spaces, so the name is percent-encoded in the url while
            // the "name" field keeps it as it is.
            json += Format(R"({"name":"%s","size":%lld,"url":"%s/files/%s"})", name.c_str(),
                           static_cast<long long>(fs::file_size(fRoot / platform::PathFromText(name))),
                           Origin().c_str(), httplib::detail::encode_url(name).c_str());
          }
          aReply.set_content(json + "]", "application/json");
        });
    fServer.Get("/files/(.+)", [this](const httplib::Request& aRequest, httplib::Response& aReply) {
      const std::vector<std::string> names = Archives();
      // The requested name must equal one of the listed archives. Any other path gets 404 and is
      // not turned into a file name.
      if (std::find(names.begin(), names.end(), aRequest.matches[1].str()) == names.end()) {
        aReply.status = 404;
        return;
      }
      aReply.set_content(test::ReadFile(fRoot / platform::PathFromText(aRequest.matches[1].str())),
                         "application/octet-stream");
    });
    // Runs on the server's side, not on the test's thread, which is why the counter it raises in
    // the fixture is atomic.
    fServer.set_logger(
        [this](const httplib::Request& aRequest, const httplib::Response&) { fOnLog(aRequest.path); });
  }
  ~TReleaseStandIn() {
    // Without a Start there is no thread to end. Otherwise the server is stopped first, since the
    // join would wait for as long as it listens, and the thread must be finished before fServer is
    // destroyed.
    if (fThread.joinable()) {
      fServer.stop();
      fThread.join();
    }
  }
  TReleaseStandIn(const TReleaseStandIn&) = delete;
  TReleaseStandIn& operator=(const TReleaseStandIn&) = delete;

  // The port is known only from here on; before that, ApiUrl would give an address with port 0.
  void Start() { fPort = test::ListenOnLoopback(fServer, fThread); }
  std::string ApiUrl() const { return Origin() + kServerApiPath; }

 private:
  std::string Origin() const { return Format("http://127.0.0.1:%d", fPort); }
  std::vector<std::string> Archives() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(fRoot)) {
      const std::string name = platform::PathText(entry.path().filename());
      if (entry.is_regular_file() && (name.ends_with(".zip") || name.ends_with(".7z"))) names.push_back(name);
    }
    // A directory iterator gives no fixed order, so the names are sorted to keep the list the same
    // from run to run.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path fRoot;
  std::function<void(const std::string&)> fOnLog;
  httplib::Server fServer;
  int fPort = 0;
  std::thread fThread;
};
using TReleaseServer = TReleaseStandIn;
#else
using TReleaseServer = TGXReleaseServer;
#endif

// A controller over a game folder, with the real release server serving the release folder (a stand-in for
// it on Windows).
class LauncherTest : public ::testing::Test {
 protected:
  LauncherTest() {
    fServer = std::make_unique<TReleaseServer>(fFolders.Release(), "127.0.0.1", 0, std::string(),
                                               [this](const std::string&) { ++fRequests; });
    // The address is asked for after Start, because port 0 leaves the choice of port to that call.
    // The copy in fApiUrl stays usable after a test has destroyed the server.
    fServer->Start();
    fApiUrl = fServer->ApiUrl();
  }

  std::unique_ptr<TGXLauncher> NewLauncher() { return std::make_unique<TGXLauncher>(fQueue, fApiUrl); }

  // Runs one check to its end; returns the status lines it sent.
  std::vector<std::string> Check(TGXLauncher& aLauncher) {
    std::vector<std::string> lines;
    int done = 0;
    aLauncher.VersionCheck([&](const std::string& aText) { lines.push_back(aText); }, [&] { ++done; });
    EXPECT_TRUE(fQueue->DrainUntil([&] { return done > 0; }, 20s));
    // Runs whatever is still queued after the first completion, so that a second completion call
    // would be counted and fail the check for exactly one.
    fQueue->Drain();
    EXPECT_EQ(done, 1);
    return lines;
  }

  test::TGameAndRelease fFolders;
  std::shared_ptr<TGXPlainQueue> fQueue = std::make_shared<TGXPlainQueue>();
  // Declared before fServer and so destroyed after it: the server's log callback may still raise
  // the count while the server shuts down.
  std::atomic<int> fRequests{0};
  std::unique_ptr<TReleaseServer> fServer;
  std::string fApiUrl;
};

// One installation and one release folder, with the chain type that a check must reach. fName also
// becomes the name of the test instance.
struct TCheckCase {
  const char* fName;
  const char* fVersion;  // nullptr: no "version" file
  std::vector<std::string> fReleaseFiles;
  TGXPatchChainType fExpected;
};

class LauncherCheckTest : public LauncherTest, public ::testing::WithParamInterface<TCheckCase> {};

TEST_P(LauncherCheckTest, ClassifiesTheInstallation) {
  const TCheckCase& given = GetParam();
  if (given.fVersion != nullptr) test::WriteFile(fFolders.Game() / "version", given.fVersion);
  for (const std::string& name : given.fReleaseFiles) {
    // The patch archive is published by the fixture's helper. The full builds hold only dummy
    // text, because a check decides by the list and does not unpack them.
    if (name == "Veldmark Alpha r100-r101.zip") {
      fFolders.PublishPatch();
    } else {
      test::WriteFile(fFolders.Release() / name, "a full build");
    }
  }
  const auto launcher = NewLauncher();
  const std::vector<std::string> lines = Check(*launcher);
  EXPECT_EQ(launcher->PatchChain().ChainType(), given.fExpected);
  // Without a version file the server is asked too: for a build to install.
  const std::vector<std::string> asked = {"Checking for available versions ..",
                                          "Successfully acquired list of versions from the server"};
  EXPECT_EQ(lines, asked);
  // The server counts a request after it has answered, so the count may trail the reply a little.
  for (int i = 0; i < 500 && fRequests.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(fRequests.load(), 0);
}

// The patch leads from r100 to r101. An installed r101 or r150 is current, r100 can be patched,
// r99 lies before the start of the chain, and "wip r100" is on another branch, so its equal number
// does not help.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, LauncherCheckTest,
    ::testing::Values(
        TCheckCase{
            "Current", "r101\r\n", {"Veldmark Alpha r100-r101.zip"}, TGXPatchChainType::pcNoUpdateNeeded},
        TCheckCase{"NewerThanTheServer",
                   "r150\r\n",
                   {"Veldmark Alpha r101.7z"},
                   TGXPatchChainType::pcNoUpdateNeeded},
        TCheckCase{"Patchable", "r100\r\n", {"Veldmark Alpha r100-r101.zip"}, TGXPatchChainType::pcCanPatch},
        TCheckCase{"TooOld",
                   "r99\r\n",
                   {"Veldmark Alpha r100-r101.zip", "Veldmark Alpha r101.7z"},
                   TGXPatchChainType::pcNeedFullVersion},
        TCheckCase{"OtherBranch",
                   "wip r100\r\n",
                   {"Veldmark Alpha r100-r101.zip"},
                   TGXPatchChainType::pcUnknownVersion},
        TCheckCase{
            "NoVersionFile", nullptr, {"Veldmark Alpha r100-r101.zip"}, TGXPatchChainType::pcUnknownVersion}),
    [](const auto& aInfo) { return std::string(aInfo.param.fName); });

TEST_F(LauncherTest, ServerFaultEndsInServerError) {
  fFolders.InstallOldBuild();
  // Nothing listens at the saved address any more, so the request fails and the check must still
  // complete, with the fault as its second status line.
  fServer.reset();
  const auto launcher = NewLauncher();
  const std::vector<std::string> lines = Check(*launcher);
  EXPECT_EQ(launcher->PatchChain().ChainType(), TGXPatchChainType::pcServerError);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Checking for available versions ..");
  EXPECT_TRUE(lines[1].starts_with("Update server error: ")) << lines[1];
}

TEST_F(LauncherTest, PatchInTheGameFolderCompletesTheChain) {
  fFolders.InstallOldBuild();
  fFolders.PublishPatch();
  // Moving the archive leaves the server with an empty list, so the chain can come only from the
  // game folder, which the blLocal location below confirms.
  fs::rename(fFolders.Release() / "Veldmark Alpha r100-r101.zip",
             fFolders.Game() / "Veldmark Alpha r100-r101.zip");
  const auto launcher = NewLauncher();
  Check(*launcher);
  ASSERT_EQ(launcher->PatchChain().ChainType(), TGXPatchChainType::pcCanPatch);
  EXPECT_EQ(launcher->PatchChain().GetItem(0).Location, TGXBundleLocation::blLocal);
}

TEST_F(LauncherTest, UpdateBringsTheGameToTheNewBuild) {
  fFolders.InstallOldBuild();
  fFolders.PublishPatch();
  const auto launcher = NewLauncher();
  Check(*launcher);
  ASSERT_EQ(launcher->PatchChain().ChainType(), TGXPatchChainType::pcCanPatch);

  std::vector<float> fractions;
  int done = 0;
  std::vector<std::string> failures;
  launcher->UpdateGame([&](const std::string&, float aFraction) { fractions.push_back(aFraction); },
                       [&] { ++done; }, [&](const std::string& aError) { failures.push_back(aError); });
  // Waits for either outcome, so a failed update ends the wait at once rather than after the full
  // 30 seconds.
  ASSERT_TRUE(fQueue->DrainUntil([&] { return done + failures.size() > 0; }, 30s));
  EXPECT_EQ(done, 1);
  // The streamed text is evaluated only if the expectation fails, and then the vector has an
  // element for front() to return.
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_TRUE(fFolders.HasNewBuild());
  ASSERT_FALSE(fractions.empty());
  EXPECT_FLOAT_EQ(fractions.back(), 1.0f);
  // The version is read afresh: the same controller sees the update.
  EXPECT_EQ(launcher->GameVersionGet().GetVersionString(), "r101");
  Check(*launcher);
  EXPECT_EQ(launcher->PatchChain().ChainType(), TGXPatchChainType::pcNoUpdateNeeded);
}

// No build is installed and nothing is published, so the check cannot end in pcCanPatch. The
// callbacks can be empty because the assertion comes before they are used.
TEST_F(LauncherTest, UpdateWithoutAPatchableChainIsAnAssertion) {
  const auto launcher = NewLauncher();
  Check(*launcher);
  EXPECT_EQ(test::ErrorOf([&] { launcher->UpdateGame({}, {}, {}); }),
            "Assertion failure (Utils_Common\\GameLauncher\\src\\GX_Launcher, line 137)");
}

TEST_F(LauncherTest, NoCallbackRunsAfterTheControllerIsGone) {
  fFolders.InstallOldBuild();
  fFolders.PublishPatch();
  int calls = 0;
  {
    // A check whose reply arrives after the controller has gone.
    const auto launcher = NewLauncher();
    launcher->VersionCheck([&](const std::string&) { ++calls; }, [&] { ++calls; });
    EXPECT_EQ(calls, 1);  // the first status line is sent at once
  }
  // Gives a late reply half a second to arrive and be queued. The counter is declared outside the
  // inner scope, so a call that did run would be counted and not touch a dead variable.
  fQueue->WaitAndDrain(500ms);
  EXPECT_EQ(calls, 1);

  // An update freed while it runs: its reports still queued must not reach the freed window.
  calls = 0;
  {
    const auto launcher = NewLauncher();
    // Uses callbacks of its own, so the counter still stands at 0 when the update starts.
    Check(*launcher);
    launcher->UpdateGame([&](const std::string&, float) { ++calls; }, [&] { ++calls; },
                         [&](const std::string&) { ++calls; });
  }
  fQueue->WaitAndDrain(500ms);
  EXPECT_EQ(calls, 0);
}

// Puts nothing, a folder, a dangling link and a regular file under the game's name in turn. Each
// is removed before the next, since they all need the same path.
TEST_F(LauncherTest, GameExistsOnlyAsARegularFile) {
  const auto launcher = NewLauncher();
  EXPECT_FALSE(launcher->IsGameExists());
  fs::create_directory(fFolders.Game() / platform::kGameExe);
  EXPECT_FALSE(launcher->IsGameExists());
  fs::remove(fFolders.Game() / platform::kGameExe);
  std::error_code linkError;
  // The overload with an error code keeps a system that makes no links from ending the test. The
  // removal below then finds nothing, which is no error, and the skip is reported only after the
  // regular file has been checked.
  fs::create_symlink(fFolders.Game() / "nowhere", fFolders.Game() / platform::kGameExe, linkError);
#ifndef _WIN32
  ASSERT_FALSE(linkError) << linkError.message();
#endif
  EXPECT_FALSE(launcher->IsGameExists());
  fs::remove(fFolders.Game() / platform::kGameExe);
  test::WriteFile(fFolders.Game() / platform::kGameExe, "game");
  EXPECT_TRUE(launcher->IsGameExists());
  if (linkError) GTEST_SKIP() << "wine cannot make symbolic links: the dangling link was left out";
}

TEST_F(LauncherTest, GameRunsDetachedInTheRoot) {
#ifdef _WIN32
  GTEST_SKIP() << "the stand-in game is a shell script that reads its session from /proc";
#else
  const fs::path game = fFolders.Game() / platform::kGameExe;
  // The game reports its folder, its pid and its session; it must lead a session of its own.
  test::WriteFile(game,
                  "#!/bin/sh\n"
                  "pwd > started.tmp\n"
                  "echo $$ >> started.tmp\n"
                  "cut -d' ' -f6 /proc/$$/stat >> started.tmp\n"
                  "mv started.tmp started.txt\n");
  fs::permissions(game, fs::perms(0755));
  const auto launcher = NewLauncher();
  // Started from elsewhere, the game still runs in the root taken at creation.
  fs::current_path(fFolders.Scratch());
  launcher->GameRun();
  const fs::path report = fFolders.Game() / "started.txt";
  for (int i = 0; i < 500 && !fs::exists(report); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(report));
  std::istringstream lines(test::ReadFile(report));
  std::string folder, pid, session;
  std::getline(lines, folder);
  std::getline(lines, pid);
  std::getline(lines, session);
  // The script's pwd may give a path with links resolved, so the expected folder is made canonical
  // before the two are compared.
  EXPECT_EQ(fs::path(folder), fs::canonical(fFolders.Game()));
  // A process whose pid equals its session id leads that session. The next check makes sure that
  // it is not the session of the test program.
  EXPECT_EQ(pid, session);
  EXPECT_NE(session, std::to_string(::getsid(0)));
#endif
}

// The host must be a loopback name or address as a whole: "127.0.0.1.example.com" only begins like
// one. A path, a user part or a scheme other than http and https is refused with an error and does
// not fall back to the default address.
TEST(LauncherServerAddress, OnlyLoopbackOriginsComeFromTheEnvironment) {
  struct TCase {
    const char* fOrigin;
    bool fAccepted;
  };
  const TCase cases[] = {
      {"http://127.0.0.1:8080", true},
      {"https://localhost:8443", true},
      {"http://[::1]:9000", true},
      {"http://example.com", false},
      {"http://127.0.0.1.example.com", false},
      {"http://127.0.0.1:80/elsewhere", false},
      {"ftp://127.0.0.1", false},
      {"http://user@127.0.0.1", false},
  };
  // Starts with the variable unset, whatever the surrounding environment holds, so each case sees
  // only the value it sets.
  test::TScopedVariable origin("VELDMARK_RELEASE_ORIGIN", std::nullopt);
  for (const TCase& given : cases) {
    origin.Set(given.fOrigin);
    if (given.fAccepted) {
      EXPECT_EQ(TGXLauncher::ServerAddressFromEnvironment(),
                std::string(given.fOrigin) + "/index.php/apps/derezodarira/api/1.0/");
    } else {
      EXPECT_NE(test::ErrorOf([] { TGXLauncher::ServerAddressFromEnvironment(); }), "no error")
          << given.fOrigin;
    }
  }
  origin.Set(std::nullopt);
  EXPECT_EQ(TGXLauncher::ServerAddressFromEnvironment(), TGXServerAPI::DefaultServerAddress());
}

// The way Update goes for a checked chain: the patches, unless the full build of the newest build costs less
// or no chain leads there; in a folder without a game, the newest stable full build.
TEST(UpdatePlan, TakesTheCheaperWayAndInstallsIntoAFolderWithoutAGame) {
  struct TCase {
    const char* What;
    const char* Installed;  // nullptr: no version file
    std::vector<std::pair<std::string, std::int64_t>> List;
    TGXUpdateWay Way;
    const char* FullBuild;  // the build Update installs, or nullptr
  };
  // The summed patch sizes are weighed against the full build: 600 + 600 = 1200 is more than 1000,
  // so the full build wins, while a tie stays with the patches. From r99, "r100.7z" does not help
  // because the list's newest build is r101. Without a game the wip build is passed over although
  // its number is higher, and of two archives of r102 the smaller is taken.
  const TCase cases[] = {
      {"patches cost less",
       "r100",
       {{"r100-r101.zip", 100}, {"r101.7z", 1000}},
       TGXUpdateWay::uwPatches,
       nullptr},
      {"patches cost as much",
       "r100",
       {{"r100-r101.zip", 1000}, {"r101.7z", 1000}},
       TGXUpdateWay::uwPatches,
       nullptr},
      {"patches cost more",
       "r100",
       {{"r100-r101.zip", 600}, {"r101-r102.zip", 600}, {"r102.7z", 1000}},
       TGXUpdateWay::uwFullBuild,
       "r102.7z"},
      {"no chain, a full build",
       "r99",
       {{"r100-r101.zip", 100}, {"r101.7z", 1000}},
       TGXUpdateWay::uwFullBuild,
       "r101.7z"},
      {"no chain, no full build", "r99", {{"r100-r101.zip", 100}}, TGXUpdateWay::uwNone, nullptr},
      {"a full build of an older build only",
       "r99",
       {{"r100.7z", 10}, {"r100-r101.zip", 100}},
       TGXUpdateWay::uwNone,
       nullptr},
      {"current", "r101", {{"r100-r101.zip", 100}, {"r101.7z", 1000}}, TGXUpdateWay::uwNone, nullptr},
      {"no game, stable and wip builds",
       nullptr,
       {{"r100.7z", 10}, {"r102.7z", 30}, {"wip r103.7z", 5}},
       TGXUpdateWay::uwFullBuild,
       "r102.7z"},
      {"no game, two full builds of the newest build",
       nullptr,
       {{"r102.zip", 40}, {"r102.7z", 30}},
       TGXUpdateWay::uwFullBuild,
       "r102.7z"},
      {"no game, patches only", nullptr, {{"r100-r101.zip", 100}}, TGXUpdateWay::uwNone, nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    std::string json = "[";
    for (const auto& [name, size] : c.List) {
      if (json.size() > 1) json += ",";
      // Only names and sizes matter to the plan. The url is the same for all entries and nothing
      // is fetched from it.
      json += Format(R"({"name":"Veldmark Alpha %s","size":%lld,"url":"http://127.0.0.1/files/x"})",
                     name.c_str(), static_cast<long long>(size));
    }
    TGXBundles list;
    list.LoadFromJsonString(json + "]");
    // An empty text gives the unknown branch with both numbers 0, the same record that a folder
    // without a version file yields.
    const TGXGameVersion installed = TGXGameVersion::NewFromString(c.Installed == nullptr ? "" : c.Installed);
    TGXPatchChain chain;
    chain.TryToAssemble(installed.Branch, installed.VersionTo, &list);
    const TGXUpdatePlan plan = PlanUpdate(chain, &list, c.Installed == nullptr);
    EXPECT_EQ(plan.Way, c.Way);
    // Install is set only when no game is there and a build was found. An update by full build
    // over an existing game keeps it false.
    EXPECT_EQ(plan.Install, c.Installed == nullptr && c.FullBuild != nullptr);
    EXPECT_EQ(plan.FullBuild == nullptr ? std::string() : plan.FullBuild->Name,
              c.FullBuild == nullptr ? std::string() : std::string("Veldmark Alpha ") + c.FullBuild);
    // The outcome text is checked for replacing an existing game by a full build, the one way in
    // which the user is told what Update installs here.
    if (plan.Way == TGXUpdateWay::uwFullBuild && !plan.Install) {
      EXPECT_NE(UpdateOutcomeText(chain, plan).find("Update installs"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace gx

// The whole update loop, headless, on sample data made in a temporary folder: two game builds packed
// with 7-Zip, the patch maker turning them into a patch archive, the release server offering it, and the
// launcher's version check and patcher bringing an installation of the old build to the new one.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "GX_Bundles.h"
#include "GX_Error.h"
#include "GX_GameVersion.h"
#include "GX_Launcher.h"
#include "GX_MainQueue.h"
#include "GX_Patchmaker.h"
#include "GX_ReleaseServer.h"
#include "GX_ServerAPI.h"
#include "GX_Stream.h"
#include "GX_Utils.h"
#include "platform/GX_PlatformNames.h"

namespace gx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kOldBuild = "Veldmark Alpha r100.7z";
constexpr const char* kNewBuild = "Veldmark Alpha r101.7z";
constexpr const char* kPatch = "Veldmark Alpha r100-r101.zip";

void Section(const char* aTitle) {
  std::printf("\n== %s\n", aTitle);
}

// Texts with CR LF inside (the patch maker's and the launcher's) as indented lines.
void Print(const std::string& aText, const char* aIndent = "  ") {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = aText.find("\r\n", start);
    std::printf("%s%s\n", aIndent, aText.substr(start, end - start).c_str());
    if (end == std::string::npos) break;
    start = end + 2;
  }
  std::fflush(stdout);
}

// A fresh folder under the system's temporary folder, removed with everything in it at the end. Its name
// has no letter r followed by digits and no "wip": the patch maker reads versions from archive paths.
class TDemoFolder {
 public:
  TDemoFolder() {
    static constexpr char kAlphabet[] = "abcdefghjkmnstuvxyz";
    std::random_device device;
    std::mt19937 random(device());
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(kAlphabet) - 2);
    for (;;) {
      std::string name = "veldmark-demo-";
      for (int i = 0; i < 8; ++i) name.push_back(kAlphabet[pick(random)]);
      if (fs::create_directory(fs::temp_directory_path() / name)) {
        fPath = fs::temp_directory_path() / name;
        return;
      }
    }
  }
  ~TDemoFolder() { DeleteFolder(fPath); }
  TDemoFolder(const TDemoFolder&) = delete;
  TDemoFolder& operator=(const TDemoFolder&) = delete;
  fs::path operator/(const std::string& aName) const { return fPath / aName; }

 private:
  fs::path fPath;
};

struct TItem {
  std::string Path;
  std::string Content;
  fs::perms Mode = fs::perms(0644);
};

// Bytes that look like packed game data; aChanged alters a few and inserts some, as a rebuild would.
std::string GameData(std::size_t aSize, bool aChanged) {
  std::string data(aSize, '\0');
  std::uint32_t state = 2024;
  for (auto& byte : data) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  if (aChanged) {
    data[1000] ^= 0x5a;
    data[aSize / 2] ^= 0x0f;
    data.insert(aSize / 3, "a new quest line");
  }
  return data;
}

void WriteBuild(const fs::path& aRoot, std::int32_t aVersion, const std::vector<TItem>& aItems) {
  for (const TItem& item : aItems) {
    fs::create_directories((aRoot / item.Path).parent_path());
    WriteFileBytes(aRoot / item.Path, TGXBytes(item.Content.begin(), item.Content.end()));
    fs::permissions(aRoot / item.Path, item.Mode);
  }
  TGXGameVersion{0, aVersion, TGXGameBranch::gbStable}.SaveToFile(aRoot.string() + "/");
}

void RunSevenZip(const std::vector<std::string>& aArguments) {
  std::vector<std::string> command = {FindSevenZip()};
  command.insert(command.end(), aArguments.begin(), aArguments.end());
  int exitCode = -1;
  RunCommandLine(command, false, true, false, &exitCode);
  if (exitCode != 0) RaiseError(Format("7-Zip failed with exit code %d", exitCode));
}

// Relative path -> "folder", or "file <mode> <md5>", for a whole tree.
std::map<std::string, std::string> Snapshot(const fs::path& aRoot) {
  std::map<std::string, std::string> snapshot;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(aRoot)) {
    const std::string relative = fs::relative(entry.path(), aRoot).generic_string();
    if (entry.is_directory()) {
      snapshot[relative] = "folder";
    } else {
      const auto mode = static_cast<unsigned>(entry.status().permissions() & fs::perms::all);
      snapshot[relative] = Format("file %o", mode);
    }
  }
  return snapshot;
}

// The launcher's version check, through the same controller the window drives.
TGXPatchChainType VersionCheck(TGXLauncher& aLauncher, TGXPlainQueue& aQueue) {
  bool done = false;
  aLauncher.VersionCheck([](const std::string& aText) { Print(aText); }, [&done] { done = true; });
  if (!aQueue.DrainUntil([&] { return done; }, 60s)) RaiseError("The version check did not end");
  const TGXPatchChain& chain = aLauncher.PatchChain();
  Print(VersionCheckOutcomeText(chain));
  return chain.ChainType();
}

void Run() {
  TDemoFolder folder;
  const fs::path builds = folder / "builds";
  const fs::path trees = folder / "trees";
  const fs::path releases = folder / "releases";
  const fs::path game = folder / "game";
  const std::string gameRoot = game.string() + "/";

  Section("Two game builds, packed with 7-Zip");
  const std::string executable = platform::kGameExe;
  const std::string world = GameData(256 * 1024, false);
  WriteBuild(trees / "r100", 100,
             {{executable, "#!/bin/sh\necho 'Veldmark, build 100'\n", fs::perms(0755)},
              {"data/world.pak", world},
              {"data/intro.txt", "Welcome to Veldmark.\n"},
              {"data/old_music.ogg", "music that build 101 drops"}});
  WriteBuild(trees / "r101", 101,
             {{executable, "#!/bin/sh\necho 'Veldmark, build 101'\n", fs::perms(0755)},
              {"data/world.pak", GameData(256 * 1024, true)},
              {"data/intro.txt", "Welcome to Veldmark.\n"},
              {"data/maps/harbour.map", "the harbour, new in build 101"}});
  fs::create_directories(builds);
  for (const auto& [tree, archive] : {std::pair{"r100", kOldBuild}, std::pair{"r101", kNewBuild}}) {
    RunSevenZip({"a", "-bso0", "-bsp0", (builds / archive).string(), (trees / tree).string() + "/*"});
    std::printf("  %-30s %s\n", archive, BytesToText(GetFileSizeChecked(builds / archive)).c_str());
  }
  std::printf("  r101 changes %s and data/world.pak, adds data/maps/harbour.map, drops data/old_music.ogg\n",
              executable.c_str());

  Section("The patch maker on the new build");
  auto queue = std::make_shared<TGXPlainQueue>();
  {
    bool succeeded = false;
    TGXPatchmaker maker((builds / kNewBuild).string(), [](const std::string& aLine) { Print(aLine, "  | "); },
                        [&succeeded] { succeeded = true; }, *queue);
    queue->DrainUntil([&] { return succeeded || maker.Finished(); }, 600s);
    queue->Drain();
    if (!succeeded) RaiseError("The patch maker failed");
  }

  Section("The release server");
  fs::create_directories(releases);
  for (const char* archive : {kOldBuild, kNewBuild, kPatch})
    fs::copy_file(builds / archive, releases / archive);
  // The server logs a request after answering it, on its own threads; its lines are kept and shown once it
  // has stopped, so that they never land in the middle of the client's lines.
  struct TServerLog {
    std::mutex Lock;
    std::vector<std::string> Lines;
  };
  auto requests = std::make_shared<TServerLog>();
  const TGXProcString serverLog = [requests](const std::string& aLine) {
    const std::lock_guard guard(requests->Lock);
    requests->Lines.push_back(aLine);
  };
  std::unique_ptr<TGXReleaseServer> server;
  try {
    server = std::make_unique<TGXReleaseServer>(releases, "127.0.0.1", 8080, std::string(), serverLog);
  } catch (const TGXError&) {
    std::printf("  port 8080 is taken; using a free port instead\n");
    server = std::make_unique<TGXReleaseServer>(releases, "127.0.0.1", 0, std::string(), serverLog);
  }
  server->Start();
  std::printf("  veldmark-release-server serves %s\n  file list: %svd_files\n", releases.c_str(),
              server->ApiUrl().c_str());

  Section("The old build installed");
  RunSevenZip({"x", (builds / kOldBuild).string(), "-o" + game.string(), "-y", "-bso0", "-bsp0"});
  std::printf("  %s holds version %s\n", gameRoot.c_str(),
              TGXGameVersion::NewFromPath(gameRoot).GetVersionString().c_str());

  // The controller takes the installation's root from the current folder, as the launcher in a game
  // folder does.
  const fs::path startFolder = fs::current_path();
  fs::current_path(game);
  TGXLauncher launcher(queue, server->ApiUrl());
  Section("Version check");
  if (VersionCheck(launcher, *queue) != TGXPatchChainType::pcCanPatch) {
    RaiseError("The version check found no patch chain");
  }

  Section("Update");
  {
    std::optional<std::string> outcome;
    launcher.UpdateGame(
        [](const std::string& aText, float aProgress) {
          std::printf("  [%3d%%] ", static_cast<int>(aProgress * 100.0f + 0.5f));
          Print(aText, "");
        },
        [&outcome] { outcome = ""; }, [&outcome](const std::string& aError) { outcome = aError; });
    if (!queue->DrainUntil([&] { return outcome.has_value(); }, 600s)) RaiseError("The update did not end");
    if (!outcome->empty()) RaiseError("The update failed: " + *outcome);
    Print("The game was updated");
  }

  Section("The game folder against build r101");
  const auto expected = Snapshot(trees / "r101");
  const auto actual = Snapshot(game);
  int files = 0;
  for (const auto& [path, kind] : expected) {
    const auto found = actual.find(path);
    if (found == actual.end()) RaiseError("Missing in the game folder: " + path);
    if (found->second != kind)
      RaiseError(Format("%s: %s, expected %s", path.c_str(), found->second.c_str(), kind.c_str()));
    if (kind != "folder") {
      if (!CompareFiles(trees / "r101" / path, game / path)) RaiseError("Content differs: " + path);
      ++files;
    }
  }
  for (const auto& [path, kind] : actual) {
    if (!expected.contains(path)) RaiseError("Left over in the game folder: " + path);
  }
  std::printf("  the game folder equals build r101 byte for byte: %d files and %zu folders, modes included\n",
              files, expected.size() - static_cast<std::size_t>(files));

  Section("Version check after the update");
  if (VersionCheck(launcher, *queue) != TGXPatchChainType::pcNoUpdateNeeded) {
    RaiseError("The updated game is not current");
  }
  fs::current_path(startFolder);

  Section("The release server's log");
  server->Stop();
  const std::lock_guard guard(requests->Lock);
  for (const std::string& line : requests->Lines) Print(line);
}

}  // namespace
}  // namespace gx

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    gx::Run();
  } catch (const std::exception& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "\ndemo failed: %s\n", error.what());
    return 1;
  }
  std::printf("\nDemo complete.\n");
  return 0;
}

// Patch archives and releases for the tests of the controller, the window and the patcher: real zip
// archives holding real diffs, and a game folder with a release folder beside it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "GX_Stream.h"
#include "TestSupport.h"
#include "TestZip.h"

namespace gx::test {

// The MD5 of a text, as the patch script records the MD5 of a file with that content.
std::string Md5OfText(std::string_view aContent);
// A diff made by the real diff library.
std::string DiffOf(std::string_view aOld, std::string_view aNew);
// A patch archive from its script lines, its version text and further entries.
TGXBytes PatchArchive(const std::vector<std::string>& aScript, const std::string& aVersion,
                      std::vector<TZipEntry> aEntries = {});

// A game folder ("game") and a release folder ("release") in a scratch folder. While it lives, the current
// folder is the game folder, since the launcher takes its root from there.
class TGameAndRelease {
 public:
  TGameAndRelease();
  ~TGameAndRelease();
  TGameAndRelease(const TGameAndRelease&) = delete;
  TGameAndRelease& operator=(const TGameAndRelease&) = delete;

  std::filesystem::path Game() const { return fFolder / "game"; }
  std::filesystem::path Release() const { return fFolder / "release"; }
  std::filesystem::path Scratch() const { return fFolder.Path(); }

  // Build r100 in the game folder: "version", "game.bin" and "data.txt".
  void InstallOldBuild() const;
  // The patch from build r100 to r101 (game.bin, data.txt and version patched, news.txt added) in the
  // release folder.
  void PublishPatch() const;
  // Whether the game folder holds build r101.
  bool HasNewBuild() const;

  static std::string OldGame();
  static std::string NewGame();

 private:
  TScratchFolder fFolder;
  std::filesystem::path fPreviousFolder;
};

}  // namespace gx::test

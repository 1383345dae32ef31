// Script paths come from patch archives and from the journal on disk. Each is checked before a file is
// touched, and the resolver that keeps the folders it has resolved must judge every path exactly as a
// fresh check does: a path it lets through must lie inside the game after every link is followed.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "GX_Error.h"
#include "GX_InstallPlan.h"
#include "GX_Patcher.h"

namespace {

namespace fs = std::filesystem;

// A game folder with a sub-folder, a link to a folder outside and a link to a file outside.
struct TGame {
  fs::path Folder =
      fs::temp_directory_path() / ("veldmark-fuzz-path-" + std::to_string(std::random_device()()));
  fs::path Root = Folder / "game";

  TGame() {
    fs::create_directories(Root / "data" / "deep");
    fs::create_directories(Folder / "outside");
    std::error_code ignored;  // where links cannot be made, the paths through them are plain ones
    fs::create_directory_symlink(Folder / "outside", Root / "escape", ignored);
    fs::create_symlink(Folder / "outside" / "secret.txt", Root / "data" / "out.txt", ignored);
    fs::create_directory_symlink(Root / "data", Root / "inside", ignored);
    std::ofstream(Folder / "outside" / "secret.txt") << "outside";
  }
  ~TGame() {
    std::error_code ignored;
    fs::remove_all(Folder, ignored);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  static const TGame game;
  static gx::TGXPatchPaths shared(game.Root);
  const std::string_view path(reinterpret_cast<const char*>(aData), aSize);
  std::optional<fs::path> fresh;
  std::optional<fs::path> kept;
  try {
    fresh = gx::ResolvePatchPath(game.Root, path);
  } catch (const gx::TGXError&) {
  }
  try {
    kept = shared.Resolve(path);
  } catch (const gx::TGXError&) {
  }
  if (fresh.has_value() != kept.has_value() || (fresh && *fresh != *kept)) std::abort();
  if (fresh) {
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(*fresh, error);
    if (!error && !gx::IsWithin(fs::weakly_canonical(game.Root), resolved)) std::abort();
  }
  return 0;
}

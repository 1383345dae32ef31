// Helpers shared by the tests: scratch folders and small file fixtures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "GX_Error.h"
#include "GX_Stream.h"

namespace gx::test {

// A fresh folder under the system's temporary folder, removed with everything in it by the destructor.
// Its name holds neither the letter r followed by digits nor "wip", so versions read from paths inside it
// come from the names the test chooses alone.
class TScratchFolder {
 public:
  TScratchFolder();
  ~TScratchFolder();
  TScratchFolder(const TScratchFolder&) = delete;
  TScratchFolder& operator=(const TScratchFolder&) = delete;

  const std::filesystem::path& Path() const { return fPath; }
  std::filesystem::path operator/(std::string_view aName) const { return fPath / aName; }
  // The folder with a trailing separator, as the callers of "version" files pass folders.
  std::string WithSeparator() const { return fPath.string() + "/"; }

 private:
  std::filesystem::path fPath;
};

void WriteFile(const std::filesystem::path& aFileName, std::string_view aContent);

// Bytes that look like packed data, the same for the same seed and different for another, so that a
// mixed-up file shows.
std::string Pattern(std::size_t aSize, std::uint32_t aSeed = 12345);
// What a rebuild does to a file: a few bytes changed, a block inserted, a block removed.
std::string Edited(std::string aData, std::uint32_t aSeed);

// One file (or, with a trailing '/', one empty folder) of a fixture tree.
struct TTreeItem {
  std::string Path;
  std::string Content;
  std::filesystem::perms Mode = std::filesystem::perms(0644);
};
void MakeTree(const std::filesystem::path& aRoot, const std::vector<TTreeItem>& aItems);
std::string ReadFile(const std::filesystem::path& aFileName);
// A file's permission bits, set-id bits included.
unsigned ModeOf(const std::filesystem::path& aFileName);
TGXBytes ToBytes(std::string_view aText);

// A file of tests/keys: the two test release keys ("release_a.pem", "release_b.pem") and their public
// keys ("release_a.pub", ...). Their private keys are public knowledge; only test builds trust them.
std::filesystem::path TestKeyFile(std::string_view aName);

// The message of the TGXError that aCall raises, or "no error".
template <typename F>
std::string ErrorOf(F&& aCall) {
  try {
    aCall();
  } catch (const TGXError& error) {
    return error.what();
  }
  return "no error";
}

}  // namespace gx::test

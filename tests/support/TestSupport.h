// Helpers shared by the tests: scratch folders and small file fixtures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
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
  // aName is UTF-8, as every text of the program.
  std::filesystem::path operator/(std::string_view aName) const;
  // The folder with a trailing separator, as the callers of "version" files pass folders.
  std::string WithSeparator() const;

 private:
  std::filesystem::path fPath;
};

// Sets an environment variable of this process, or removes it when aValue is empty, until the object goes.
// On Windows an empty value removes the variable too.
class TScopedVariable {
 public:
  TScopedVariable(std::string aName, const std::optional<std::string>& aValue);
  ~TScopedVariable();
  TScopedVariable(const TScopedVariable&) = delete;
  TScopedVariable& operator=(const TScopedVariable&) = delete;

  void Set(const std::optional<std::string>& aValue);

 private:
  std::string fName;
  std::optional<std::string> fPrevious;
};

void WriteFile(const std::filesystem::path& aFileName, std::string_view aContent);

// Bytes that look like packed data, the same for the same seed and different for another, so that a
// mixed-up file shows.
std::string Pattern(std::size_t aSize, std::uint32_t aSeed = 12345);
// What a rebuild does to a file: a few bytes changed, a block inserted, a block removed.
std::string Edited(std::string aData, std::uint32_t aSeed);

// One file (or, with a trailing '/', one empty folder) of a fixture tree; the path is UTF-8.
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

// Whether 7-Zip, which some tests pack archives with, is missing where it may be: under wine, where no
// Windows 7-Zip is usually installed. Elsewhere it is always there (scripts/setup installs it), and a test
// that needs it fails when it is not.
bool SevenZipMissing();
inline constexpr const char* kNoSevenZip =
    "7-Zip is not installed for Windows here (no 7z.exe on PATH): the test packs archives with it";

// The system's reason, as the platform seam words it in its errors, for a file that does not exist ("No such
// file or directory" on Linux; Windows and wine have texts of their own).
std::string MissingFileReason();

// Under wine rather than on Windows itself: a few of wine's system libraries do less than Windows does.
bool RunningUnderWine();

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

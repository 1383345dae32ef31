// Version texts come from archive names, paths and downloaded "version" files.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "GX_GameVersion.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  const std::string_view text(reinterpret_cast<const char*>(aData), aSize);
  const gx::TGXGameVersion version = gx::TGXGameVersion::NewFromString(text);
  if (version.Branch == gx::TGXGameBranch::gbUnknown &&
      (version.VersionFrom != 0 || version.VersionTo != 0)) {
    std::abort();
  }
  // A version printed and read again is the same version.
  const std::string printed = version.GetVersionString();
  if (printed != "Unknown" && version.VersionFrom >= 0 &&
      !(gx::TGXGameVersion::NewFromString(printed) == version)) {
    std::abort();
  }
  // An archive's version is its file name's alone: folders before it, however they read, change nothing.
  const gx::TGXGameVersion named = gx::TGXGameVersion::NewFromFileName(text);
  for (const std::string_view folder : {"/builds/r2026/", "C:\\wip r1.d\\"}) {
    if (!(gx::TGXGameVersion::NewFromFileName(std::string(folder) + std::string(text)) == named))
      std::abort();
  }
  // Without folders and extension, the file name is read as any text.
  if (text.find_first_of("/\\.") == std::string_view::npos && !(named == version)) std::abort();
  return 0;
}

// Version texts come from archive names, paths and downloaded "version" files.
#include <cstdint>
#include <cstdlib>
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
  return 0;
}

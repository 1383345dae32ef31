// Patch archives are downloaded: the zip directory, entry headers and contents are all outside input.
#include <cstdint>
#include <span>

#include "GX_Error.h"
#include "GX_GameVersion.h"
#include "GX_PatchArchive.h"
#include "GX_PatchScript.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  try {
    const gx::TGXPatchArchive archive(std::span(aData, aSize));
    archive.EntryCount();
    for (const char* name : {"version", "script", "data/a.bin", "a.patch"}) {
      try {
        const gx::TGXBytes bytes = archive.ReadEntry(name);
        if (std::string_view(name) == "version") gx::TGXGameVersion::NewFromFileContent(bytes);
        if (std::string_view(name) == "script") gx::TGXPatchScript().LoadFromBytes(bytes);
        archive.EntryUnixMode(name);
      } catch (const gx::TGXError&) {
      }
    }
  } catch (const gx::TGXError&) {
  }
  return 0;
}

// Patch archives are downloaded: the zip directory, entry headers and contents are all outside input. The
// records are read exactly as the patcher reads them, size limits included.
#include <cstdint>
#include <span>

#include "GX_Error.h"
#include "GX_PatchArchive.h"
#include "GX_PatchScript.h"
#include "GX_Patcher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  try {
    const gx::TGXPatchArchive archive(std::span(aData, aSize));
    archive.EntryCount();
    try {
      gx::ReadPatchVersion(archive);
    } catch (const gx::TGXError&) {
    }
    try {
      gx::TGXPatchScript script;
      gx::ReadPatchScript(archive, script);
    } catch (const gx::TGXError&) {
    }
    for (const char* name : {"data/a.bin", "a.patch", "DATA/A.BIN"}) {
      try {
        const gx::TGXBytes bytes = archive.ReadEntry(name);
        archive.EntryPermissions(name);
      } catch (const gx::TGXError&) {
      }
    }
  } catch (const gx::TGXError&) {
  }
  return 0;
}

// A build's manifest arrives from the release server beside the build, and is kept in the game folder.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "GX_Error.h"
#include "GX_Manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  gx::TGXManifest manifest;
  try {
    manifest = gx::TGXManifest::Parse(std::span(aData, aSize));
  } catch (const gx::TGXError&) {
    return 0;
  }
  // Whatever parses writes out and parses back to the same manifest, and the text written is a fixed point.
  const std::string text = manifest.ToText();
  gx::TGXManifest again;
  try {
    again =
        gx::TGXManifest::Parse(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  } catch (const gx::TGXError&) {
    std::abort();
  }
  if (!(again.Version == manifest.Version) || again.Files != manifest.Files || again.ToText() != text) {
    std::abort();
  }
  // Every file is found under its own path, and the sizes add up without overflow.
  for (const gx::TGXManifestFile& file : manifest.Files) {
    if (manifest.Find(file.Path) != &file) std::abort();
  }
  try {
    static_cast<void>(manifest.TotalSize());
  } catch (const gx::TGXError&) {
    std::abort();
  }
  return 0;
}

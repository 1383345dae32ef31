// Patch scripts arrive inside downloaded archives.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "GX_Error.h"
#include "GX_PatchScript.h"
#include "GX_TextFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  gx::TGXPatchScript script;
  try {
    script.LoadFromBytes(std::span(aData, aSize));
  } catch (const gx::TGXError&) {
    return 0;
  }
  // Whatever loads must write out and load back to the same operations: no loaded field holds a line
  // break, only the last may hold a colon, and the written layout keeps the spaces at a name's ends.
  const std::string text = gx::EncodeTextLines(script.ToLines());
  gx::TGXPatchScript again;
  try {
    again.LoadFromBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  } catch (const gx::TGXError&) {
    std::abort();
  }
  if (again.Count() != script.Count()) std::abort();
  for (std::size_t i = 0; i < script.Count(); ++i) {
    if (!(again[i] == script[i])) std::abort();
  }
  return 0;
}

// The targets record arrives inside downloaded archives, beside the script.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "GX_Error.h"
#include "GX_PatchScript.h"
#include "GX_TextFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  gx::TGXPatchTargets targets;
  try {
    targets.LoadFromBytes(std::span(aData, aSize));
  } catch (const gx::TGXError&) {
    return 0;
  }
  // Whatever loads must write out and load back to the same targets.
  const std::vector<std::string> lines = targets.ToLines();
  const std::string text = gx::EncodeTextLines(lines);
  gx::TGXPatchTargets again;
  try {
    again.LoadFromBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  } catch (const gx::TGXError&) {
    std::abort();
  }
  if (again.Count() != targets.Count() || again.ToLines() != lines) std::abort();
  return 0;
}

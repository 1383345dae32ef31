// The update journal lies on disk in the game folder between a killed run and the next start, where anyone
// who can write the game's files can change it.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "GX_Error.h"
#include "GX_Staging.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  std::vector<gx::TGXCommitStep> steps;
  try {
    steps = gx::ParseCommitJournal(std::span(aData, aSize));
  } catch (const gx::TGXError&) {
    return 0;
  }
  // Whatever reads must write out and read back to the same steps.
  const std::string text = gx::CommitJournalText(steps);
  try {
    if (gx::ParseCommitJournal(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) !=
        steps)
      std::abort();
  } catch (const gx::TGXError&) {
    std::abort();
  }
  return 0;
}

// The file list is the release server's reply body: outside input read by the bundle list, then walked by
// the patch chain.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "GX_Bundles.h"
#include "GX_Error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  const std::string_view text(reinterpret_cast<const char*>(aData), aSize);
  gx::TGXBundles bundles;
  try {
    const std::vector<std::string> skipped = bundles.LoadFromJsonString(text);
    // The log hears of at most 20 entries by name, and one line more counts the rest.
    if (skipped.size() > 21) std::abort();
  } catch (const gx::TGXError& error) {
    // Rejected lists are fine, in words: the reader's own texts never reach the player. Whatever was read
    // before the fault stays and is walked below.
    if (std::string_view(error.what()).find("json.exception") != std::string_view::npos) std::abort();
  }
  // Only entries the launcher can fetch are kept: sizes of at least one byte, whatever the list says.
  for (int index = 0; index < bundles.Count(); ++index) {
    if (bundles.GetItem(index).Size < 1) std::abort();
  }
  for (const auto branch :
       {gx::TGXGameBranch::gbUnknown, gx::TGXGameBranch::gbStable, gx::TGXGameBranch::gbUnstable}) {
    const gx::TGXBundle* latest = bundles.FindLatestVersion(branch);
    if (latest != nullptr && latest->Version.Branch != branch) std::abort();
    // Assembling from every build number the list mentions reaches loops and dead ends alike.
    for (int index = 0; index < bundles.Count(); ++index) {
      gx::TGXPatchChain chain;
      chain.TryToAssemble(branch, bundles.GetItem(index).Version.VersionFrom, &bundles);
      // No bundle is ever linked twice, so a chain is never longer than the list.
      if (chain.Count() > bundles.Count()) std::abort();
      if (chain.ChainType() == gx::TGXPatchChainType::pcUnknown) std::abort();
      if (chain.ChainType() == gx::TGXPatchChainType::pcCanPatch &&
          chain.GetItem(chain.Count() - 1).Version.VersionTo != latest->Version.VersionTo) {
        std::abort();
      }
      (void)chain.GetChainAsString();
    }
  }
  return 0;
}

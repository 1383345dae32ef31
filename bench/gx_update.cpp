// Applies local patch archives to an installation, in the given order, through the real patcher:
//   gx_update <installation folder> <patch.zip>...
// Prints every progress line with its fraction; exits 0 after success, 1 after a failure.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>

#include "GX_Bundles.h"
#include "GX_MainQueue.h"
#include "GX_Patcher.h"
#include "GX_ServerAPI.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: gx_update <installation folder> <patch.zip>...\n");
    return 2;
  }
  try {
    std::vector<gx::TGXBundle> bundles;
    for (int i = 2; i < argc; ++i) {
      bundles.push_back(gx::TGXBundle::CreateFromLocalFile(std::filesystem::absolute(argv[i])));
    }
    const auto queue = std::make_shared<gx::TGXPlainQueue>();
    const auto server = std::make_shared<gx::TGXServerAPI>(*queue);
    bool ended = false;
    bool failed = false;
    gx::TGXPatcher patcher(
        std::filesystem::absolute(argv[1]) / "", server, std::move(bundles), queue,
        [](const std::string& aText, float aFraction) {
          std::printf("%5.1f%%  %s\n", aFraction * 100, aText.c_str());
        },
        [&] { ended = true; },
        [&](const std::string& aError) {
          std::fprintf(stderr, "%s\n", aError.c_str());
          ended = failed = true;
        });
    while (!ended) queue->WaitAndDrain(std::chrono::milliseconds(100));
    return failed ? 1 : 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}

// Makes a patch archive from a new build archive and the previous build beside it, through the real
// patch maker: gx_makepatch <path of the new build .7z>. Prints the log; exits 0 after success.
#include <chrono>
#include <cstdio>

#include "GX_MainQueue.h"
#include "GX_Patchmaker.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gx_makepatch <new build .7z>\n");
    return 2;
  }
  gx::TGXPlainQueue queue;
  bool succeeded = false;
  gx::TGXPatchmaker maker(
      argv[1], [](const std::string& aLine) { std::printf("%s\n", aLine.c_str()); },
      [&] { succeeded = true; }, queue);
  while (!maker.Finished()) queue.WaitAndDrain(std::chrono::milliseconds(100));
  queue.Drain();
  return succeeded ? 0 : 1;
}

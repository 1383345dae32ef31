// Prints "<md5>  <file>" for each file, like md5sum, through the program's own GetFileMD5.
#include <cstdio>
#include <exception>

#include "GX_Utils.h"

int main(int argc, char** argv) {
  try {
    for (int i = 1; i < argc; ++i) std::printf("%s  %s\n", gx::GetFileMD5(argv[i]).c_str(), argv[i]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}

// Makes or applies one diff between files through the diff adapter, as the program does, for the
// benchmark to time against other diff tools:
//   gx_hdiff diff <old> <new> <diff>
//   gx_hdiff patch <old> <diff> <new>
#include <cstdio>
#include <string_view>

#include "GX_Error.h"
#include "GX_HDiffPatch.h"
#include "GX_Stream.h"

int main(int argc, char** argv) {
  if (argc != 5 || (std::string_view(argv[1]) != "diff" && std::string_view(argv[1]) != "patch")) {
    std::fprintf(stderr, "usage: gx_hdiff diff <old> <new> <diff> | gx_hdiff patch <old> <diff> <new>\n");
    return 2;
  }
  try {
    gx::TGXHDiffPatch adapter([](const std::string&) {});
    gx::TGXMemoryStream oldStream(gx::ReadFileBytes(argv[2]));
    gx::TGXMemoryStream input(gx::ReadFileBytes(argv[3]));
    gx::TGXMemoryStream output;
    if (std::string_view(argv[1]) == "diff")
      adapter.CreateDiffStream(oldStream, input, output);
    else
      adapter.ApplyPatch(oldStream, input, output);
    gx::WriteFileBytes(argv[4], output.Bytes());
  } catch (const gx::TGXError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}

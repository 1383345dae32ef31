// Makes or applies one diff between files through the diff adapter, as the program does, for the
// benchmark to time against other diff tools:
//   gx_hdiff diff <old> <new> <diff>
//   gx_hdiff patch <old> <diff> <new>
// Like the patcher, patch reads the old file and the diff where they lie and writes the result as it
// comes (without the patcher's flush to disk and rename, which the other tools do not do either).
#include <cstdio>
#include <memory>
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
    if (std::string_view(argv[1]) == "patch") {
      const gx::TGXFileSource old(argv[2]);
      const gx::TGXFileSource diff(argv[3]);
      const std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(argv[4], "wb"), &std::fclose);
      if (!out) {
        std::fprintf(stderr, "cannot create %s\n", argv[4]);
        return 1;
      }
      bool written = true;
      adapter.ApplyPatch(old, diff, [&](const std::uint8_t* aData, std::size_t aCount) {
        written = written && std::fwrite(aData, 1, aCount, out.get()) == aCount;
      });
      return written && std::fflush(out.get()) == 0 ? 0 : 1;
    }
    gx::TGXMemoryStream oldStream(gx::ReadFileBytes(argv[2]));
    gx::TGXMemoryStream input(gx::ReadFileBytes(argv[3]));
    gx::TGXMemoryStream output;
    adapter.CreateDiffStream(oldStream, input, output);
    gx::WriteFileBytes(argv[4], output.Bytes());
  } catch (const gx::TGXError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}

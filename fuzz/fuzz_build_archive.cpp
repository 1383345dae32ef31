// Full builds are downloaded: the 7z and zip headers, every entry's name, kind and size and the packed data
// are all outside input. A pass reads the build exactly as the installer does, every file to its end.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "GX_BuildArchive.h"
#include "GX_Error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  // A packed stream may unpack to far more than the input; past this much an input has shown what it can.
  constexpr std::uint64_t kReadLimit = 64 * 1024 * 1024;
  std::vector<std::string> paths;
  try {
    gx::TGXBuildArchive archive(std::span(aData, aSize), "fuzz");
    gx::TGXBuildEntry entry;
    std::vector<std::uint8_t> buffer(65536);
    std::uint64_t read = 0;
    while (archive.Next(entry)) {
      // What the installer relies on: a path it may join to the game folder, and never more data than
      // the size it checked space for.
      const std::string_view path = entry.Path;
      if (path.empty() || path.front() == '/' || path.find('\\') != path.npos || path == ".." ||
          path.starts_with("../") || path.ends_with("/..") || path.find("/../") != path.npos ||
          path.size() > gx::TGXBuildArchive::kMaxPathBytes || entry.Size < 0 ||
          (entry.Folder && entry.Size != 0)) {
        __builtin_trap();
      }
      for (const char c : path) {
        if (static_cast<unsigned char>(c) < 0x20) __builtin_trap();
      }
      paths.push_back(entry.Path);
      std::int64_t delivered = 0;
      for (;;) {
        const std::size_t got = archive.Read(buffer.data(), buffer.size());
        if (got == 0) break;
        delivered += static_cast<std::int64_t>(got);
        if (got > buffer.size() || delivered > entry.Size) __builtin_trap();
        read += got;
        if (read > kReadLimit) return 0;
      }
      if (delivered != entry.Size) __builtin_trap();
    }
  } catch (const gx::TGXError&) {
  }
  gx::BuildContentFolder(paths);
  return 0;
}

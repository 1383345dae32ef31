// Writes the hostile patch archives of the memory benchmark (bench/hostile_memory.py) into a folder, each
// as "<case>/game/..." (the installation it is applied to) beside "<case>/Veldmark Alpha r1-r2.zip":
//   gx_hostile <folder>
// Every archive is small; each one once made the patcher take far more memory than the files it writes.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "GX_Utils.h"
#include "TestSupport.h"
#include "TestZip.h"
#include "hdiffz_internal.h"

#include <xxhash.h>

namespace {

namespace fs = std::filesystem;
using gx::test::TZipEntry;

constexpr std::size_t kMiB = 1 << 20;

std::string Md5Of(const fs::path& aFile) {
  return gx::GetFileMD5(aFile);
}

void Write(const fs::path& aFolder, const std::string& aCase,
           const std::vector<std::pair<std::string, std::string>>& aGame, gx::TGXBytes aArchive) {
  const fs::path root = aFolder / aCase;
  fs::create_directories(root / "game");
  for (const auto& [name, content] : aGame) gx::test::WriteFile(root / "game" / name, content);
  gx::WriteFileBytes(root / "Veldmark Alpha r1-r2.zip", aArchive);
  std::printf("%-28s %10zu bytes\n", aCase.c_str(), aArchive.size());
}

std::string Script(const std::vector<std::string>& aLines) {
  std::string script;
  for (const std::string& line : aLines) script += line + "\r\n";
  return script;
}

// A well-formed diff that repeats 1 MiB of old data into 1 GiB of new data, whose recorded checksum of
// the new data is wrong: nothing reveals the fault before the whole output has been made.
std::string RepeatingDiff(const std::string& aOld) {
  const auto* old = reinterpret_cast<const std::uint8_t*>(aOld.data());
  const std::size_t repeats = 1024;
  std::vector<std::uint8_t> fresh(aOld.size() * repeats);
  std::vector<gx::hdiffz::TCover> covers;
  for (std::size_t i = 0; i < repeats; ++i) {
    std::copy(old, old + aOld.size(), fresh.data() + i * aOld.size());
    covers.push_back({0, i * aOld.size(), aOld.size()});
  }
  const std::span<const std::uint8_t> oldSpan(old, aOld.size());
  const gx::hdiffz::TEncodeFilter filter{0, XXH3_64bits(oldSpan.data(), oldSpan.size()), 12345};
  const gx::hdiffz::TBytes diff = gx::hdiffz::EncodeDiff(oldSpan, fresh, covers, 1 << 20, 1, &filter);
  return std::string(diff.begin(), diff.end());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gx_hostile <folder>\n");
    return 2;
  }
  const fs::path folder = argv[1];
  fs::create_directories(folder);
  const std::string version = "r1-r2\r\n";

  // A small patch that is what it claims: the baseline.
  const std::string small = gx::test::Pattern(kMiB, 1);
  gx::test::WriteFile(folder / "md5.tmp", small);
  const std::string smallMd5 = Md5Of(folder / "md5.tmp");
  Write(folder, "benign", {{"old.bin", small}},
        gx::test::MakeZip({{"script", Script({"add:::new.bin"})}, {"version", version}, {"new.bin", small}}));

  Write(folder, "diff repeating into 1 GiB", {{"old.bin", small}},
        gx::test::MakeZip({{"script", Script({"patch:old.bin:" + smallMd5 + ":old.bin.patch"})},
                           {"version", version},
                           {"old.bin.patch", RepeatingDiff(small)}}));

  Write(folder, "diff entry of 1 GiB", {{"old.bin", small}},
        gx::test::MakeZip({{"script", Script({"patch:old.bin:" + smallMd5 + ":old.bin.patch"})},
                           {"version", version},
                           {"old.bin.patch", std::string(1024 * kMiB, '\0')}}));

  Write(folder, "version of 16 MiB of LF", {},
        gx::test::MakeZip({{"script", Script({})}, {"version", std::string(16 * kMiB, '\n')}}));

  Write(folder, "script of 16 MiB of LF", {},
        gx::test::MakeZip({{"script", std::string(16 * kMiB, '\n')}, {"version", version}}));

  gx::TGXBytes forged =
      gx::test::MakeZip({{"script", Script({"add:::a"})}, {"version", version}, {"a", "a"}});
  gx::test::ForgeDeclaredSize(forged, "script", 1610612736u);
  Write(folder, "script declaring 1.5 GiB", {}, std::move(forged));
  fs::remove(folder / "md5.tmp");
  return 0;
}

// A tour of what the program can do so far, on sample data it makes in a temporary folder.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "GX_GameVersion.h"
#include "GX_PatchScript.h"
#include "GX_TextFile.h"
#include "GX_Utils.h"

namespace {

void Section(const char* aTitle) {
  std::printf("\n== %s\n", aTitle);
}

void Run() {
  using namespace gx;
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "veldmark-demo";
  DeleteFolder(folder);
  std::filesystem::create_directories(folder / "game" / "data");

  Section("Versions read from archive names and paths");
  for (const char* name : {"Veldmark Alpha r12345.7z", "Veldmark Alpha wip r12345-r12400.zip",
                           "/builds/r2/Veldmark Alpha r12345.7z", "Veldmark Alpha.7z"}) {
    std::printf("  %-42s -> %s\n", name, TGXGameVersion::NewFromString(name).GetVersionString().c_str());
  }

  Section("The game folder's version file");
  const std::string game = (folder / "game").string() + "/";
  TGXGameVersion{0, 12345, TGXGameBranch::gbStable}.SaveToFile(game);
  std::printf("  installed: %s\n", TGXGameVersion::NewFromPath(game).GetVersionString().c_str());

  Section("A patch script, written and read back");
  WriteTextFile(folder / "game" / "data" / "old.pak", {"old data"});
  TGXPatchScript script;
  script.Add(TGXPatchOperation::NewDelete("data\\old.pak", GetFileMD5(folder / "game" / "data" / "old.pak")));
  script.Add(TGXPatchOperation::NewAdd("data\\maps\\"));
  script.Add(TGXPatchOperation::NewAdd("data\\maps\\harbour.map"));
  script.Add(TGXPatchOperation::NewPatch("Veldmark", "0123456789abcdef0123456789abcdef", "Veldmark.patch"));
  script.SaveToFile(folder / "script");
  for (const std::string& line : ReadTextFile(folder / "script")) std::printf("  %s\n", line.c_str());
  TGXPatchScript loaded;
  TGXFileStream stream(folder / "script");
  loaded.LoadFromStream(stream);
  std::printf("  read back %zu operations; deletes data\\old.pak: %s\n", loaded.Count(),
              loaded.ContainsFileDelete("data\\old.pak") ? "yes" : "no");

  Section("Byte counts for people");
  for (const long long count : {999LL, 1500LL, 2500LL, 999500LL, 52000000LL, 3400000000LL}) {
    std::printf("  %12lld -> %s\n", count, BytesToText(count).c_str());
  }
  DeleteFolder(folder);
}

}  // namespace

int main() {
  try {
    Run();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}

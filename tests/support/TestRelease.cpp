/*
 * Builds the two builds of a small game, r100 and r101, and the patch archive that leads from one
 * to the other. The contents are computed the same way on each call, so the MD5s and diffs in the
 * archive fit the files that InstallOldBuild writes, and HasNewBuild can compare with fresh
 * copies. A test installs the old build, publishes the patch, lets the code under test run and
 * then asks HasNewBuild.
 */
#include "TestRelease.h"

#include "GX_HDiffPatch.h"
#include "GX_Utils.h"

namespace gx::test {

namespace fs = std::filesystem;

std::string Md5OfText(std::string_view aContent) {
  const TScratchFolder folder;
  WriteFile(folder / "content", aContent);
  return GetFileMD5(folder / "content");
}

std::string DiffOf(std::string_view aOld, std::string_view aNew) {
  TGXHDiffPatch adapter([](const std::string&) {});
  TGXMemoryStream oldStream(ToBytes(aOld));
  TGXMemoryStream newStream(ToBytes(aNew));
  TGXMemoryStream diff;
  adapter.CreateDiffStream(oldStream, newStream, diff);
  return std::string(diff.Bytes().begin(), diff.Bytes().end());
}

TGXBytes PatchArchive(const std::vector<std::string>& aScript, const std::string& aVersion,
                      std::vector<TZipEntry> aEntries) {
  std::string script;
  for (const std::string& line : aScript) script += line + "\r\n";
  // The script and the version go in front of the other entries, and the line break is added here,
  // so callers pass both without one.
  aEntries.insert(aEntries.begin(), {{"script", script}, {"version", aVersion + "\r\n"}});
  return MakeZip(aEntries);
}

TGameAndRelease::TGameAndRelease() : fPreviousFolder(fs::current_path()) {
  fs::create_directories(Game());
  fs::create_directories(Release());
  fs::current_path(Game());
}

// The body runs before fFolder is destroyed, so the current folder has left the scratch folder by
// then. The error code keeps a failure from throwing out of the destructor.
TGameAndRelease::~TGameAndRelease() {
  std::error_code ignored;
  fs::current_path(fPreviousFolder, ignored);
}

std::string TGameAndRelease::OldGame() {
  std::string game;
  // The numbers run 0, 7, 14 and so on, and wrap at i = 143, where 1001 becomes 1.
  for (int i = 0; i < 4000; ++i) game += "block " + std::to_string(i * 7 % 1000) + ";";
  return game;
}

std::string TGameAndRelease::NewGame() {
  std::string game = OldGame();
  // The new text has 41 characters and replaces 40, so all that follows moves by one byte and the
  // diff has to cope with a shift, too.
  game.replace(1000, 40, "a new routine for the second build ......");
  return game + "and a tail";
}

void TGameAndRelease::InstallOldBuild() const {
  WriteFile(Game() / "version", "r100\r\n");
  WriteFile(Game() / "game.bin", OldGame());
  WriteFile(Game() / "data.txt", "old data");
}

void TGameAndRelease::PublishPatch() const {
  // Each patch line names the file, the MD5 of its old content and the entry with the diff; the
  // add line leaves the two middle fields empty. The MD5 for "version" covers its line break.
  const TGXBytes archive =
      PatchArchive({"patch:game.bin:" + Md5OfText(OldGame()) + ":game.bin.patch",
                    "patch:data.txt:" + Md5OfText("old data") + ":data.txt.patch", "add:::news.txt",
                    "patch:version:" + Md5OfText("r100\r\n") + ":version.patch"},
                   "r100-r101",
                   {{"game.bin.patch", DiffOf(OldGame(), NewGame())},
                    {"data.txt.patch", DiffOf("old data", "new data")},
                    {"news.txt", "what is new"},
                    {"version.patch", DiffOf("r100\r\n", "r101\r\n")}});
  WriteFileBytes(Release() / "Veldmark Alpha r100-r101.zip", archive);
}

bool TGameAndRelease::HasNewBuild() const {
  return ReadFile(Game() / "version") == "r101\r\n" && ReadFile(Game() / "game.bin") == NewGame() &&
         ReadFile(Game() / "data.txt") == "new data" && ReadFile(Game() / "news.txt") == "what is new";
}

}  // namespace gx::test

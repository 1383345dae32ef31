// The seam to the operating system, through its own interface only, so that the same cases run on every
// system the launcher is built for: how files are written, replaced and removed, that links are never
// followed, how programs are started and their arguments passed, and the single-instance lock.
#include "platform/GX_Platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "GX_Error.h"
#include "TestSupport.h"

namespace gx::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

#ifdef _WIN32
// Tests branch on this constant with a plain if, so both branches are compiled on every system and
// neither can rot unseen. Only code that needs Windows itself stays behind the preprocessor.
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// The first argument by which this program, started by a test, plays a child process instead of running
// the tests (see main at the end).
constexpr const char* kChildFlag = "--vm-platform-child";

// Two random values in hex without padding, so the length varies. The result goes into the names
// of folders, locks and programs so that test runs side by side do not meet.
std::string RandomHex() {
  std::random_device device;
  std::ostringstream text;
  text << std::hex << device() << device();
  return text.str();
}

// Binary mode keeps "\n" a single byte on Windows, which the tests comparing whole contents rely
// on. The ASSERT leaves only this helper: the calling test is marked as failed but goes on.
void WriteText(const fs::path& aFile, std::string_view aText) {
  std::ofstream out(aFile, std::ios::binary | std::ios::trunc);
  out.write(aText.data(), static_cast<std::streamsize>(aText.size()));
  ASSERT_TRUE(out.good()) << PathText(aFile);
}

// A file that cannot be opened reads as "", the same as an empty one. Where a test must tell the
// two apart, it asks fs::exists first.
std::string ReadText(const fs::path& aFile) {
  std::ifstream in(aFile, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A view, not a copy: the text must live until the call that takes the bytes has returned. A
// temporary string in the same expression does, as in AppendToFile(..., Bytes(line(t, i))).
std::span<const std::uint8_t> Bytes(std::string_view aText) {
  return {reinterpret_cast<const std::uint8_t*>(aText.data()), aText.size()};
}

std::string Text(const std::vector<std::uint8_t>& aBytes) {
  return std::string(aBytes.begin(), aBytes.end());
}

// A fresh folder of the test's own, removed with everything in it afterwards.
class PlatformTest : public ::testing::Test {
 protected:
  PlatformTest() : fRoot(fs::temp_directory_path() / ("vm-platform-" + RandomHex())) {
    fs::create_directory(fRoot);
  }
  ~PlatformTest() override {
    // The seam's own removal first: it never follows the links that some tests plant.
    try {
      // An exception leaving a destructor would end the whole test program, so a failed removal is
      // swallowed here and the plain removal below gets its turn.
      TGXFolder(fRoot.parent_path()).RemoveTree(PathText(fRoot.filename()));
    } catch (const std::exception&) {
    }
    // With an error code remove_all reports instead of throwing. When the seam has already removed
    // the folder, this call finds nothing and does nothing.
    std::error_code ignored;
    fs::remove_all(fRoot, ignored);
  }

  // Names in the tests are UTF-8 text, so they go through PathFromText. Built directly from a
  // narrow string, a path would be read in the ANSI code page on Windows.
  fs::path At(std::string_view aRelative) const { return fRoot / PathFromText(aRelative); }
  // The names directly in one folder, the test's root when no name is given. Tests compare the
  // result with a complete list in sorted order, so a leftover temporary file fails them too.
  std::vector<std::string> Names(std::string_view aRelative = "") const {
    return TGXFolder(aRelative.empty() ? fRoot : At(aRelative)).List();
  }

  fs::path fRoot;
};

// Starts this test program as a child process in one of the modes of ChildMain, and waits for its exit code.
int RunChild(const std::vector<std::string>& aArguments, const fs::path& aProgram = ProgramFile(),
             bool aBelowNormalPriority = false) {
  std::vector<std::string> command = {PathText(aProgram), kChildFlag};
  command.insert(command.end(), aArguments.begin(), aArguments.end());
  std::string error;
  const TGXProcessHandle process = StartProcess(command, aBelowNormalPriority, error);
  if (process == 0) {
    ADD_FAILURE() << "Cannot start " << command.front() << ": " << error;
    return -1;
  }
  return WaitForProcess(process);
}

// Makes aLink a link to the folder aTarget: a symbolic link, or on Windows a junction, which needs no
// privilege. False when this system or account can make neither.
bool MakeFolderLink(const fs::path& aTarget, const fs::path& aLink) {
  std::error_code error;
  fs::create_directory_symlink(aTarget, aLink, error);
  if (!error) return true;
  if (!kWindows) return false;
  std::string failure;
  const TGXProcessHandle process = StartProcess(
      {"cmd.exe", "/d", "/c", "mklink", "/J", PathText(aLink), PathText(aTarget)}, false, failure);
  // An exit code of 0 is not taken as proof: the link must also be there. Kind looks at the link
  // itself, so one whose target is missing still counts as made.
  return process != 0 && WaitForProcess(process) == 0 &&
         TGXFolder(aLink.parent_path()).Kind(PathText(aLink.filename())) != TGXEntryKind::ekMissing;
}

// --- Files read and written whole -----------------------------------------------------------------------

TEST_F(PlatformTest, FileOpenedForReadingReadsFrontToBackAndRefusesFolders) {
  WriteText(At("data.bin"), "0123456789");
  TGXFile file = TGXFile::OpenForReading(At("data.bin"));
  EXPECT_EQ(file.Size(), 10);
  // The buffer is smaller than the file on purpose: ten bytes arrive as 4, 4 and 2, and the 0 of
  // the next read ends the loop.
  char buffer[4];
  std::string read;
  while (const std::size_t got = file.Read(buffer, sizeof(buffer))) read.append(buffer, got);
  EXPECT_EQ(read, "0123456789");

  // On POSIX systems a plain open for reading succeeds on a folder, so refusing one takes a check
  // of its own. A missing file must fail with the same opening words.
  fs::create_directory(At("folder"));
  for (const char* name : {"folder", "missing"}) {
    try {
      TGXFile::OpenForReading(At(name));
      ADD_FAILURE() << name << " was opened";
    } catch (const TGXError& error) {
      // Only the start is compared because what follows the full stop can differ between systems.
      EXPECT_THAT(error.what(), StartsWith("Cannot open file \"" + PathText(At(name)) + "\". ")) << name;
    }
  }
}

TEST_F(PlatformTest, ScratchFileIsReadAtOffsetsFromManyThreadsAndLeavesNothingBehind) {
  // 1,048,576 bytes from a generator with a fixed seed, so the content is the same in each run
  // while a block read from the wrong offset is practically certain to differ.
  std::string pattern(1 << 20, '\0');
  std::mt19937 generator(7);
  for (char& c : pattern) c = static_cast<char>(generator());
  {
    // The block around the scratch file ends before the folder is listed, because only after its
    // destructor has run must no name be left.
    TGXFile scratch = TGXFile::CreateScratch(fRoot);
    // Ten pieces of 100,000 bytes and a last one of 48,576, which std::min cuts to what is left of
    // the pattern.
    for (std::size_t at = 0; at < pattern.size(); at += 100000) {
      scratch.Write(pattern.data() + at, std::min<std::size_t>(100000, pattern.size() - at));
    }
    // Each thread reads at offsets of its own: a shared file position would mix up their blocks.
    std::vector<std::thread> threads;
    // One counter for each thread, so they need no lock. The vector has its final size before the
    // first thread starts and must not grow while they hold references to it.
    std::vector<int> wrong(4, 0);
    for (std::size_t t = 0; t < wrong.size(); ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 offsets(static_cast<unsigned>(t));
        std::string block(4096, '\0');
        for (int i = 0; i < 300; ++i) {
          // The offset stays below 1,048,576 - 4,096 = 1,044,480, so a whole block always lies
          // before the end and a shorter read counts as wrong.
          const std::uint64_t at = offsets() % (pattern.size() - block.size());
          if (scratch.ReadAt(at, block.data(), block.size()) != static_cast<std::int64_t>(block.size()) ||
              block != std::string_view(pattern).substr(at, block.size())) {
            ++wrong[t];
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
    // At and after the end.
    char tail[100];
    // Asked for 100 bytes with 10 left, ReadAt gives 10: reaching the end is a short read, not an
    // error. At the end or beyond it the answer is 0.
    EXPECT_EQ(scratch.ReadAt(pattern.size() - 10, tail, sizeof(tail)), 10);
    EXPECT_EQ(std::string_view(tail, 10), std::string_view(pattern).substr(pattern.size() - 10));
    EXPECT_EQ(scratch.ReadAt(pattern.size(), tail, sizeof(tail)), 0);
    EXPECT_EQ(scratch.ReadAt(pattern.size() + 5000, tail, sizeof(tail)), 0);
  }
  EXPECT_EQ(Names(), std::vector<std::string>{});
}

TEST_F(PlatformTest, WholeFilesAreTruncatedAndAppendsMadeWhereMissing) {
  // The old content is longer than the new one so that a missing truncation shows: written over
  // without it, the file would read "shorth longer old content".
  WriteText(At("whole"), "a much longer old content");
  WriteWholeFile(At("whole"), Bytes("short"));
  EXPECT_EQ(ReadText(At("whole")), "short");

  // The first call has to make the file, the second must leave "one" in place and write after it.
  AppendToFile(At("log"), Bytes("one\n"));
  AppendToFile(At("log"), Bytes("two\n"));
  EXPECT_EQ(ReadText(At("log")), "one\ntwo\n");

  // Only the file itself is made where missing, not the folder it should lie in.
  EXPECT_THROW(WriteWholeFile(At("missing/whole"), Bytes("x")), TGXError);
}

TEST_F(PlatformTest, LinesAppendedByManyThreadsNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kLines = 250;
  auto line = [](int aThread, int aLine) {
    std::string text = "thread " + std::to_string(aThread) + " line " + std::to_string(aLine) + " ";
    text.resize(63, static_cast<char>('0' + aThread));
    return text + "\n";
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // One call for one line: the call is the unit that must stay whole. Several calls for one
      // line could be separated by another thread's.
      for (int i = 0; i < kLines; ++i) AppendToFile(At("log"), Bytes(line(t, i)));
    });
  }
  for (std::thread& thread : threads) thread.join();

  // The order in which the threads get their turn is open, so the lines are compared without it. A
  // multiset still counts repeats, so a line written twice is noticed just like a lost one.
  std::multiset<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) expected.insert(line(t, i));
  }
  std::multiset<std::string> found;
  std::istringstream text(ReadText(At("log")));
  for (std::string each; std::getline(text, each);) found.insert(each + "\n");
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both sets, a thousand lines each, on
  // failure.
  EXPECT_TRUE(found == expected) << found.size() << " lines, not all of them whole";
}

TEST_F(PlatformTest, AppendFileKeepsItsStartAndWritesAfterIt) {
  // Before is the file's old content, or nullopt for no file. Keep is how many bytes from the
  // start stay before "XY" is written.
  struct TCase {
    std::optional<std::string> Before;
    std::int64_t Keep;
    std::string Expected;
  };
  // Keeping 3 of "abcdef" drops "def" and gives "abcXY". The last case passes its length of 6
  // explicitly, because a string made from the bare literal would stop at the first zero byte.
  const TCase cases[] = {
      {std::nullopt, 0, "XY"},
      {"abcdef", 3, "abcXY"},
      {"abcdef", 6, "abcdefXY"},
      {"abcdef", 0, "XY"},
      // Kept beyond the end: the gap reads as zeros.
      {"ab", 4, std::string("ab\0\0XY", 6)},
  };
  int index = 0;
  for (const TCase& c : cases) {
    const fs::path file = At("download" + std::to_string(index++));
    if (c.Before) WriteText(file, *c.Before);
    {
      // The inner block closes the file before it is read back.
      TGXAppendFile append(file, c.Keep);
      append.Write("XY", 2);
    }
    EXPECT_EQ(ReadText(file), c.Expected) << c.Before.value_or("(missing)") << " keeping " << c.Keep;
  }
}

// --- Writing by way of a temporary file -----------------------------------------------------------------

TEST_F(PlatformTest, WriterNotCommittedLeavesTheTargetAndNoTemporaryFile) {
  // The existing target comes first and is removed at the end of its round, so the second round
  // starts in an empty folder. There neither a target nor a temporary file may appear.
  for (const bool existing : {true, false}) {
    const fs::path target = At("data.bin");
    if (existing) WriteText(target, "old");
    {
      // Leaving the block without Commit is what is tested: the writer's destructor has to take
      // its temporary file away.
      TGXFileWriter writer(target);
      writer.Write("new content", 11);
    }
    EXPECT_EQ(Names(), existing ? std::vector<std::string>{"data.bin"} : std::vector<std::string>{});
    if (existing) {
      EXPECT_EQ(ReadText(target), "old");
    }
    fs::remove(target);
  }
}

TEST_F(PlatformTest, CommitPutsTheNewContentInPlaceInOneStep) {
  // Before is nullopt when there is no target yet. ReadOnly takes away the write permission of the
  // old one before the commit.
  struct TCase {
    const char* Name;
    std::optional<std::string> Before;
    bool ReadOnly = false;
  };
  const TCase cases[] = {
      {"missing", std::nullopt},
      {"existing", "old"},
      // Other systems rename over a file whatever its permissions; Windows refuses a read-only one.
      {"read-only", "old", true},
  };
  for (const TCase& c : cases) {
    const fs::path target = At(c.Name);
    if (c.Before) WriteText(target, *c.Before);
    if (c.ReadOnly) fs::permissions(target, fs::perms::owner_read);
    TGXFileWriter writer(target);
    writer.Write("new", 3);
    // Without this flag the checks inside the callback would pass unnoticed if Commit never called
    // it.
    bool called = false;
    writer.Commit(TGXFilePermissions::Data(), [&] {
      called = true;
      // Just before the rename the target is still the old one, beside the finished temporary file.
      EXPECT_EQ(fs::exists(target) ? ReadText(target) : "(missing)", c.Before.value_or("(missing)"))
          << c.Name;
      // With an old target there are two names, the target and the temporary file. Without one
      // there is only the temporary file.
      EXPECT_EQ(Names().size(), c.Before ? 2u : 1u) << c.Name;
    });
    EXPECT_TRUE(called);
    EXPECT_EQ(ReadText(target), "new") << c.Name;
    EXPECT_EQ(Names(), std::vector<std::string>{c.Name});
    fs::remove(target);
  }
}

TEST_F(PlatformTest, WriterInAMissingFolderNamesItsTarget) {
  try {
    TGXFileWriter writer(At("missing/data.bin"));
    ADD_FAILURE() << "a writer was made";
  } catch (const TGXError& error) {
    // The message must name the file the caller asked for, not the temporary name the writer works
    // under.
    EXPECT_THAT(error.what(),
                StartsWith("Cannot create file \"" + PathText(At("missing/data.bin")) + "\". "));
  }
}

TEST_F(PlatformTest, PermissionsTellProgramsFromData) {
  // By the mode bits where the system has them, by the name on Windows: both agree for these names.
  for (const auto& [name, permissions] : {std::pair{"tool.exe", TGXFilePermissions::Program()},
                                          std::pair{"notes.txt", TGXFilePermissions::Data()}}) {
    TGXFileWriter writer(At(name));
    writer.Write("x", 1);
    writer.Commit(permissions);
  }
  // Asserted before the value is used, since the next line dereferences the optional. A missing
  // file gives nullopt rather than an exception.
  ASSERT_TRUE(FilePermissions(At("tool.exe")).has_value());
  EXPECT_TRUE(FilePermissions(At("tool.exe"))->Executable());
  ASSERT_TRUE(FilePermissions(At("notes.txt")).has_value());
  EXPECT_FALSE(FilePermissions(At("notes.txt"))->Executable());
  EXPECT_EQ(FilePermissions(At("missing")), std::nullopt);
}

TEST_F(PlatformTest, PrivateFileIsNeverWrittenOverAnother) {
  WriteNewPrivateFile(At("release.key"), Bytes("first"));
  EXPECT_EQ(ReadText(At("release.key")), "first");
  try {
    // The second write must fail on the name alone, and the checks after it show that neither the
    // first content changed nor a new name appeared.
    WriteNewPrivateFile(At("release.key"), Bytes("second"));
    ADD_FAILURE() << "the existing file was replaced";
  } catch (const TGXError& error) {
    EXPECT_THAT(error.what(),
                StartsWith("Will not replace the existing file \"" + PathText(At("release.key")) + "\". "));
  }
  EXPECT_EQ(ReadText(At("release.key")), "first");
  // Nothing of the failed attempt is left.
  EXPECT_EQ(Names(), std::vector<std::string>{"release.key"});
  EXPECT_THROW(WriteNewPrivateFile(At("missing/release.key"), Bytes("x")), TGXError);
}

TEST_F(PlatformTest, NewFileIsMadeOnlyUnderAFreeNameAndGoesUnlessCommitted) {
  const TGXFolder folder(fRoot);
  WriteText(At("taken"), "kept");
  try {
    TGXNewFile file(folder, "taken");
    ADD_FAILURE() << "an existing file was opened";
  } catch (const TGXError& error) {
    EXPECT_THAT(error.what(), StartsWith("Cannot create file \"" + PathText(At("taken")) + "\". "));
  }
  // The failed open must neither empty nor remove the file that had the name already. The removal
  // of uncommitted files applies only to a file this object made itself.
  EXPECT_EQ(ReadText(At("taken")), "kept");
  {
    // Written but not committed, so the end of the block removes it. The list below shows this by
    // leaving out "dropped".
    TGXNewFile file(folder, "dropped");
    file.Write("x", 1);
  }
  // The flush argument must make no difference to what is found afterwards: both files keep their
  // names once committed.
  for (const bool flush : {true, false}) {
    const std::string name = flush ? "flushed" : "left to the caller";
    TGXNewFile file(folder, name);
    file.Write("done", 4);
    file.Commit(TGXFilePermissions::OwnerOnly(), flush);
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"flushed", "left to the caller", "taken"}));
  EXPECT_EQ(ReadText(At("flushed")), "done");
}

// --- Folders ---------------------------------------------------------------------------------------------

TEST_F(PlatformTest, FolderListsItsNamesSortedByTheirBytes) {
  // Neither the order of the file system nor that of any language: the same on every system.
  const std::vector<std::string> names = {"中", "beta", "Zeta", "é", ".hidden", "9", "10", "alpha"};
  for (const std::string& name : names) WriteText(At(name), name);
  fs::create_directory(At("Folder"));
  // By bytes "10" comes before "9" because '1' is below '9', and capitals come before small
  // letters. "é" starts with 0xC3 and "中" with 0xE4, so both follow ASCII. This needs bytes
  // compared as unsigned, as std::string does.
  EXPECT_EQ(Names(),
            (std::vector<std::string>{".hidden", "10", "9", "Folder", "Zeta", "alpha", "beta", "é", "中"}));
}

TEST_F(PlatformTest, Utf8NamesSurviveMakingListingAndReading) {
  const TGXFolder root(fRoot);
  const std::optional<TGXFolder> cafe = root.Child("café", true);
  ASSERT_TRUE(cafe.has_value());
  {
    TGXNewFile file(*cafe, "中文.txt");
    file.Write("text", 4);
    file.Commit(TGXFilePermissions::Data());
  }
  // List has to give back the very UTF-8 bytes that the folder was made with, not an escaped or
  // converted form.
  EXPECT_EQ(root.List(), std::vector<std::string>{"café"});
  EXPECT_EQ(cafe->List(), std::vector<std::string>{"中文.txt"});
  EXPECT_EQ(cafe->Kind("中文.txt"), TGXEntryKind::ekFile);
  EXPECT_EQ(Text(cafe->ReadFile("中文.txt", 100)), "text");
  EXPECT_EQ(cafe->Path(), At("café"));

  // The same file reached by its whole path, with forward slashes on every system, instead of
  // through the open folder.
  TGXFile file = TGXFile::OpenForReading(PathFromText(PathText(fRoot) + "/café/中文.txt"));
  EXPECT_EQ(file.Size(), 4);
  {
    TGXFileWriter writer(At("café/Ελληνικά.bin"));
    writer.Write("greek", 5);
    writer.Commit(TGXFilePermissions::Data());
  }
  cafe->Rename("Ελληνικά.bin", "ünïcödé.bin");
  // "ü" begins with the byte 0xC3 and "中" with 0xE4, hence this order.
  EXPECT_EQ(cafe->List(), (std::vector<std::string>{"ünïcödé.bin", "中文.txt"}));
  EXPECT_EQ(ReadText(At("café/ünïcödé.bin")), "greek");
}

TEST_F(PlatformTest, ChildOpensRealFoldersOnly) {
  const TGXFolder root(fRoot);
  WriteText(At("file"), "x");
  fs::create_directory(At("folder"));

  EXPECT_EQ(root.Kind("file"), TGXEntryKind::ekFile);
  EXPECT_EQ(root.Kind("folder"), TGXEntryKind::ekFolder);
  EXPECT_EQ(root.Kind("missing"), TGXEntryKind::ekMissing);

  EXPECT_TRUE(root.Child("folder", false).has_value());
  // Three outcomes must be kept apart: a folder is opened, a missing name gives nullopt unless it
  // may be made, and anything else under the name throws.
  EXPECT_FALSE(root.Child("missing", false).has_value());
  const std::optional<TGXFolder> made = root.Child("made", true);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(root.Kind("made"), TGXEntryKind::ekFolder);
  // Permission to create changes nothing when the name belongs to a file: it is neither replaced
  // nor opened.
  for (const bool create : {false, true}) {
    try {
      root.Child("file", create);
      ADD_FAILURE() << "a file was opened as a folder";
    } catch (const TGXError& error) {
      // The message is compared whole because no reason from the system is added to it.
      EXPECT_EQ(std::string(error.what()),
                "\"" + PathText(At("file")) +
                    "\" is a symbolic link or no folder; the launcher does not follow it");
    }
  }
  EXPECT_THROW(TGXFolder{At("file")}, TGXError);
  try {
    TGXFolder missing(At("missing"));
    ADD_FAILURE() << "a missing folder was opened";
  } catch (const TGXError& error) {
    EXPECT_THAT(error.what(), StartsWith("Cannot open folder \"" + PathText(At("missing")) + "\". "));
  }
}

TEST_F(PlatformTest, RemoveTakesFilesAndEmptyFoldersOnly) {
  WriteText(At("file"), "x");
  WriteText(At("read-only"), "x");
  // On Windows this sets the read-only attribute, which stops a plain delete. Remove has to take
  // such a file all the same.
  fs::permissions(At("read-only"), fs::perms::owner_read);
  fs::create_directory(At("empty"));
  fs::create_directories(At("full/inside"));
  const TGXFolder root(fRoot);
  struct TCase {
    const char* Name;
    bool Removed;
  };
  // A folder with something in it and a missing name both give false instead of an exception, so a
  // caller may try a removal without asking first.
  for (const TCase& c : {TCase{"file", true}, TCase{"read-only", true}, TCase{"empty", true},
                         TCase{"full", false}, TCase{"missing", false}}) {
    EXPECT_EQ(root.Remove(c.Name), c.Removed) << c.Name;
  }
  EXPECT_EQ(Names(), std::vector<std::string>{"full"});

  // Now the tree has a file two levels down and a read-only one, and RemoveTree must take both.
  // For a missing name it does nothing and does not throw.
  WriteText(At("full/inside/deep.txt"), "x");
  WriteText(At("full/read-only.txt"), "x");
  fs::permissions(At("full/read-only.txt"), fs::perms::owner_read);
  root.RemoveTree("full");
  root.RemoveTree("missing");
  EXPECT_EQ(Names(), std::vector<std::string>{});
}

TEST_F(PlatformTest, MovesAndRenamesReplaceAnExistingFile) {
  fs::create_directory(At("staging"));
  const TGXFolder staging(At("staging"));
  WriteText(At("staging/new"), "new");
  WriteText(At("game.dat"), "old");
  // The target is read-only, so the move must replace it on Windows as well, where a plain rename
  // over such a file is refused.
  fs::permissions(At("game.dat"), fs::perms::owner_read);
  // MoveTo takes a whole path and can leave the folder, while Rename below takes two names within
  // the same folder.
  staging.MoveTo("new", At("game.dat"));
  EXPECT_EQ(ReadText(At("game.dat")), "new");

  WriteText(At("staging/a"), "a");
  WriteText(At("staging/b"), "b");
  staging.Rename("a", "b");
  EXPECT_EQ(Names("staging"), std::vector<std::string>{"b"});
  // The file called "b" now holds "a": the old "b" was replaced, not kept beside it.
  EXPECT_EQ(ReadText(At("staging/b")), "a");

  try {
    staging.MoveTo("missing", At("elsewhere"));
    ADD_FAILURE() << "a missing file was moved";
  } catch (const TGXError& error) {
    EXPECT_THAT(error.what(),
                StartsWith("Cannot move a file into place at \"" + PathText(At("elsewhere")) + "\". "));
  }
  EXPECT_THROW(staging.Rename("missing", "c"), TGXError);
  // Durability calls succeed where nothing else fails.
  staging.Sync();
  EXPECT_NO_THROW(staging.SyncFileSystem());
}

TEST_F(PlatformTest, FolderReadsSmallFilesOnly) {
  WriteText(At("small"), "abc");
  fs::create_directory(At("folder"));
  const TGXFolder root(fRoot);
  // The limit is inclusive: three bytes pass with a limit of 3 and are refused with a limit of 2.
  // A file over the limit is an error and is not cut short.
  EXPECT_EQ(Text(root.ReadFile("small", 3)), "abc");
  EXPECT_EQ(Text(root.ReadFile("small", 100)), "abc");
  for (const auto& [name, limit] :
       {std::pair{"small", std::size_t{2}}, std::pair{"folder", std::size_t{100}}}) {
    try {
      root.ReadFile(name, limit);
      ADD_FAILURE() << name << " was read";
    } catch (const TGXError& error) {
      EXPECT_EQ(std::string(error.what()),
                "\"" + PathText(At(name)) + "\" is no file of at most " + std::to_string(limit) + " bytes");
    }
  }
  EXPECT_THROW(root.ReadFile("missing", 100), TGXError);
}

TEST_F(PlatformTest, LinksAreNeverFollowed) {
  // "outside" is what the links point to and must come through unharmed. Its file with a temporary
  // name is bait for RemovePartialFiles, the others for RemoveTree.
  fs::create_directories(At("outside/inner"));
  WriteText(At("outside/keep.txt"), "keep");
  WriteText(At("outside/.left.vmpartial"), "not ours");
  fs::create_directories(At("tree/sub"));
  WriteText(At("tree/sub/file"), "x");
  // "gone" is never created, so the third link points nowhere. The first link lies inside the tree
  // that is removed later, the second directly in the root.
  if (!MakeFolderLink(At("outside"), At("tree/link")) || !MakeFolderLink(At("outside"), At("link")) ||
      !MakeFolderLink(At("gone"), At("dangling"))) {
    GTEST_SKIP() << "this system or account cannot make a link to a folder here";
  }
  const TGXFolder root(fRoot);
  EXPECT_EQ(root.Kind("link"), TGXEntryKind::ekLink);
  EXPECT_EQ(root.Kind("dangling"), TGXEntryKind::ekLink);
  // Working and dangling links get the same words as a plain file in ChildOpensRealFoldersOnly,
  // whether or not Child may create.
  const std::string refusal = "\" is a symbolic link or no folder; the launcher does not follow it";
  for (const bool create : {false, true}) {
    for (const char* name : {"link", "dangling"}) {
      try {
        root.Child(name, create);
        ADD_FAILURE() << name << " was followed";
      } catch (const TGXError& error) {
        EXPECT_EQ(std::string(error.what()), "\"" + PathText(At(name)) + refusal);
      }
    }
  }
  EXPECT_THROW(root.ReadFile("link", 100), TGXError);
  // A new file never comes into being where a link points.
  EXPECT_THROW((TGXNewFile{root, "dangling"}), TGXError);
  // If the new file had been made through the dangling link, it would have appeared under this
  // name.
  EXPECT_EQ(root.Kind("gone"), TGXEntryKind::ekMissing);

  // The walk meets "tree/link" on its way. Had it gone in, the file in "outside" would match the
  // pattern and be deleted.
  RemovePartialFiles(At("tree"));
  EXPECT_EQ(ReadText(At("outside/.left.vmpartial")), "not ours");

  // Removing the tree removes the link in it as an entry of its own. Remove does the same for the
  // two links in the root, even the one without a target.
  root.RemoveTree("tree");
  EXPECT_TRUE(root.Remove("link"));
  EXPECT_TRUE(root.Remove("dangling"));
  EXPECT_EQ(Names(), std::vector<std::string>{"outside"});
  // The full list proves that no removal above reached through a link, not even to the empty
  // folder "inner".
  EXPECT_EQ(Names("outside"), (std::vector<std::string>{".left.vmpartial", "inner", "keep.txt"}));
}

TEST_F(PlatformTest, RemovePartialFilesTakesOnlyHiddenTemporaryNames) {
  struct TCase {
    const char* Name;
    bool Removed;
  };
  // A name is taken when it starts with a dot, ends in ".vmpartial" and has at least one character
  // between the two. ".vmpartial" is only the ending and "..vmpartial" has nothing in between, so
  // both stay. The "deep/er" case shows that subfolders are searched as well.
  const TCase cases[] = {
      {".vm.abc123.vmpartial", true},
      {"deep/er/.journal.vmpartial", true},
      {".Launcher_old.exe.abc123.vmpartial", true},
      {"visible.vmpartial", false},
      {".vmpartial", false},
      {"..vmpartial", false},
      {".vm.abc123.vmpartial.txt", false},
      {"deep/game.dat", false},
  };
  for (const TCase& c : cases) {
    fs::create_directories(At(c.Name).parent_path());
    WriteText(At(c.Name), "x");
  }
  // A folder of such a name is no leftover file.
  fs::create_directory(At(".folder.vmpartial"));
  RemovePartialFiles(fRoot);
  for (const TCase& c : cases) EXPECT_EQ(fs::exists(At(c.Name)), !c.Removed) << c.Name;
  EXPECT_TRUE(fs::is_directory(At(".folder.vmpartial")));
}

// --- Replacing the running program ----------------------------------------------------------------------

TEST_F(PlatformTest, ReplacingTheProgramIsSafeToCarryOutAgain) {
  // Target and Previous are what lies under the two names before the call, nullopt for nothing.
  // PreviousAfter is what the second name must hold afterwards. The target must hold "new" in
  // every case.
  struct TCase {
    const char* Situation;
    std::optional<std::string> Target;
    std::optional<std::string> Previous;
    std::optional<std::string> PreviousAfter;
  };
  const TCase cases[] = {
      {"first run", "old", std::nullopt, "old"},
      {"an older second name is replaced", "old", "older", "old"},
      // Killed after the running program got its second name: that name keeps the old program.
      {"replay, target already renamed", std::nullopt, "old", "old"},
      {"replay, nothing old left", std::nullopt, std::nullopt, std::nullopt},
  };
  fs::create_directory(At("staging"));
  const TGXFolder staging(At("staging"));
  for (const TCase& c : cases) {
    const fs::path target = At("Launcher.exe");
    const fs::path previous = At("Launcher_old.exe");
    // Each case starts clean: both names are freed, and the new program is written again because
    // the previous round moved it out of "staging".
    fs::remove(target);
    fs::remove(previous);
    if (c.Target) WriteText(target, *c.Target);
    if (c.Previous) WriteText(previous, *c.Previous);
    WriteText(At("staging/Launcher.new"), "new");

    ReplaceRunningProgram(staging, "Launcher.new", target, previous);
    EXPECT_EQ(ReadText(target), "new") << c.Situation;
    // Existence is asked first because ReadText gives "" for a missing file too, which would not
    // equal nullopt.
    EXPECT_EQ(fs::exists(previous) ? std::optional(ReadText(previous)) : std::nullopt, c.PreviousAfter)
        << c.Situation;
    EXPECT_EQ(Names("staging"), std::vector<std::string>{}) << c.Situation;
  }
}

TEST_F(PlatformTest, ReplacesAProgramThatIsRunningUnderBothNames) {
  // Two copies of this test program run as the current and as the previous launcher, as when the player
  // started the old one again before the last update's leftover was removed.
  const fs::path target = At("Launcher.exe");
  const fs::path previous = At("Launcher_old.exe");
  // Copies are used so that the test program itself is never the file being replaced.
  fs::copy_file(ProgramFile(), target);
  fs::copy_file(ProgramFile(), previous);
  // Both copies have this size, so the later check on the second name shows that a complete
  // program is still there and not the three bytes of "new".
  const std::uintmax_t size = fs::file_size(target);
  std::vector<TGXProcessHandle> running;
  for (const fs::path& program : {target, previous}) {
    // The child makes this file as its first act. Waiting for it ensures the program really runs
    // when it is replaced; a nonzero handle alone does not say so.
    const fs::path started = At(PathText(program.filename()) + ".started");
    std::string error;
    running.push_back(
        StartProcess({PathText(program), kChildFlag, "sleep", PathText(started), "3000"}, false, error));
    ASSERT_NE(running.back(), 0) << error;
    // At most 500 waits of 20 ms, ten seconds in all, after which the ASSERT below gives up.
    for (int wait = 0; wait < 500 && !fs::exists(started); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(fs::exists(started)) << PathText(program) << " did not start";
  }
  fs::create_directory(At("staging"));
  WriteText(At("staging/Launcher.new"), "new");

  ReplaceRunningProgram(TGXFolder(At("staging")), "Launcher.new", target, previous);
  EXPECT_EQ(ReadText(target), "new");
  EXPECT_EQ(fs::file_size(previous), size);

  // Exit code 0 shows that both programs ran to their end although their files were replaced under
  // them. The wait must come before the removal below, as Windows does not delete the file of a
  // running program.
  for (const TGXProcessHandle process : running) EXPECT_EQ(WaitForProcess(process), 0);
  // Whatever the old program had to be renamed to goes once it has ended.
  RemovePartialFiles(fRoot);
  EXPECT_EQ(Names(), (std::vector<std::string>{"Launcher.exe", "Launcher.exe.started", "Launcher_old.exe",
                                               "Launcher_old.exe.started", "staging"}));
}

// --- Processes --------------------------------------------------------------------------------------------

TEST_F(PlatformTest, ArgumentsReachTheChildUnchanged) {
  // Windows hands a program one command line, which the program splits itself, so blanks, quotes
  // and backslashes before a quote need care. "with space\\" must be quoted with its last
  // backslash doubled, or that backslash would escape the closing quote. The empty argument
  // vanishes unless quoted. "%PATH%", "a&b|c<d>e^f (x)" and "*.?" would change if a shell came
  // between.
  std::vector<std::string> arguments = {
      "plain",
      "two words",
      "",
      " ",
      "tab\there",
      "quote\"inside",
      "\"",
      "\"\"",
      "back\\slash",
      "trailing\\",
      "trailing two\\\\",
      "with space\\",
      "\\\"",
      "a\\\\\"b",
      "\\\\server\\share\\",
      "%PATH%",
      "a&b|c<d>e^f (x)",
      "new\nline",
      "-x=\"y z\"",
      "'single'",
      "*.?",
  };
  // A C runtime hands main its arguments in the ANSI code page on Windows, so there only ASCII can come back
  // unchanged; what the launcher passes (paths to 7-Zip) goes in UTF-16 all the way.
  if (!kWindows) arguments.push_back("café 中文");
  const fs::path output = At("arguments");
  // The child takes the file and the exit code first, so the arguments under test start at its
  // index 3.
  std::vector<std::string> command = {"echo", PathText(output), "0"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  ASSERT_EQ(RunChild(command), 0);

  // The child writes each argument as its length, a colon and its bytes.
  const std::string text = ReadText(output);
  std::vector<std::string> received;
  // "two words" arrives as "9:two words" and the empty argument as "0:". The length says where an
  // argument ends, so colons, quotes and newlines inside it need no escaping.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t colon = text.find(':', at);
    // Stops the test on damaged output: npos + 1 would wrap to 0 and send the loop back into text
    // it has already read.
    ASSERT_NE(colon, std::string::npos);
    const std::size_t length = std::stoul(text.substr(at, colon - at));
    received.push_back(text.substr(colon + 1, length));
    at = colon + 1 + length;
  }
  EXPECT_EQ(received, arguments);
}

TEST_F(PlatformTest, WaitingTellsTheChildsExitCode) {
  // Exit codes have eight bits on Unix systems. 200 lies above 127 and so shows that the code is
  // not read as a signed byte.
  for (const int code : {0, 7, 200}) {
    EXPECT_EQ(RunChild({"echo", PathText(At("out")), std::to_string(code)}), code);
    EXPECT_EQ(RunChild({"echo", PathText(At("out")), std::to_string(code)}, ProgramFile(), true), code)
        << "below normal priority";
  }
}

TEST_F(PlatformTest, ProgramsThatCannotBeStartedAreReported) {
  // A bare name that has to be searched for, a path that does not exist, and an empty program
  // name. Each must give 0 and a reason, never a handle to wait for.
  for (const std::string& program :
       {std::string("vm-no-such-program-" + RandomHex()), PathText(At("missing/program")), std::string()}) {
    std::string error;
    EXPECT_EQ(StartProcess({program, "x"}, false, error), 0) << program;
    EXPECT_FALSE(error.empty()) << program;
  }
  std::string error;
  // Here there is no program name at all, so the call must not reach for the first element.
  EXPECT_EQ(StartProcess({}, false, error), 0);
  EXPECT_FALSE(StartDetached(At("missing-game"), fRoot));
}

TEST_F(PlatformTest, ProgramsAreFoundInAbsolutePathFoldersOnly) {
  const std::string program = kWindows ? "vmtool.exe" : "vmtool";
  // "first" holds a folder of the program's name, "second" the program; the working folder holds one too.
  fs::create_directories(At("first/" + program));
  fs::create_directories(At("second"));
  fs::create_directories(At("work"));
  fs::create_directories(At("third"));
  for (const char* folder : {"second", "work", "third"}) {
    // Each file holds the name of its folder, so reading the file that was found tells which
    // folder it came from.
    WriteText(At(std::string(folder) + "/" + program), folder);
    if (std::string_view(folder) != "third")
      fs::permissions(At(std::string(folder) + "/" + program), fs::perms::owner_all);
  }
  const std::string separator = kWindows ? ";" : ":";
  const std::string first = PathText(At("first"));
  const std::string second = PathText(At("second"));
  // Path is the whole value of PATH. FoundIn is the folder whose program must be found, or nullopt
  // for none.
  struct TCase {
    std::string Path;
    std::optional<std::string> FoundIn;
  };
  // "first" has only a folder of the program's name, so the search moves on to "second". In the
  // next case "." is the folder "work", which holds a program that could be run, but a relative
  // entry is passed over. With relative entries alone, or an empty PATH, nothing is found.
  std::vector<TCase> cases = {
      {first + separator + second, "second"},
      {"." + separator + "work" + separator + second, "second"},
      {"." + separator + "work", std::nullopt},
      {"", std::nullopt},
  };
  if (kWindows) {
    // Quotes around an entry are allowed.
    cases.push_back({"\"" + second + "\"", "second"});
  } else {
    // A file that may not be run is passed over.
    cases.push_back({PathText(At("third")) + separator + second, "second"});
  }
  // The working folder belongs to the whole process, so it is put back at the end for later tests.
  // Windows would also refuse to remove the test's folder while it is in use as the working
  // folder.
  const fs::path workingFolder = fs::current_path();
  fs::current_path(At("work"));
  {
    test::TScopedVariable path("PATH", std::nullopt);
    for (const TCase& c : cases) {
      path.Set(c.Path);
      // On Windows the name must be found with and without its ending.
      for (const std::string& name :
           kWindows ? std::vector<std::string>{"vmtool", "vmtool.exe"} : std::vector<std::string>{"vmtool"}) {
        const std::optional<std::string> found = FindProgramOnPath(name);
        EXPECT_EQ(found ? std::optional(ReadText(PathFromText(*found))) : std::nullopt, c.FoundIn)
            << name << " on " << c.Path;
      }
    }
  }
  fs::current_path(workingFolder);
}

// --- The lock and what the system tells about itself -------------------------------------------------------

TEST_F(PlatformTest, NamedLockIsHeldByOneProcessAtATime) {
  // Where locks are files, they go into the test's folder, which the child inherits.
  const test::TScopedVariable runtime("XDG_RUNTIME_DIR", PathText(fRoot));
  // A name of its own for each run, so that another run on the same machine cannot hold it
  // already.
  const std::string name = "vm-platform-test-" + RandomHex();
  {
    const TGXNamedLock first(name);
    EXPECT_TRUE(first.Held());
    {
      // The lock belongs to the object, not to the process: a second one in the same process is
      // refused as well. When it goes, it must not release the first, which the child's answer
      // afterwards confirms.
      const TGXNamedLock second(name);
      EXPECT_FALSE(second.Held());
    }
    // The child exits with 1 when it holds the lock.
    EXPECT_EQ(RunChild({"lock", name}), 0);
  }
  // The first lock ended with its block, so now the child gets it. The child has exited when
  // RunChild returns, and this process can take the name again.
  EXPECT_EQ(RunChild({"lock", name}), 1);
  const TGXNamedLock again(name);
  EXPECT_TRUE(again.Held());
}

TEST_F(PlatformTest, SystemTellsAboutItselfAndItsFileSystem) {
  const fs::path program = ProgramFile();
  EXPECT_TRUE(program.is_absolute()) << PathText(program);
  EXPECT_TRUE(fs::is_regular_file(program)) << PathText(program);
  EXPECT_EQ(ProgramFolder(), program.parent_path());

  const std::optional<std::uint64_t> free = FreeDiskSpace(fRoot);
  ASSERT_TRUE(free.has_value());
  EXPECT_GT(*free, 0u);

  // A path as long as the limit allows can be written with plain calls.
  const TGXNameLimits limits = NameLimits(fRoot);
  // The sizes below are subtracted as unsigned numbers, so a limit below the root's length would
  // wrap to a huge value. The 40 leave room for a separator and a last name.
  ASSERT_GT(limits.Path, fRoot.native().size() + 40);
  // Each round adds a separator and 100 characters until at most 120 are left, and the last name
  // fills those minus its separator. With a limit of 259 and a root of 50, 209 are left, then 108,
  // so the last name gets 107: 50 + 101 + 1 + 107 = 259. No single name is longer than 119.
  fs::path path = fRoot;
  while (limits.Path - path.native().size() > 120) path /= std::string(100, 'd');
  path /= std::string(limits.Path - path.native().size() - 1, 'f');
  ASSERT_EQ(path.native().size(), limits.Path);
  fs::create_directories(path.parent_path());
  WriteWholeFile(path, Bytes("deep"));
  EXPECT_EQ(TGXFile::OpenForReading(path).Size(), 4);
  // Linux takes at most 15 characters for a thread's name, so this longer one has to be coped
  // with. Only that the call returns is checked.
  SetCurrentThreadName("Platform test thread with a long name");
}

TEST(PlatformNames, OnlyPlainNamesReachAFileOfThatName) {
  // PlainOnWindows is the answer expected on Windows. On other systems each of these names counts
  // as plain.
  struct TCase {
    const char* Name;
    bool PlainOnWindows;
  };
  // Windows reserves device names in any case and with any ending, so "con" and "aux.txt" are
  // refused while "com10" and "console.log" are ordinary. "\xC2\xB9" is a superscript one in
  // UTF-8, which counts as a digit after COM. Windows drops a dot or blank at the end, and a colon
  // leads to a stream of the file "a".
  const TCase cases[] = {
      {"data.pak", true},   {"Launcher.exe", true}, {"CONTENT", true},      {"com10", true},
      {"lpt0.txt", true},   {"console.log", true},  {"caf\xC3\xA9", true},  {"CON", false},
      {"con", false},       {"aux.txt", false},     {"NUL .tar.gz", false}, {"Com1", false},
      {"LPT9.log", false},  {"COM\xC2\xB9", false}, {"name.", false},       {"name ", false},
      {"a:stream", false},  {"what?", false},       {"star*", false},       {"pipe|", false},
      {"tab\tname", false},
  };
  for (const TCase& c : cases) EXPECT_EQ(IsPlainFileName(c.Name), !kWindows || c.PlainOnWindows) << c.Name;
}

TEST_F(PlatformTest, LibrariesThatCannotBeLoadedAreExplained) {
  WriteText(At("fake.dll"), "not a library");
  // One file exists but is no library, the other does not exist. Both must give a null handle and
  // a reason.
  for (const char* name : {"fake.dll", "missing.dll"}) {
    std::string reason;
    EXPECT_EQ(LoadLibraryFile(At(name), reason), nullptr) << name;
    EXPECT_FALSE(reason.empty()) << name;
  }
#ifdef _WIN32
  const char* system = std::getenv("SystemRoot");
  ASSERT_NE(system, nullptr);
  std::string reason;
  // A library found on every Windows system, so loading it must work. A name it does not export
  // gives null and no error.
  const TGXLibraryHandle kernel = LoadLibraryFile(PathFromText(system) / "System32" / "kernel32.dll", reason);
  ASSERT_NE(kernel, nullptr) << reason;
  EXPECT_NE(LibrarySymbol(kernel, "GetCurrentProcessId"), nullptr);
  EXPECT_EQ(LibrarySymbol(kernel, "NoSuchExport"), nullptr);
  FreeLibraryFile(kernel);
#endif
}

// --- The child process
// ---------------------------------------------------------------------------------------

// "echo <file> <code> <arguments...>" writes the arguments to the file and exits with the code;
// "lock <name>" exits with 1 when it gets the lock and 0 when another process holds it;
// "sleep <file> <milliseconds>" makes the file once it runs, then waits.
int ChildMain(const std::vector<std::string>& aArguments) {
  // Missing arguments make at() throw, and main turns that into exit code 98 instead of a crash.
  const std::string& mode = aArguments.at(0);
  if (mode == "echo") {
    std::ofstream out(PathFromText(aArguments.at(1)), std::ios::binary);
    // The length before each argument is what ArgumentsReachTheChildUnchanged parses. Index 0 is
    // the mode, 1 the file and 2 the exit code. The stream is closed on return, before the process
    // ends.
    for (std::size_t i = 3; i < aArguments.size(); ++i) out << aArguments[i].size() << ':' << aArguments[i];
    return std::stoi(aArguments.at(2));
  }
  // The lock lives only until the answer is worked out. The child asks whether it could get the
  // name and does not keep it.
  if (mode == "lock") return TGXNamedLock(aArguments.at(1)).Held() ? 1 : 0;
  if (mode == "sleep") {
    // The temporary stream is closed at the end of this statement, so the file exists before the
    // sleep begins and the waiting test sees it early.
    std::ofstream(PathFromText(aArguments.at(1))) << "started";
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(aArguments.at(2))));
    return 0;
  }
  // An unknown mode. Like 98 in main, this is a code that no test expects, so a wrong call cannot
  // pass for a result.
  return 99;
}

}  // namespace
}  // namespace gx::platform

// The tests' own main, so that the program can also play the child that the process tests start. Linked
// before the static gtest_main library, it takes that one's place.
int main(int argc, char** argv) {
  // Decided before GoogleTest starts, which takes the flags it knows out of the arguments and
  // would run the tests again inside the child. Three arguments are needed at least: program, flag
  // and mode. The first two are dropped, so the mode is at index 0 in ChildMain.
  if (argc >= 3 && std::string_view(argv[1]) == gx::platform::kChildFlag) {
    try {
      return gx::platform::ChildMain(std::vector<std::string>(argv + 2, argv + argc));
    } catch (const std::exception&) {
      return 98;
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

#include "GX_BuildArchive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <lzma.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "GX_Error.h"
#include "GX_Utils.h"
#include "TestProcess.h"
#include "TestSupport.h"
#include "TestZip.h"
#include "platform/GX_Platform.h"

namespace gx {
namespace {

namespace fs = std::filesystem;
using test::ErrorOf;

// What a whole pass over a build delivered, by path.
struct TSeen {
  bool Folder = false;
  bool Executable = false;
  std::int64_t Size = 0;
  std::string Data;
  bool operator==(const TSeen&) const = default;
};
using TBuild = std::map<std::string, TSeen>;

// Reads every entry as the installer does: each file to the 0 that ends it, in pieces of aPiece bytes.
TBuild ReadAll(TGXBuildArchive& aArchive, std::size_t aPiece = 65536,
               std::vector<std::string>* aOrder = nullptr) {
  TBuild build;
  TGXBuildEntry entry;
  std::vector<char> buffer(aPiece);
  while (aArchive.Next(entry)) {
    TSeen seen{entry.Folder, entry.Executable, entry.Size, {}};
    for (;;) {
      const std::size_t got = aArchive.Read(buffer.data(), buffer.size());
      if (got == 0) break;
      seen.Data.append(buffer.data(), got);
    }
    if (aOrder != nullptr) aOrder->push_back(entry.Path);
    build.emplace(entry.Path, std::move(seen));
  }
  return build;
}

TSeen File(std::string aData, bool aExecutable = false) {
  const auto size = static_cast<std::int64_t>(aData.size());
  return TSeen{false, aExecutable, size, std::move(aData)};
}

const TSeen kFolder{true, false, 0, {}};

// Packs the items of aFolder with the real 7-Zip program.
void SevenZip(const fs::path& aFolder, const fs::path& aArchive, std::vector<std::string> aSwitches,
              const std::vector<std::string>& aItems) {
  std::vector<std::string> arguments{FindSevenZip(), "a", "-bso0", "-bsp0"};
  arguments.insert(arguments.end(), aSwitches.begin(), aSwitches.end());
  arguments.push_back(platform::PathText(aArchive));
  arguments.insert(arguments.end(), aItems.begin(), aItems.end());
  const test::TProcessResult result =
      test::RunProcess(arguments, test::TProcessOptions{aFolder, {}}, std::chrono::seconds(120));
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
}

// One entry for libarchive's own writer, which writes what 7-Zip would refuse to make.
struct TWritten {
  std::string Path;
  unsigned Type = AE_IFREG;
  std::string Data;
  std::string Link;  // a symbolic link's target
  bool Hardlink = false;
};

struct TWriterFree {
  void operator()(archive* aArchive) const { archive_write_free(aArchive); }
};

// Writes aEntries as a "7zip" or "zip" archive into memory; zip entries are stored, so their bytes can be
// forged afterwards.
TGXBytes WriteArchive(const std::string& aFormat, const std::vector<TWritten>& aEntries) {
  const std::unique_ptr<archive, TWriterFree> writer(archive_write_new());
  TGXBytes bytes;
  EXPECT_EQ(archive_write_set_format_by_name(writer.get(), aFormat.c_str()), ARCHIVE_OK);
  if (aFormat == "zip") {
    EXPECT_EQ(archive_write_set_options(writer.get(), "zip:compression=store"), ARCHIVE_OK);
  }
  // Every byte as it is written, without libarchive's padding of the last block.
  archive_write_set_bytes_in_last_block(writer.get(), 1);
  const auto append = [](archive*, void* aBytes, const void* aData, std::size_t aSize) -> la_ssize_t {
    auto* target = static_cast<TGXBytes*>(aBytes);
    target->insert(target->end(), static_cast<const std::uint8_t*>(aData),
                   static_cast<const std::uint8_t*>(aData) + aSize);
    return static_cast<la_ssize_t>(aSize);
  };
  EXPECT_EQ(archive_write_open(writer.get(), &bytes, nullptr, append, nullptr), ARCHIVE_OK);
  for (const TWritten& item : aEntries) {
    const std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                              archive_entry_free);
    archive_entry_set_pathname(entry.get(), item.Path.c_str());
    archive_entry_set_filetype(entry.get(), item.Type);
    archive_entry_set_perm(entry.get(), item.Type == AE_IFDIR ? 0755 : 0644);
    archive_entry_set_size(entry.get(), item.Hardlink ? 0 : static_cast<la_int64_t>(item.Data.size()));
    if (!item.Link.empty()) archive_entry_set_symlink(entry.get(), item.Link.c_str());
    if (item.Hardlink) archive_entry_set_hardlink(entry.get(), item.Data.c_str());
    EXPECT_EQ(archive_write_header(writer.get(), entry.get()), ARCHIVE_OK)
        << item.Path << ": " << archive_error_string(writer.get());
    if (!item.Hardlink && !item.Data.empty()) {
      EXPECT_EQ(archive_write_data(writer.get(), item.Data.data(), item.Data.size()),
                static_cast<la_ssize_t>(item.Data.size()));
    }
  }
  EXPECT_EQ(archive_write_close(writer.get()), ARCHIVE_OK);
  return bytes;
}

// The message of the first failure of a whole pass over the build, or "no error".
std::string FailureOfPass(std::span<const std::uint8_t> aBytes, const std::string& aName) {
  return ErrorOf([&] {
    TGXBuildArchive archive(aBytes, aName);
    ReadAll(archive);
  });
}

class BuildArchiveTest : public ::testing::Test {
 protected:
  test::TScratchFolder fFolder;
};

TEST_F(BuildArchiveTest, Reads7ZipsBuildsWithNestedFoldersAndExecutableBits) {
  if (test::SevenZipMissing()) GTEST_SKIP() << test::kNoSevenZip;
  const std::string big = test::Pattern(300000);
  test::MakeTree(fFolder / "src" / "Game", {{"bin/run.sh", "#!/bin/sh\n", fs::perms(0755)},
                                            {"data/sub/\xC3\x84rger.txt", "umlaut"},
                                            {"data/big.pak", big},
                                            {"empty/"},
                                            {"readme.txt", ""}});
  const TBuild files{{"bin", kFolder},
                     {"bin/run.sh", File("#!/bin/sh\n", true)},
                     {"data", kFolder},
                     {"data/sub", kFolder},
                     {"data/sub/\xC3\x84rger.txt", File("umlaut")},
                     {"data/big.pak", File(big)},
                     {"empty", kFolder},
                     {"readme.txt", File("")}};
  TBuild inFolder{{"Game", kFolder}};
  for (const auto& [path, seen] : files) inFolder.emplace("Game/" + path, seen);

  struct TCase {
    const char* Name;
    std::vector<std::string> Switches;
    fs::path Folder;
    std::vector<std::string> Items;
    const TBuild& Expected;
    std::string ContentFolder;
  };
  const TCase cases[] = {
      {"game.7z", {}, fFolder / "src", {"Game"}, inFolder, "Game/"},
      // The table of contents stored rather than packed, a folder per file, a coder of several streams:
      // the table is walked before libarchive reads it, in each of its shapes.
      {"stored-table.7z", {"-mhc=off"}, fFolder / "src", {"Game"}, inFolder, "Game/"},
      {"per-file.7z", {"-ms=off"}, fFolder / "src", {"Game"}, inFolder, "Game/"},
      {"bcj2.7z", {"-mf=BCJ2"}, fFolder / "src", {"Game"}, inFolder, "Game/"},
      {"lzma2.7z", {"-m0=LZMA2", "-mhc=off"}, fFolder / "src", {"Game"}, inFolder, "Game/"},
      {"game.zip", {"-tzip"}, fFolder / "src", {"Game"}, inFolder, "Game/"},
      {"flat.7z", {}, fFolder / "src" / "Game", {"bin", "data", "empty", "readme.txt"}, files, ""},
      {"flat.zip", {"-tzip"}, fFolder / "src" / "Game", {"bin", "data", "empty", "readme.txt"}, files, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The name says nothing: the content decides what the archive is.
    const fs::path archive = fFolder / (std::string(c.Name) + ".build");
    SevenZip(c.Folder, archive, c.Switches, c.Items);
    std::vector<std::string> paths;
    TGXBuildArchive fromFile(archive, c.Name);
    EXPECT_EQ(ReadAll(fromFile, 4093, &paths), c.Expected);
    // libarchive refuses to be asked again after its end; the reader just stays there.
    TGXBuildEntry after;
    EXPECT_FALSE(fromFile.Next(after));
    EXPECT_EQ(BuildContentFolder(paths), c.ContentFolder);
    const TGXBytes bytes = ReadFileBytes(archive);
    TGXBuildArchive fromMemory(bytes, c.Name);
    EXPECT_EQ(ReadAll(fromMemory), c.Expected);
  }
#ifndef _WIN32
  // The names above arrived as UTF-8 in this process's "C" locale, and the locale was left as it was.
  EXPECT_EQ(uselocale(locale_t{}), LC_GLOBAL_LOCALE);
#endif
}

TEST_F(BuildArchiveTest, ALargeSolidBuildIsReadByteExactInAnyPieces) {
  if (test::SevenZipMissing()) GTEST_SKIP() << test::kNoSevenZip;
  // A program, so that 7-Zip packs it with its filter for executables, beside data in one solid block.
  const std::string program = test::ReadFile(platform::ProgramFile()).substr(0, 512 * 1024);
  const std::string data = test::Pattern(2 * 1024 * 1024 + 17, 99);
  test::MakeTree(fFolder / "src",
                 {{"a/program", program, fs::perms(0755)}, {"b/data.bin", data}, {"c.txt", "c"}});
  const fs::path archive = fFolder / "large.7z";
  SevenZip(fFolder / "src", archive, {"-mx=1", "-ms=on"}, {"a", "b", "c.txt"});
  const TBuild expected{{"a", kFolder},
                        {"a/program", File(program, true)},
                        {"b", kFolder},
                        {"b/data.bin", File(data)},
                        {"c.txt", File("c")}};
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{4093}, std::size_t{1} << 20, std::size_t{64} << 20}) {
    SCOPED_TRACE(piece);
    TGXBuildArchive reader(archive, "large");
    EXPECT_EQ(ReadAll(reader, piece), expected);
  }
}

TEST(BuildContentFolderTest, FollowsThePatchMakersRule) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"Game", "Game/bin", "Game/bin/run", "Game/readme.txt"}, "Game/"},
      // Without folder entries, as a zip may be.
      {{"Game/bin/run", "Game/readme.txt"}, "Game/"},
      {{"Game/"}, "Game/"},
      {{"Game/bin/run", "readme.txt"}, ""},
      {{"Game/a", "Tools/b"}, ""},
      // A name that merely starts like the top folder is another folder.
      {{"Game/a", "Game2/b"}, ""},
      {{"Game/a", "game/b"}, ""},
      // One name alone, with nothing inside it, is a file.
      {{"Game"}, ""},
      {{"readme.txt"}, ""},
      {{}, ""},
  };
  for (const auto& [paths, folder] : cases) {
    EXPECT_EQ(BuildContentFolder(paths), folder) << ::testing::PrintToString(paths);
  }
}

TEST(BuildArchiveWriterTest, LeadingDotSlashAndTheArchivesOwnTopAreDropped) {
  for (const char* format : {"7zip", "zip"}) {
    SCOPED_TRACE(format);
    const TGXBytes bytes = WriteArchive(format, {{"./", AE_IFDIR},
                                                 {"./Game/", AE_IFDIR},
                                                 {"./Game/run", AE_IFREG, "x"},
                                                 {"././Game/sub/a", AE_IFREG, "a"}});
    std::vector<std::string> paths;
    TGXBuildArchive archive(bytes, "dots");
    const TBuild expected{{"Game", kFolder}, {"Game/run", File("x")}, {"Game/sub/a", File("a")}};
    EXPECT_EQ(ReadAll(archive, 65536, &paths), expected);
    EXPECT_EQ(BuildContentFolder(paths), "Game/");
  }
}

// Names outside ASCII come out as UTF-8 whatever the process's locale or code page: 7z stores UTF-16, zip
// marks UTF-8 names with a flag.
TEST(BuildArchiveWriterTest, NamesOutsideAsciiArriveAsUtf8) {
  const std::string umlaut = "Game/\xC3\x84rger.txt";
  const std::string greek = "Game/\xCE\xB1\xCE\xB2.dat";
  for (const char* format : {"7zip", "zip"}) {
    SCOPED_TRACE(format);
    // libarchive's writers convert names by the locale, which is "C" in the tests.
    const platform::TGXUtf8Conversions utf8;
    const std::unique_ptr<archive, TWriterFree> writer(archive_write_new());
    TGXBytes bytes;
    ASSERT_EQ(archive_write_set_format_by_name(writer.get(), format), ARCHIVE_OK);
    if (std::string_view(format) == "zip") {
      ASSERT_EQ(archive_write_set_options(writer.get(), "zip:hdrcharset=UTF-8"), ARCHIVE_OK);
    }
    const auto append = [](archive*, void* aBytes, const void* aData, std::size_t aSize) -> la_ssize_t {
      auto* target = static_cast<TGXBytes*>(aBytes);
      target->insert(target->end(), static_cast<const std::uint8_t*>(aData),
                     static_cast<const std::uint8_t*>(aData) + aSize);
      return static_cast<la_ssize_t>(aSize);
    };
    archive_write_set_bytes_in_last_block(writer.get(), 1);
    ASSERT_EQ(archive_write_open(writer.get(), &bytes, nullptr, append, nullptr), ARCHIVE_OK);
    for (const std::string& name : {umlaut, greek}) {
      const std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                                archive_entry_free);
#ifdef _WIN32
      // libarchive's writers here take names in the code page or wide, not in UTF-8 alone.
      archive_entry_copy_pathname_w(entry.get(), platform::WideText(name).c_str());
#else
      archive_entry_set_pathname_utf8(entry.get(), name.c_str());
#endif
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      archive_entry_set_perm(entry.get(), 0644);
      archive_entry_set_size(entry.get(), 1);
      ASSERT_EQ(archive_write_header(writer.get(), entry.get()), ARCHIVE_OK)
          << archive_error_string(writer.get());
      ASSERT_EQ(archive_write_data(writer.get(), "x", 1), 1);
    }
    ASSERT_EQ(archive_write_close(writer.get()), ARCHIVE_OK);
    TGXBuildArchive reader(bytes, "names");
    EXPECT_EQ(ReadAll(reader), (TBuild{{umlaut, File("x")}, {greek, File("x")}}));
  }
}

TEST(BuildArchiveWriterTest, HostileEntriesAreRefusedWithTheirOwnText) {
  const std::string build = "The build \"hostile\" holds ";
  const std::string onlyFiles = "; a build may hold only files and folders";
  const std::string longPath = std::string(4000, 'a') + "/" + std::string(96, 'b');
  struct TCase {
    const char* What;
    std::vector<const char*> Formats;
    std::vector<TWritten> Entries;
    std::string Message;
  };
  const TCase cases[] = {
      {"symbolic link",
       {"7zip", "zip"},
       {{"a.txt", AE_IFREG, "a"}, {"link", AE_IFLNK, {}, "a.txt"}},
       build + "a symbolic link (\"link\")" + onlyFiles},
      {"link out of the game",
       {"7zip", "zip"},
       {{"bin/lib", AE_IFLNK, {}, "/usr/lib"}},
       build + "a symbolic link (\"bin/lib\")" + onlyFiles},
      {"named pipe", {"7zip"}, {{"pipe", AE_IFIFO}}, build + "a named pipe (\"pipe\")" + onlyFiles},
      {"character device", {"7zip"}, {{"dev/tty", AE_IFCHR}}, build + "a device (\"dev/tty\")" + onlyFiles},
      {"block device", {"7zip"}, {{"sda", AE_IFBLK}}, build + "a device (\"sda\")" + onlyFiles},
      {"socket", {"7zip"}, {{"sock", AE_IFSOCK}}, build + "a socket (\"sock\")" + onlyFiles},
      {"parent",
       {"7zip", "zip"},
       {{"../x", AE_IFREG, "x"}},
       build + "an unsafe path (\"../x\"), which climbs out of its folder with \"..\""},
      {"parent inside",
       {"7zip", "zip"},
       {{"a/../../x", AE_IFREG, "x"}},
       build + "an unsafe path (\"a/../../x\"), which climbs out of its folder with \"..\""},
      {"absolute",
       {"7zip", "zip"},
       {{"/etc/x", AE_IFREG, "x"}},
       build + "an unsafe path (\"/etc/x\"), which starts at the root of the file system"},
      {"absolute behind ./",
       {"7zip", "zip"},
       {{".//etc/x", AE_IFREG, "x"}},
       build + "an unsafe path (\"/etc/x\"), which starts at the root of the file system"},
      {"drive",
       {"7zip", "zip"},
       {{"C:/x", AE_IFREG, "x"}},
       build + "an unsafe path (\"C:/x\"), which starts with a drive"},
      {"escape sequence",
       {"7zip", "zip"},
       {{"a\x1B[31mb", AE_IFREG, "x"}},
       build + "an unsafe path (\"a\\x1b[31mb\"), which holds a control character"},
      {"line break",
       {"7zip", "zip"},
       {{"a\r\nERROR forged", AE_IFREG, "x"}},
       build + "an unsafe path (\"a\\x0d\\x0aERROR forged\"), which holds a control character"},
      // The zip reader takes a backslash for a separator, as Windows tools write them; a 7z keeps it.
      {"backslash",
       {"7zip"},
       {{"a\\b", AE_IFREG, "x"}},
       build + "an unsafe path (\"a\\x5cb\"), which holds a backslash"},
      {"empty part",
       {"7zip", "zip"},
       {{"a//b", AE_IFREG, "x"}},
       build + "an unsafe path (\"a//b\"), which holds an empty or \".\" part"},
      {"dot part",
       {"7zip", "zip"},
       {{"a/./b", AE_IFREG, "x"}},
       build + "an unsafe path (\"a/./b\"), which holds an empty or \".\" part"},
      {"too long",
       {"7zip", "zip"},
       {{longPath + "c", AE_IFREG, "x"}},
       build + "a path longer than 4096 bytes (\"" + std::string(200, 'a') + "\"...)"},
      {"same file twice",
       {"7zip", "zip"},
       {{"a.txt", AE_IFREG, "1"}, {"a.txt", AE_IFREG, "2"}},
       build + "\"a.txt\" twice"},
      // libarchive's 7z writer merges folders of one name, so only a zip can list one twice.
      {"same folder twice",
       {"zip"},
       {{"d", AE_IFDIR}, {"d/x", AE_IFREG, "x"}, {"d", AE_IFDIR}},
       build + "\"d\" twice"},
      {"names differing in case",
       {"7zip", "zip"},
       {{"Readme.txt", AE_IFREG, "1"}, {"README.TXT", AE_IFREG, "2"}},
       build + "both \"Readme.txt\" and \"README.TXT\", which differ only in letter case"},
      // Without folder entries the folders are seen through the paths inside them.
      {"implicit folders differing in case",
       {"7zip", "zip"},
       {{"Data/a", AE_IFREG, "1"}, {"data/b", AE_IFREG, "2"}},
       build + "both \"Data\" and \"data\", which differ only in letter case"},
      {"folder entry after its files in another case",
       {"7zip", "zip"},
       {{"Data/a", AE_IFREG, "1"}, {"DATA", AE_IFDIR}},
       build + "both \"Data\" and \"DATA\", which differ only in letter case"},
      {"file, then a folder of its name",
       {"7zip", "zip"},
       {{"x", AE_IFREG, "1"}, {"x/y", AE_IFREG, "2"}},
       build + "\"x\" both as a file and as a folder"},
      {"folder, then a file of its name in another case",
       {"7zip", "zip"},
       {{"x/y", AE_IFREG, "1"}, {"X", AE_IFREG, "2"}},
       build + "both \"x\" and \"X\", which differ only in letter case"},
      {"implicit folder, then a file of its name",
       {"7zip", "zip"},
       {{"x/y/z", AE_IFREG, "1"}, {"x/y", AE_IFREG, "2"}},
       build + "\"x/y\" both as a file and as a folder"},
      {"folder entry, then a file of its name",
       {"7zip", "zip"},
       {{"x", AE_IFDIR}, {"x", AE_IFREG, "2"}},
       build + "\"x\" both as a file and as a folder"},
  };
  for (const TCase& c : cases) {
    for (const char* format : c.Formats) {
      SCOPED_TRACE(std::string(c.What) + " in " + format);
      const TGXBytes bytes = WriteArchive(format, c.Entries);
      TGXBuildArchive archive(bytes, "hostile");
      const std::string message = ErrorOf([&] { ReadAll(archive); });
      EXPECT_EQ(message, c.Message);
      // Nothing goes on after a refusal.
      TGXBuildEntry entry;
      EXPECT_EQ(ErrorOf([&] { archive.Next(entry); }), c.Message);
    }
  }
}

TEST(BuildArchiveWriterTest, AHardLinkCannotTravelInEitherFormat) {
  // Neither format has a hard link: libarchive's writers store one as an empty file of its own, which can
  // reach nothing else, and the reader sees exactly that.
  for (const char* format : {"7zip", "zip"}) {
    SCOPED_TRACE(format);
    const TGXBytes bytes =
        WriteArchive(format, {{"a.txt", AE_IFREG, "secret"}, {"hard", AE_IFREG, "a.txt", {}, true}});
    TGXBuildArchive archive(bytes, "links");
    EXPECT_EQ(ReadAll(archive), (TBuild{{"a.txt", File("secret")}, {"hard", File("")}}));
  }
}

TEST(BuildArchiveWriterTest, DataIsHeldToTheSizeItsHeaderGives) {
  const std::string content = "0123456789abcdef";
  const std::string entry = "The entry \"data/a.bin\" of the build \"forged\" ";
  struct TCase {
    const char* What;
    std::uint32_t Declared;
    std::string Message;
  };
  // Short data is found by libarchive's zip reader itself, which compares the sizes at the entry's end.
  const std::string cutShort = entry +
                               "cannot be unpacked: it is damaged, cut short or packed in a way the launcher "
                               "cannot unpack\r\n" +
                               "ZIP uncompressed data is wrong size (read 16, expected ";
  const TCase cases[] = {
      {"longer", 10, entry + "is larger than its header says"},
      {"empty by its header", 0, entry + "is larger than its header says"},
      {"shorter", 20, cutShort + "20)"},
      // Nothing is set aside for the size a header declares: the data is read as it comes.
      {"huge", 0xFFFFFFF0u, cutShort + "4294967280)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TGXBytes zip = WriteArchive("zip", {{"data/a.bin", AE_IFREG, content}, {"data/b.bin", AE_IFREG, "b"}});
    test::ForgeDeclaredSize(zip, "data/a.bin", c.Declared);
    // Read to the end, or only as far as the header says and then on to the next entry: either way the
    // data past the declared size is found before the installer could take the next file.
    for (const bool readToEnd : {true, false}) {
      TGXBuildArchive archive(zip, "forged");
      TGXBuildEntry next;
      ASSERT_TRUE(archive.Next(next));
      EXPECT_EQ(next.Size, c.Declared);
      std::string delivered;
      const std::string message = ErrorOf([&] {
        std::vector<char> buffer(4096);
        while (readToEnd || static_cast<std::int64_t>(delivered.size()) < next.Size) {
          const std::size_t got = archive.Read(buffer.data(), buffer.size());
          if (got == 0) break;
          delivered.append(buffer.data(), got);
        }
        archive.Next(next);
      });
      EXPECT_EQ(message, c.Message);
      EXPECT_LE(delivered.size(), c.Declared);
    }
  }
}

TEST_F(BuildArchiveTest, EncryptedBuildsAreRefused) {
  if (test::SevenZipMissing()) GTEST_SKIP() << test::kNoSevenZip;
  test::MakeTree(fFolder / "src", {{"Game/run", "secret"}});
  struct TCase {
    const char* Name;
    std::vector<std::string> Switches;
    std::string Message;
  };
  const std::string holds = "holds an encrypted entry (\"Game/run\"), which the launcher cannot unpack";
  const TCase cases[] = {
      {"data.7z", {"-psecret"}, "The build \"data.7z\" " + holds},
      {"zipcrypto.zip", {"-tzip", "-psecret"}, "The build \"zipcrypto.zip\" " + holds},
      {"aes.zip", {"-tzip", "-psecret", "-mem=AES256"}, "The build \"aes.zip\" " + holds},
      {"names.7z",
       {"-psecret", "-mhe=on"},
       "The build \"names.7z\" cannot be read: it is encrypted\r\n"
       "The archive header is encrypted, but currently not supported"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    SevenZip(fFolder / "src", fFolder / c.Name, c.Switches, {"Game/run"});
    EXPECT_EQ(ErrorOf([&] {
                TGXBuildArchive archive(fFolder / c.Name, c.Name);
                ReadAll(archive);
              }),
              c.Message);
  }
}

TEST_F(BuildArchiveTest, WhatIsNoBuildIsRefusedWhenOpened) {
  const TGXBytes zip = WriteArchive("zip", {{"Game/run", AE_IFREG, "run"}});
  // The local headers of a zip are whole, but without the central directory nothing vouches for sizes.
  const auto centralDirectory = std::search(zip.begin(), zip.end(), "PK\1\2", "PK\1\2" + 4);
  const TGXBytes withoutDirectory(zip.begin(), centralDirectory);
  const TGXBytes tar = WriteArchive("ustar", {{"Game/run", AE_IFREG, "run"}});
  const TGXBytes text = test::ToBytes("not an archive at all");
  const std::string notBuild =
      "cannot be read: it is not a 7z or zip archive, or it is damaged\r\n"
      "Unrecognized archive format";
  const std::pair<std::span<const std::uint8_t>, std::string> cases[] = {
      {{}, "The build \"b\" cannot be read: it is empty"},
      {text, "The build \"b\" " + notBuild},
      {tar, "The build \"b\" " + notBuild},
      {withoutDirectory, "The build \"b\" " + notBuild},
  };
  for (const auto& [bytes, message] : cases) {
    EXPECT_EQ(FailureOfPass(bytes, "b"), message);
  }
  EXPECT_EQ(ErrorOf([&] { TGXBuildArchive(fFolder / "missing.7z", "missing.7z"); }),
            "The build \"missing.7z\" cannot be read: the file does not exist\r\n"
            "Cannot open file \"" +
                platform::PathText(fFolder / "missing.7z") + "\". " + test::MissingFileReason());
  test::WriteFile(fFolder / "empty.7z", "");
  EXPECT_EQ(ErrorOf([&] { TGXBuildArchive(fFolder / "empty.7z", "empty.7z"); }),
            "The build \"empty.7z\" cannot be read: it is empty");
  // A name that would break the log line is escaped too.
  EXPECT_EQ(FailureOfPass({}, "evil\nERROR"), "The build \"evil\\x0aERROR\" cannot be read: it is empty");
}

// A 7z around a table of contents made by hand: the start header with its checksums, the packed streams,
// then the table.
std::uint32_t Crc32(std::span<const std::uint8_t> aBytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (const std::uint8_t byte : aBytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void PutLittleEndian(TGXBytes& aBytes, std::uint64_t aValue, int aSize) {
  for (int i = 0; i < aSize; ++i) aBytes.push_back(static_cast<std::uint8_t>(aValue >> (8 * i)));
}

TGXBytes SevenZip(const TGXBytes& aTable, const TGXBytes& aPacked = {}) {
  TGXBytes start;
  PutLittleEndian(start, aPacked.size(), 8);
  PutLittleEndian(start, aTable.size(), 8);
  PutLittleEndian(start, Crc32(aTable), 4);
  TGXBytes archive{'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0x00, 0x04};
  PutLittleEndian(archive, Crc32(start), 4);
  archive.insert(archive.end(), start.begin(), start.end());
  archive.insert(archive.end(), aPacked.begin(), aPacked.end());
  archive.insert(archive.end(), aTable.begin(), aTable.end());
  return archive;
}

// A number of the 7z format in its longest form.
TGXBytes Number(std::uint64_t aValue) {
  TGXBytes bytes{0xFF};
  PutLittleEndian(bytes, aValue, 8);
  return bytes;
}

TGXBytes Join(std::initializer_list<TGXBytes> aParts) {
  TGXBytes joined;
  for (const TGXBytes& part : aParts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

// A packed table as 7-Zip writes one: one folder of one coder (aMethod) over one packed stream.
TGXBytes EncodedTable(const TGXBytes& aMethod, const TGXBytes& aProperties, std::uint64_t aPackedSize,
                      std::uint64_t aSize) {
  const auto flags = static_cast<std::uint8_t>(aMethod.size() | 0x20);
  return Join({{0x17, 0x06},
               Number(0),
               Number(1),
               {0x09},
               Number(aPackedSize),
               {0x00, 0x07, 0x0B},
               Number(1),
               {0x00},
               Number(1),
               {flags},
               aMethod,
               Number(aProperties.size()),
               aProperties,
               {0x0C},
               Number(aSize),
               {0x00, 0x00}});
}

// Packs aData as 7-Zip packs a table (LZMA); gives the coder's properties too.
std::pair<TGXBytes, TGXBytes> PackLzma(const TGXBytes& aData) {
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 6);
  const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream stream = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_raw_encoder(&stream, filters), LZMA_OK);
  TGXBytes packed(aData.size() + 1024);
  stream.next_in = aData.data();
  stream.avail_in = aData.size();
  stream.next_out = packed.data();
  stream.avail_out = packed.size();
  EXPECT_EQ(lzma_code(&stream, LZMA_FINISH), LZMA_STREAM_END);
  packed.resize(packed.size() - stream.avail_out);
  lzma_end(&stream);
  TGXBytes properties(5);
  std::uint32_t size = 0;
  EXPECT_EQ(lzma_properties_size(&size, filters), LZMA_OK);
  EXPECT_EQ(lzma_properties_encode(filters, properties.data()), LZMA_OK);
  return {packed, properties};
}

// libarchive sets memory aside for, and fills, every file, folder and stream a 7z's table declares before
// it reads them: each table below made it fill gigabytes (the folders one came from the fuzzer). They are
// refused before libarchive reads the table, in a blink and without the memory.
TEST(BuildArchiveTableTest, TablesDeclaringMoreThanABuildHoldsAreRefusedBeforeReading) {
  const std::uint64_t tooMany = TGXBuildArchive::kMaxEntries + 1;
  const TGXBytes lzma{0x03, 0x01, 0x01};
  const TGXBytes copyFolder = Join({{0x0B}, Number(1), {0x00, 0x01, 0x01, 0x00, 0x0C}, Number(10), {0x00}});
  // A hundred million empty files: the files' "empty" bits, 12.5 MB, pack into some two kilobytes.
  const std::uint64_t files = 99'999'999;
  const TGXBytes bits((files + 7) / 8, 0xFF);
  const TGXBytes emptyFiles =
      Join({{0x01, 0x05}, Number(files), {0x0E}, Number(bits.size()), bits, {0x00, 0x00}});
  const auto [bomb, bombProperties] = PackLzma(emptyFiles);
  ASSERT_LT(bomb.size(), 4096u);

  const std::string build = "The build \"table\" ";
  const std::string tooManyText = build + "holds more than 1000000 entries";
  const std::pair<TGXBytes, std::string> cases[] = {
      {SevenZip(Join({{0x01, 0x05}, Number(tooMany), {0x00, 0x00}})), tooManyText},
      {SevenZip(Join({{0x01, 0x04, 0x07, 0x0B}, Number(tooMany), {0x00}})), tooManyText},
      {SevenZip(Join({{0x01, 0x04, 0x06}, Number(0), Number(tooMany)})), tooManyText},
      {SevenZip(Join({{0x01, 0x04, 0x07}, copyFolder, {0x08, 0x0D}, Number(tooMany)})), tooManyText},
      {SevenZip(EncodedTable(lzma, bombProperties, bomb.size(), emptyFiles.size()), bomb), tooManyText},
      // The same table with its packed bytes cut short, packed by a method no 7-Zip uses for tables, or
      // declaring more than any build's table.
      {SevenZip(EncodedTable(lzma, bombProperties, bomb.size() / 2, emptyFiles.size()),
                TGXBytes(bomb.begin(), bomb.begin() + static_cast<std::ptrdiff_t>(bomb.size() / 2))),
       build + "cannot be read: its table of contents is damaged"},
      {SevenZip(EncodedTable({0x04, 0x02, 0x02}, {}, bomb.size(), emptyFiles.size()), bomb),
       build + "cannot be read: its table of contents is packed in a way the launcher cannot unpack"},
      {SevenZip(EncodedTable(lzma, bombProperties, bomb.size(), 300 << 20), bomb),
       build + "cannot be read: its table of contents is larger than 256 MiB"},
      {SevenZip(Join({{0x01, 0x04, 0x07, 0x0B}, Number(1)})),
       build + "cannot be read: its table of contents is damaged"},
  };
  for (const auto& [bytes, message] : cases) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(FailureOfPass(bytes, "table"), message);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
}

TEST(BuildArchiveTableTest, AProgramWithAnArchiveInsideIsNoBuild) {
  // libarchive would find this 7z inside the program and read its table, which declares too many files;
  // the table check looks only at the start. (libarchive wants some bytes after a signature it finds.)
  TGXBytes inside = SevenZip(Join({{0x01, 0x05}, Number(TGXBuildArchive::kMaxEntries + 1), {0x00, 0x00}}));
  inside.resize(inside.size() + 256, 0);
  const TGXBytes zip = WriteArchive("zip", {{"Game/run", AE_IFREG, "run"}});
  for (const TGXBytes& archive : {inside, zip}) {
    for (const std::string& stub : {std::string("MZ"), std::string("\x7F"
                                                                   "ELF")}) {
      TGXBytes program(stub.begin(), stub.end());
      // Where a self-extracting 7z's stub ends, the place libarchive looks at.
      program.resize(0x27000, 0);
      program.insert(program.end(), archive.begin(), archive.end());
      EXPECT_EQ(FailureOfPass(program, "setup"),
                "The build \"setup\" cannot be read: it is a program, not a 7z or zip archive");
    }
  }
}

TEST_F(BuildArchiveTest, TruncatedAndCorruptedBuildsAreRefusedWithoutCrash) {
  if (test::SevenZipMissing()) GTEST_SKIP() << test::kNoSevenZip;
  test::MakeTree(fFolder / "src", {{"Game/a.bin", test::Pattern(200000, 1)},
                                   {"Game/b.txt", std::string(100000, 'b')},
                                   {"Game/c.bin", test::Pattern(5000, 3)}});
  for (const char* name : {"cut.7z", "cut.zip"}) {
    SCOPED_TRACE(name);
    SevenZip(
        fFolder / "src", fFolder / name,
        std::string(name).ends_with(".zip") ? std::vector<std::string>{"-tzip"} : std::vector<std::string>{},
        {"Game"});
    const TGXBytes whole = ReadFileBytes(fFolder / name);
    const std::string build = "The build \"" + std::string(name) + "\" cannot be read: ";
    const std::string entry =
        "The entry \"Game/a.bin\" of the build \"" + std::string(name) + "\" cannot be unpacked: ";
    for (const std::size_t cut :
         {whole.size() - 1, whole.size() - 40, whole.size() / 2, std::size_t{40}, std::size_t{5}}) {
      SCOPED_TRACE(cut);
      const std::string message = FailureOfPass(std::span(whole).first(cut), name);
      EXPECT_TRUE(message.starts_with(build) || message.starts_with(entry)) << message;
    }
    // A byte changed inside the first file's packed data: its checksum or its decoder finds it.
    TGXBytes damaged = whole;
    damaged[1000] ^= 0x40;
    const std::string message = FailureOfPass(damaged, name);
    EXPECT_TRUE(message.starts_with(entry)) << message;
  }
}

}  // namespace
}  // namespace gx

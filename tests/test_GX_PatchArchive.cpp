#include "GX_PatchArchive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "GX_Error.h"
#include "GX_TextFile.h"
#include "TestSupport.h"
#include "TestZip.h"

namespace gx {
namespace {

using test::ErrorOf;

std::string AsText(const TGXBytes& aBytes) {
  return std::string(aBytes.begin(), aBytes.end());
}

TEST(PatchArchiveTest, ReadsStoredAndDeflatedEntriesIgnoringCase) {
  const std::string big(300000, 'z');
  const TGXBytes zip = test::MakeZip({{"script", "add:::Data\\A.txt\r\n", false},
                                      {"version", "r2\r\n", true},
                                      {"Data/", ""},
                                      {"Data/A.txt", big, true}});
  const TGXPatchArchive archive(zip);
  EXPECT_EQ(archive.EntryCount(), 4);
  EXPECT_EQ(AsText(archive.ReadEntry("SCRIPT")), "add:::Data\\A.txt\r\n");
  EXPECT_EQ(AsText(archive.ReadEntry("version")), "r2\r\n");
  EXPECT_EQ(AsText(archive.ReadEntry("data/a.TXT")), big);
  EXPECT_TRUE(archive.Contains("DATA/a.txt"));
  EXPECT_FALSE(archive.Contains("data\\a.txt"));
}

TEST(PatchArchiveTest, AMissingEntryIsNamedBeforeTheReadersOwnText) {
  const TGXBytes zip = test::MakeZip({{"script", "add:::a\r\n"}, {"data/a.bin", "a"}});
  const TGXPatchArchive archive(zip);
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"data/b.bin", [&] { archive.ReadEntry("data/b.bin"); }},
      {"data/b.bin", [&] { archive.OpenEntry("data/b.bin"); }},
      {"data/b.bin", [&] { archive.EntrySize("data/b.bin"); }},
      // The archive's own records go by their exact names only.
      {"Script", [&] { archive.ReadRecord("Script", 4096); }},
      {"version", [&] { archive.ReadRecord("version", 4096); }},
  };
  for (const auto& [name, read] : cases) {
    EXPECT_EQ(ErrorOf(read),
              "The patch has no entry \"" + std::string(name) + "\"\r\nThe specified file was not found");
  }
}

TEST(PatchArchiveTest, EntriesAreHeldToTheirDeclaredSize) {
  const std::string content(5000, 'q');
  for (const bool deflate : {false, true}) {
    for (const std::uint32_t forged : {4000u, 6000u}) {
      TGXBytes zip = test::MakeZip({{"file.bin", content, deflate}});
      test::ForgeDeclaredSize(zip, "file.bin", forged);
      std::string error = "no error";
      try {
        const TGXPatchArchive archive(zip);
        const auto entry = archive.OpenEntry("file.bin");
        TGXBytes sink(10000);
        std::size_t total = 0;
        for (std::size_t got; (got = entry->Read(sink.data(), sink.size())) > 0;) total += got;
        // Never more than declared reaches the reader.
        EXPECT_LE(total, forged);
      } catch (const TGXError& caught) {
        error = caught.what();
      }
      EXPECT_NE(error, "no error") << deflate << " " << forged;
    }
  }
}

TEST(PatchArchiveTest, ReportsUnixModesOnlyWhenStored) {
  const TGXBytes zip = test::MakeZip({{"game", "x", true, 0755}, {"data", "y", true, std::nullopt}});
  const TGXPatchArchive archive(zip);
  EXPECT_EQ(archive.EntryUnixMode("game"), 0755u);
  EXPECT_EQ(archive.EntryUnixMode("data"), std::nullopt);
}

// Every text the zip reader gives comes after a sentence that names the archive and says what is wrong.
TEST(PatchArchiveTest, AnArchiveThatCannotBeOpenedIsNamedWithTheCauseInWords) {
  TGXBytes cut = test::MakeZip({{"script", std::string(2000, 's')}});
  cut.resize(cut.size() / 2);
  const auto text = [](const std::string& aText) { return TGXBytes(aText.begin(), aText.end()); };
  struct TCase {
    const char* Name;
    TGXBytes Bytes;
    std::string Error;
  };
  const std::string archive = "The patch archive \"Veldmark Alpha r1-r2.zip\" cannot be opened: ";
  const TCase cases[] = {
      {"nothing", {}, archive + "it is empty\r\nNot a zip archive"},
      {"text", text("not a zip at all"), archive + "it is not a zip archive\r\nNot a zip archive"},
      {"zeros", TGXBytes(100, 0), archive + "it is not a zip archive\r\nNot a zip archive"},
      {"a download cut short", cut, archive + "it is not a zip archive\r\nNot a zip archive"},
  };
  test::TScratchFolder folder;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ErrorOf([&] { TGXPatchArchive{c.Bytes, "Veldmark Alpha r1-r2.zip"}; }), c.Error);
    // From a file, the file's name stands in when no other is given.
    const std::filesystem::path file = folder / "Veldmark Alpha r1-r2.zip";
    WriteFileBytes(file, c.Bytes);
    EXPECT_EQ(ErrorOf([&] { TGXPatchArchive{file}; }), c.Error);
  }
  EXPECT_EQ(ErrorOf([] { TGXPatchArchive{TGXBytes(10, 'x')}; }),
            "The patch archive cannot be opened: it is not a zip archive\r\nNot a zip archive");
  EXPECT_EQ(ErrorOf([&] {
              TGXPatchArchive{folder / "gone.zip", "Veldmark Alpha r1-r2.zip"};
            }),
            archive + "the file does not exist\r\nNo such file");
}

// Overwrites the compression method in both headers of an entry, as an archive made by another tool
// with a method the reader lacks would have it.
void ForgeMethod(TGXBytes& aZip, const std::string& aName, std::uint16_t aMethod) {
  int changed = 0;
  for (std::size_t at = 0; at + 46 + aName.size() <= aZip.size(); ++at) {
    const bool local = std::memcmp(&aZip[at], "PK\3\4", 4) == 0 &&
                       std::memcmp(&aZip[at + 30], aName.data(), aName.size()) == 0;
    const bool central = std::memcmp(&aZip[at], "PK\1\2", 4) == 0 &&
                         std::memcmp(&aZip[at + 46], aName.data(), aName.size()) == 0;
    if (!local && !central) continue;
    const std::size_t field = at + (local ? 8 : 10);
    aZip[field] = static_cast<std::uint8_t>(aMethod);
    aZip[field + 1] = static_cast<std::uint8_t>(aMethod >> 8);
    ++changed;
  }
  ASSERT_EQ(changed, 2) << aName;
}

TEST(PatchArchiveTest, AnEntryThatCannotBeReadIsNamedWithTheCauseInWords) {
  const std::string content = test::Pattern(5000, 3);
  for (const bool deflate : {false, true}) {
    SCOPED_TRACE(deflate ? "deflated" : "stored");
    TGXBytes zip = test::MakeZip({{"data/file.bin", content, deflate}});
    // One byte amid the entry's data changed: the stored entry fails its checksum, the deflated one may
    // not even unpack.
    const std::size_t dataStart = 30 + (zip[26] | zip[27] << 8) + (zip[28] | zip[29] << 8);
    const std::size_t directory = std::search(zip.begin(), zip.end(), "PK\1\2", "PK\1\2" + 4) - zip.begin();
    zip[(dataStart + directory) / 2] ^= 0x55;
    const TGXPatchArchive archive(zip);
    const std::string error = ErrorOf([&] { archive.ReadEntry("data/file.bin"); });
    const std::vector<std::string> lines = SplitLines(error);
    ASSERT_EQ(lines.size(), 2u) << error;
    EXPECT_TRUE(lines[0] ==
                    "Damaged archive entry \"data/file.bin\": its content does not match its checksum" ||
                lines[0] == "Damaged archive entry \"data/file.bin\": its compressed data cannot be unpacked")
        << error;
  }

  TGXBytes zip = test::MakeZip({{"data/file.bin", content, false}});
  ForgeMethod(zip, "data/file.bin", 98);  // PPMd
  const TGXPatchArchive archive(zip);
  EXPECT_EQ(ErrorOf([&] { archive.ReadEntry("data/file.bin"); }),
            "The patch entry \"data/file.bin\" cannot be read: it is packed with a compression method this "
            "launcher cannot unpack\r\nCompression method not supported");
}

}  // namespace
}  // namespace gx

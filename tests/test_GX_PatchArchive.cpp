#include "GX_PatchArchive.h"

#include <gtest/gtest.h>

#include "GX_Error.h"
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
  EXPECT_EQ(ErrorOf([&] { archive.ReadEntry("missing"); }), "The specified file was not found");
  EXPECT_EQ(ErrorOf([&] { archive.OpenEntry("missing"); }), "The specified file was not found");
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

TEST(PatchArchiveTest, RejectsWhatIsNoZipArchive) {
  for (const std::string& bytes : {std::string(), std::string("not a zip at all"), std::string(100, 0)}) {
    const TGXBytes data(bytes.begin(), bytes.end());
    EXPECT_THROW(TGXPatchArchive{data}, TGXError);
  }
  // A download cut short.
  TGXBytes zip = test::MakeZip({{"script", std::string(2000, 's')}});
  zip.resize(zip.size() / 2);
  EXPECT_THROW(TGXPatchArchive{zip}, TGXError);
}

}  // namespace
}  // namespace gx

/*
 * Checks that TGXPatchArchive lists, finds and unpacks zip entries alike whether the bytes come
 * from memory, from a file or through a TGXRandomReader, and pins the exact wording of its errors.
 * Archives are built with test::MakeZip, and some are then cut short or have header fields or data
 * bytes overwritten to provoke a failure. TEveryKind opens the same bytes in the three ways; where
 * the kinds must agree on an error, the text from the in-memory archive is kept and the others are
 * compared with it. TBytesReader plays the remote source and can be told to fail from a chosen
 * offset.
 */
#include "GX_PatchArchive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>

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

// The bytes of an archive as a reader hands them out, like ranges from the release server; from
// FailFrom's offset on it raises, as a lost connection does.
class TBytesReader final : public TGXRandomReader {
 public:
  explicit TBytesReader(TGXBytes aBytes) : fBytes(std::move(aBytes)) {}

  std::int64_t Size() const override { return static_cast<std::int64_t>(fBytes.size()); }
  void ReadAt(std::int64_t aOffset, void* aBuffer, std::size_t aLength) override {
    EXPECT_LE(aOffset + static_cast<std::int64_t>(aLength), Size()) << "a read past the end";
    // The end of the read decides: with a limit of 500, bytes 400 to 499 are still served, while a
    // read of 200 bytes at 400 fails as a whole. The function set by FailFrom has to throw,
    // because the copy below would otherwise go ahead.
    if (aOffset + static_cast<std::int64_t>(aLength) > fFailFrom) fFail();
    std::memcpy(aBuffer, fBytes.data() + aOffset, aLength);
  }

  void FailFrom(std::int64_t aOffset, std::function<void()> aFail) {
    fFailFrom = aOffset;
    fFail = std::move(aFail);
  }

 private:
  TGXBytes fBytes;
  // No read can end beyond this limit, so the empty fFail is not called before FailFrom has set
  // both.
  std::int64_t fFailFrom = std::numeric_limits<std::int64_t>::max();
  std::function<void()> fFail;
};

enum class TKind { kMemory, kFile, kReader };

const char* KindName(TKind aKind) {
  switch (aKind) {
    case TKind::kMemory:
      return "in memory";
    case TKind::kFile:
      return "from a file";
    case TKind::kReader:
      return "through a reader";
  }
  return "";
}

// The same bytes opened as each kind of archive, so that every behaviour can be held to be the same for all.
class TEveryKind {
 public:
  // The bytes are moved into fBytes and the reader then copies them from there. This relies on
  // fBytes being declared before fReader, since members are initialised in the order of their
  // declaration.
  explicit TEveryKind(TGXBytes aBytes) : fBytes(std::move(aBytes)), fReader(fBytes) {
    WriteFileBytes(fFolder / "archive.zip", fBytes);
  }

  // Raises as the constructor of that kind does.
  std::unique_ptr<TGXPatchArchive> Open(TKind aKind, const std::string& aName) {
    // An archive opened through the reader goes on reading from fReader after its construction, so
    // this object has to outlive the archives it hands out.
    switch (aKind) {
      case TKind::kMemory:
        return std::make_unique<TGXPatchArchive>(fBytes, aName);
      case TKind::kFile:
        return std::make_unique<TGXPatchArchive>(fFolder / "archive.zip", aName);
      case TKind::kReader:
        return std::make_unique<TGXPatchArchive>(fReader, aName);
    }
    return nullptr;
  }

  // Memory has to stay first: tests that compare error texts store the one from memory and hold
  // the later kinds to it.
  static constexpr TKind kKinds[] = {TKind::kMemory, TKind::kFile, TKind::kReader};

 private:
  test::TScratchFolder fFolder;
  TGXBytes fBytes;
  TBytesReader fReader;
};

// Mixes stored and deflated entries with a folder entry, which counts and is listed like the
// others. Lookups ignore case but not the kind of slash, so "DATA/a.txt" is found and "data\a.txt"
// is not.
TEST(PatchArchiveTest, ReadsStoredAndDeflatedEntriesIgnoringCase) {
  const std::string big(300000, 'z');
  const std::string packed = test::Pattern(200000, 4);
  TEveryKind kinds(test::MakeZip({{"script", "add:::Data\\A.txt\r\n", false},
                                  {"version", "r2\r\n", true},
                                  {"Data/", ""},
                                  {"Data/A.txt", big, true},
                                  {"Data/b.bin", packed, false}}));
  for (const TKind kind : TEveryKind::kKinds) {
    SCOPED_TRACE(KindName(kind));
    const std::unique_ptr<TGXPatchArchive> archive = kinds.Open(kind, "a.zip");
    EXPECT_EQ(archive->EntryCount(), 5);
    EXPECT_EQ(archive->EntryNames(),
              (std::vector<std::string>{"script", "version", "Data/", "Data/A.txt", "Data/b.bin"}));
    EXPECT_EQ(AsText(archive->ReadEntry("SCRIPT")), "add:::Data\\A.txt\r\n");
    EXPECT_EQ(AsText(archive->ReadEntry("version")), "r2\r\n");
    EXPECT_EQ(AsText(archive->ReadEntry("data/a.TXT")), big);
    // Compared inside EXPECT_TRUE so that a mismatch does not print 200000 bytes of pattern.
    EXPECT_TRUE(AsText(archive->ReadEntry("data/B.bin")) == packed);
    EXPECT_TRUE(archive->Contains("DATA/a.txt"));
    EXPECT_FALSE(archive->Contains("data\\a.txt"));
    // What the directory declares: stored entries as they are, deflated ones packed.
    EXPECT_EQ(archive->EntrySize("data/a.txt"), 300000);
    // 300000 equal letters deflate to a few hundred bytes; the bound leaves room for differences
    // between compressors.
    EXPECT_LT(archive->EntryCompressedSize("data/a.txt"), 1000);
    EXPECT_EQ(archive->EntryCompressedSize("Data/b.bin"), 200000);
    // Stored, so the packed size is the length of the text: 6 for "add:::", 10 for the path and 2
    // for the line end.
    EXPECT_EQ(archive->EntryCompressedSize("script"), 18);
    EXPECT_EQ(ErrorOf([&] { archive->EntryCompressedSize("data/c.bin"); }),
              "The patch has no entry \"data/c.bin\"\r\nThe specified file was not found");
  }
}

// A reader may raise anything. The archive has to turn it into an error of its own that names the
// archive and keeps the reader's text, both when an entry is read and when the archive is opened.
TEST(PatchArchiveTest, AFailingReaderIsNamedWithItsOwnText) {
  const std::string content = test::Pattern(100000, 5);
  for (const bool deflate : {false, true}) {
    SCOPED_TRACE(deflate ? "deflated" : "stored");
    const TGXBytes zip =
        test::MakeZip({{"first.bin", "1"}, {"data/file.bin", content, deflate}, {"last.bin", "2"}});
    // Midway through the entry's data, which is nearly all of the archive.
    const std::int64_t failAt = static_cast<std::int64_t>(zip.size()) / 2;
    struct TCase {
      const char* What;
      std::function<void()> Fail;
      std::string Text;
    };
    // One case for each way an exception can carry its text: the program's own error, a standard
    // exception, and a plain int, which has no text and so becomes "Unknown error".
    const TCase cases[] = {
        {"our error", [] { RaiseError("Bad reply code 503 - Service Unavailable"); },
         "Bad reply code 503 - Service Unavailable"},
        {"another exception", [] { throw std::runtime_error("connection reset"); }, "connection reset"},
        {"anything", [] { throw 42; }, "Unknown error"},
    };
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.What);
      TBytesReader reader(zip);
      const TGXPatchArchive archive(reader, "Veldmark Alpha r7.zip");
      // Set after the archive is constructed, because opening reads the directory at the end of
      // the zip, which lies beyond failAt.
      reader.FailFrom(failAt, c.Fail);
      const std::string expected = "The patch archive \"Veldmark Alpha r7.zip\" cannot be read: " + c.Text;
      EXPECT_EQ(ErrorOf([&] { archive.ReadEntry("data/file.bin"); }), expected);
      // Streaming fails alike, and the archive goes on serving what the reader still delivers.
      const std::unique_ptr<TGXStream> entry = archive.OpenEntry("data/file.bin");
      // OpenEntry stands outside ErrorOf, so opening the stream has to succeed; the failure shows
      // when the data is read.
      EXPECT_EQ(ErrorOf([&] { entry->ReadRemaining(); }), expected);
      EXPECT_EQ(AsText(archive.ReadEntry("first.bin")), "1");

      // On opening, the directory cannot be read.
      TBytesReader cut(zip);
      // With a limit of 0 a read of even one byte ends beyond it, so the constructor already fails
      // and the sentence says "opened" instead of "read".
      cut.FailFrom(0, c.Fail);
      EXPECT_EQ(ErrorOf([&] { TGXPatchArchive(cut, "Veldmark Alpha r7.zip"); }),
                "The patch archive \"Veldmark Alpha r7.zip\" cannot be opened: " + c.Text);
    }
  }
}

TEST(PatchArchiveTest, AMissingEntryIsNamedBeforeTheReadersOwnText) {
  const TGXBytes zip = test::MakeZip({{"script", "add:::a\r\n"}, {"data/a.bin", "a"}});
  const TGXPatchArchive archive(zip);
  // ReadEntry, OpenEntry and EntrySize have to give the same text for a missing entry. "Script"
  // fails although "script" is there, because ReadRecord minds the case that ReadEntry ignores;
  // "version" is not in this archive at all.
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

// The content is 5000 bytes long, and the headers are made to declare 4000 or 6000. Both a surplus
// and a shortfall have to raise an error, for stored and deflated data, with the same text from
// each kind of archive.
TEST(PatchArchiveTest, EntriesAreHeldToTheirDeclaredSize) {
  const std::string content(5000, 'q');
  for (const bool deflate : {false, true}) {
    for (const std::uint32_t forged : {4000u, 6000u}) {
      TGXBytes zip = test::MakeZip({{"file.bin", content, deflate}});
      test::ForgeDeclaredSize(zip, "file.bin", forged);
      TEveryKind kinds(zip);
      std::string errorInMemory;
      for (const TKind kind : TEveryKind::kKinds) {
        std::string error = "no error";
        try {
          // Opening is inside the try as well, so the error may come from the constructor, from
          // OpenEntry or from a read.
          const std::unique_ptr<TGXPatchArchive> archive = kinds.Open(kind, {});
          const auto entry = archive->OpenEntry("file.bin");
          // Larger than both the content and the declared sizes, so a stream that gives too much
          // is not held back by the buffer.
          TGXBytes sink(10000);
          std::size_t total = 0;
          for (std::size_t got; (got = entry->Read(sink.data(), sink.size())) > 0;) total += got;
          // Never more than declared reaches the reader.
          EXPECT_LE(total, forged);
        } catch (const TGXError& caught) {
          error = caught.what();
        }
        EXPECT_NE(error, "no error") << deflate << " " << forged << " " << KindName(kind);
        if (kind == TKind::kMemory) errorInMemory = error;
        EXPECT_EQ(error, errorInMemory) << KindName(kind);
      }
    }
  }
}

// The last value given to MakeZip is the Unix mode. Without one the archive has to answer nullopt,
// so that a caller can tell "not stored" from a real mode.
TEST(PatchArchiveTest, ReportsUnixModesOnlyWhenStored) {
  const TGXBytes zip = test::MakeZip({{"game", "x", true, 0755}, {"data", "y", true, std::nullopt}});
  const TGXPatchArchive archive(zip);
  EXPECT_EQ(archive.EntryPermissions("game"), platform::TGXFilePermissions::Program());
  EXPECT_EQ(archive.EntryPermissions("data"), std::nullopt);
}

// Every text the zip reader gives comes after a sentence that names the archive and says what is wrong.
TEST(PatchArchiveTest, AnArchiveThatCannotBeOpenedIsNamedWithTheCauseInWords) {
  TGXBytes cut = test::MakeZip({{"script", std::string(2000, 's')}});
  // The zip directory and its end record stand at the end of the file, so cutting off the second
  // half removes them and the rest no longer counts as a zip archive.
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
    // The braces matter: with parentheses this statement would declare a variable called file
    // instead of opening the path.
    EXPECT_EQ(ErrorOf([&] { TGXPatchArchive{file}; }), c.Error);
    TBytesReader reader(c.Bytes);
    EXPECT_EQ(ErrorOf([&] { TGXPatchArchive(reader, "Veldmark Alpha r1-r2.zip"); }), c.Error);
  }
  // Bytes opened without a name leave the quoted name out of the sentence.
  EXPECT_EQ(ErrorOf([] { TGXPatchArchive{TGXBytes(10, 'x')}; }),
            "The patch archive cannot be opened: it is not a zip archive\r\nNot a zip archive");
  // The name passed in is the one reported, not that of the missing file "gone.zip".
  EXPECT_EQ(ErrorOf([&] {
              TGXPatchArchive{folder / "gone.zip", "Veldmark Alpha r1-r2.zip"};
            }),
            archive + "the file does not exist\r\nNo such file");
}

// Overwrites the compression method in both headers of an entry, as an archive made by another tool
// with a method the reader lacks would have it.
void ForgeMethod(TGXBytes& aZip, const std::string& aName, std::uint16_t aMethod) {
  int changed = 0;
  // The bound covers the longer central header, so the comparisons at both offsets stay inside the
  // archive. It is written as a sum because a subtraction would wrap round on a short archive.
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
  // One local and one central header must have been changed; another count means the name was not
  // found as expected or turned up more often.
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
    // An exclusive or with a value other than zero is sure to change the byte, whatever it held.
    zip[(dataStart + directory) / 2] ^= 0x55;
    TEveryKind kinds(zip);
    std::string errorInMemory;
    for (const TKind kind : TEveryKind::kKinds) {
      SCOPED_TRACE(KindName(kind));
      const std::unique_ptr<TGXPatchArchive> archive = kinds.Open(kind, {});
      const std::string error = ErrorOf([&] { archive->ReadEntry("data/file.bin"); });
      const std::vector<std::string> lines = SplitLines(error);
      // The first line is the launcher's sentence and the second the zip reader's own text. The
      // count is asserted because lines[0] is used next.
      ASSERT_EQ(lines.size(), 2u) << error;
      EXPECT_TRUE(
          lines[0] == "Damaged archive entry \"data/file.bin\": its content does not match its checksum" ||
          lines[0] == "Damaged archive entry \"data/file.bin\": its compressed data cannot be unpacked")
          << error;
      if (kind == TKind::kMemory) errorInMemory = error;
      EXPECT_EQ(error, errorInMemory);
    }
  }

  // The data itself is intact here; the method number alone makes the entry unreadable.
  TGXBytes zip = test::MakeZip({{"data/file.bin", content, false}});
  ForgeMethod(zip, "data/file.bin", 98);  // PPMd
  TEveryKind kinds(zip);
  for (const TKind kind : TEveryKind::kKinds) {
    SCOPED_TRACE(KindName(kind));
    // Opening has to succeed in spite of the unknown method, which matters once the entry is read.
    const std::unique_ptr<TGXPatchArchive> archive = kinds.Open(kind, {});
    EXPECT_EQ(ErrorOf([&] { archive->ReadEntry("data/file.bin"); }),
              "The patch entry \"data/file.bin\" cannot be read: it is packed with a compression method this "
              "launcher cannot unpack\r\nCompression method not supported");
  }
}

}  // namespace
}  // namespace gx

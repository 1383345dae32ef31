/*
 * Checks the text form of patch scripts and of the targets record: what is written, what is
 * accepted when read, and which errors bad lines raise. A TGXPatchOperation turns into one line
 * and back; a TGXPatchScript keeps operations in order, saves them as lines and appends what it
 * loads. Names are the delicate part, since they may hold colons or begin and end with spaces, so
 * many tests write a value, read it back and compare.
 */
#include "GX_PatchScript.h"

#include <gtest/gtest.h>

#include "GX_Error.h"
#include "TestSupport.h"

namespace gx {
namespace {

using enum TGXPatchAction;
// Any text would do where the tests need a hash; folders are deleted with an empty one.
constexpr const char* kHash = "0123456789abcdef0123456789abcdef";

// The action is padded to eight characters, and two spaces stand on either side of a field. An
// empty field therefore leaves four spaces between its colons, and a line with an empty last field
// ends in two spaces.
TEST(PatchScriptTest, WritesTheExactLineFormat) {
  const std::pair<TGXPatchOperation, std::string> cases[] = {
      {TGXPatchOperation::NewAdd("data\\new.pak"), "add     :    :    :  data\\new.pak"},
      {TGXPatchOperation::NewAdd("data\\maps\\"), "add     :    :    :  data\\maps\\"},
      {TGXPatchOperation::NewDelete("data\\old.pak", kHash),
       std::string("del     :  data\\old.pak  :  ") + kHash + "  :  "},
      {TGXPatchOperation::NewDelete("data\\old\\", ""), "del     :  data\\old\\  :    :  "},
      {TGXPatchOperation::NewPatch("Veldmark", kHash, "Veldmark.patch"),
       std::string("patch   :  Veldmark  :  ") + kHash + "  :  Veldmark.patch"},
  };
  for (const auto& [operation, line] : cases) {
    EXPECT_EQ(operation.ToLine(), line);
    // The same line has to read back as an equal operation, so writer and reader cannot drift
    // apart.
    EXPECT_EQ(TGXPatchOperation::NewFromLine(line), operation) << line;
  }
}

// The expected values are listed as action, old name, hash and new name. Trimming takes tabs and
// control characters such as \x01 from the ends of a field but leaves the double space inside
// "name with  spaces". In the last case the old name keeps one space after the layout's two are
// taken off, while the hash is trimmed fully.
TEST(PatchScriptTest, ReadsLinesLeniently) {
  const std::pair<std::string, TGXPatchOperation> cases[] = {
      // Capitals and no spaces around the colons read like the written form.
      {"PATCH:a\\b.dat:abc:a\\b.dat.patch", {paPatch, "a\\b.dat", "abc", "a\\b.dat.patch"}},
      {"Del:x\\::", {paDelete, "x\\", "", ""}},
      // Only the first three colons split: the last field keeps its colons.
      {"add:::a:b:c", {paAdd, "", "", "a:b:c"}},
      {"\tadd \x01: \t:  : name with  spaces \t", {paAdd, "", "", "name with  spaces"}},
      // Spacing other than the maker's own is no layout to keep names whole by: every field is trimmed.
      {"add : : : name ", {paAdd, "", "", "name"}},
      {"add   :   :   :   name ", {paAdd, "", "", "name"}},
      {"del     :  x   :    :", {paDelete, "x", "", ""}},
      {"patch  :  a  :  " + std::string(kHash) + "  :  a.patch ", {paPatch, "a", kHash, "a.patch"}},
      // The maker's layout with the action in capitals is still the maker's layout.
      {"PATCH   :  a   :   " + std::string(kHash) + "   :  a .patch", {paPatch, "a ", kHash, "a .patch"}},
  };
  for (const auto& [line, operation] : cases)
    EXPECT_EQ(TGXPatchOperation::NewFromLine(line), operation) << line;
}

// The patch maker writes whatever names the build holds. A name that begins or ends with spaces must come
// back whole from the line the maker wrote, or the patcher would look for another file.
TEST(PatchScriptTest, NamesWithSpacesAtTheirEndsSurviveTheWrittenLine) {
  // Covers spaces before, after and inside names, also next to a backslash. In the last case the
  // name is a single space: the written line ends in three, two from the layout and one that is
  // the name.
  const TGXPatchOperation cases[] = {
      TGXPatchOperation::NewAdd("data\\notes "),
      TGXPatchOperation::NewAdd("data\\ two  \\file  "),
      TGXPatchOperation::NewAdd("folder \\"),
      TGXPatchOperation::NewDelete("old ", kHash),
      TGXPatchOperation::NewDelete(" lead\\", ""),
      TGXPatchOperation::NewPatch("Veldmark ", kHash, "Veldmark .patch"),
      TGXPatchOperation::NewPatch("a  ", kHash, "a  .patch"),
      TGXPatchOperation::NewAdd(" "),
  };
  test::TScratchFolder folder;
  TGXPatchScript script;
  for (const TGXPatchOperation& operation : cases) {
    EXPECT_EQ(TGXPatchOperation::NewFromLine(operation.ToLine()), operation) << operation.ToLine();
    script.Add(operation);
  }
  // The second way round goes through a file, so that saving and splitting into lines must keep
  // the spaces at the ends too.
  script.SaveToFile(folder / "script");
  TGXPatchScript loaded;
  loaded.LoadFromBytes(test::ToBytes(test::ReadFile(folder / "script")));
  // Asserted rather than expected, because the loop below indexes both scripts up to this count.
  ASSERT_EQ(loaded.Count(), script.Count());
  for (std::size_t i = 0; i < script.Count(); ++i) EXPECT_EQ(loaded[i], script[i]) << i;
}

// A line without a colon fails on its action, which is reported as empty, even for "add data\x".
// With a known action but fewer than three colons the whole line is quoted. "adds" shows that a
// known action at the start of a longer word is not enough.
TEST(PatchScriptTest, RejectsBadLinesWithClearErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "Unexpected TGXPatchAction = \"\""},
      {"add data\\x", "Unexpected TGXPatchAction = \"\""},
      {"copy  :  a  :  b  :  c", "Unexpected TGXPatchAction = \"copy\""},
      {"adds:::x", "Unexpected TGXPatchAction = \"adds\""},
      {"add : x", "Malformed patch script line \"add : x\" (expected three colons)"},
      {"add : x : y", "Malformed patch script line \"add : x : y\" (expected three colons)"},
  };
  for (const auto& [line, message] : cases)
    EXPECT_EQ(test::ErrorOf([&] { TGXPatchOperation::NewFromLine(line); }), message) << line;
}

// Five operations covering the three actions. The file is deleted before its folder, and the new
// folder is added before the file in it. "new\a:b.txt" has a colon of its own, so loading has to
// split at the first three colons only.
TGXPatchScript Sample() {
  TGXPatchScript script;
  script.Add(TGXPatchOperation::NewDelete("old\\sub\\f.txt", kHash));
  script.Add(TGXPatchOperation::NewDelete("old\\sub\\", ""));
  script.Add(TGXPatchOperation::NewAdd("new\\"));
  script.Add(TGXPatchOperation::NewAdd("new\\a:b.txt"));
  script.Add(TGXPatchOperation::NewPatch("Veldmark", kHash, "Veldmark.patch"));
  return script;
}

TEST(PatchScriptTest, SaveWritesCrLfLinesAndLoadsBackTwiceAsMany) {
  test::TScratchFolder folder;
  const TGXPatchScript script = Sample();
  script.SaveToFile(folder / "script");
  const std::string expected = std::string("del     :  old\\sub\\f.txt  :  ") + kHash + "  :  \r\n" +
                               "del     :  old\\sub\\  :    :  \r\n" + "add     :    :    :  new\\\r\n" +
                               "add     :    :    :  new\\a:b.txt\r\n" + "patch   :  Veldmark  :  " + kHash +
                               "  :  Veldmark.patch\r\n";
  EXPECT_EQ(test::ReadFile(folder / "script"), expected);

  TGXPatchScript loaded;
  TGXFileStream stream(folder / "script");
  // Loading adds to what the script already holds; it is empty here, so the result equals the
  // saved one.
  loaded.LoadFromStream(stream);
  ASSERT_EQ(loaded.Count(), script.Count());
  for (std::size_t i = 0; i < script.Count(); ++i) EXPECT_EQ(loaded[i], script[i]);

  // A fresh stream, since the first one has been read to its end. The second load appends another
  // five operations, so index 5 repeats the first.
  TGXFileStream again(folder / "script");
  loaded.LoadFromStream(again);
  EXPECT_EQ(loaded.Count(), 2 * script.Count());
  EXPECT_EQ(loaded[script.Count()], script[0]);
}

TEST(PatchScriptTest, LoadAcceptsEveryLineEndAndByteOrderMark) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero bytes of the UTF-16 texts, at which a plain C string would end.
  // The marks before "add" are separate literals because the "a" would otherwise be read as
  // another digit of the \x escape.
  for (const std::string_view text :
       {"add:::a\r\ndel:b::\r\n"sv, "add:::a\ndel:b::"sv, "add:::a\rdel:b::\r"sv,
        "\xEF\xBB\xBF"
        "add:::a\r\ndel:b::"sv,
        "\xFF\xFE"
        "a\0d\0d\0:\0:\0:\0a\0\n\0d\0e\0l\0:\0b\0:\0:\0"sv,
        "\xFE\xFF\0a\0d\0d\0:\0:\0:\0a\0\n\0d\0e\0l\0:\0b\0:\0:"sv}) {
    TGXPatchScript script;
    script.LoadFromBytes(test::ToBytes(text));
    // A line end after the last line must not count as a further, empty line, which would fail the
    // load; nor may a missing one lose the last line.
    ASSERT_EQ(script.Count(), 2u) << text;
    EXPECT_EQ(script[0], TGXPatchOperation::NewAdd("a"));
    EXPECT_EQ(script[1], TGXPatchOperation::NewDelete("b", ""));
  }
}

// Operations are added as their lines are read, so the first stays in the script when the second
// line raises. The third is not reached.
TEST(PatchScriptTest, AnEmptyLineFailsTheLoadAndKeepsWhatCameBefore) {
  TGXPatchScript script;
  try {
    script.LoadFromBytes(test::ToBytes("add:::a\r\n\r\nadd:::b\r\n"));
    ADD_FAILURE();
  } catch (const TGXError& error) {
    EXPECT_STREQ(error.what(), "Unexpected TGXPatchAction = \"\"");
  }
  ASSERT_EQ(script.Count(), 1u);
  EXPECT_EQ(script[0].FilenameTo, "a");
}

// The comparison minds case, unlike the reading of actions. "Veldmark" and "new\" are in the
// script, but as a patch and an addition, so they do not count as deletions.
TEST(PatchScriptTest, ContainsFileDeleteMatchesDeletionsExactly) {
  const TGXPatchScript script = Sample();
  EXPECT_TRUE(script.ContainsFileDelete("old\\sub\\f.txt"));
  EXPECT_TRUE(script.ContainsFileDelete("old\\sub\\"));
  EXPECT_FALSE(script.ContainsFileDelete("OLD\\sub\\f.txt"));
  EXPECT_FALSE(script.ContainsFileDelete("Veldmark"));
  EXPECT_FALSE(script.ContainsFileDelete("new\\"));
}

// The targets record maps a path to a hash and a size, and its lines must keep spaces at the ends
// of a path just as script lines do.
TEST(PatchTargetsTest, PathsWithSpacesAtTheirEndsSurviveTheWrittenRecord) {
  test::TScratchFolder folder;
  TGXPatchTargets targets;
  for (const char* path : {"data\\notes ", " lead", "two  ", "plain"}) targets.Add(path, {kHash, 7});
  targets.SaveToFile(folder / "targets");
  TGXPatchTargets loaded;
  loaded.LoadFromBytes(test::ToBytes(test::ReadFile(folder / "targets")));
  // Compares all four entries at once through their written lines.
  EXPECT_EQ(loaded.ToLines(), targets.ToLines());
  ASSERT_NE(loaded.Find("data\\notes "), nullptr);
  EXPECT_EQ(loaded.Find("data\\notes ")->Size, 7);
  // The spaces belong to the path, so the trimmed spelling is a different key and Find gives null.
  EXPECT_EQ(loaded.Find("data\\notes"), nullptr);
  // Other spacing is trimmed, as before.
  TGXPatchTargets handWritten;
  // Single spaces around the colons are not the written layout, so the path is trimmed to "a.dat".
  handWritten.LoadFromBytes(test::ToBytes(std::string("a.dat : ") + kHash + " : 1"));
  EXPECT_NE(handWritten.Find("a.dat"), nullptr);
}

// The accepted words are the short forms used in the script, in any mix of capitals; "delete" is
// refused because the word is "del".
TEST(PatchScriptTest, StrToPatchActionIgnoresCase) {
  EXPECT_EQ(StrToPatchAction("ADD"), paAdd);
  EXPECT_EQ(StrToPatchAction("dEl"), paDelete);
  EXPECT_EQ(StrToPatchAction("Patch"), paPatch);
  EXPECT_THROW(StrToPatchAction("delete"), TGXError);
}

}  // namespace
}  // namespace gx

// Staging and commit on a real folder: the journal's text, a commit carried out once and again after a
// kill at any step, and what a damaged or planted journal gets.
#include "GX_Staging.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "GX_Error.h"
#include "GX_Patcher.h"
#include "GX_Utils.h"
#include "TestSupport.h"
#include "platform/GX_PlatformNames.h"

namespace gx {
namespace {

namespace fs = std::filesystem;

TGXBytes BytesOf(const std::string& aText) {
  return TGXBytes(aText.begin(), aText.end());
}

// Relative path -> content ("folder" for a folder) of every entry of a tree.
std::map<std::string, std::string> Tree(const fs::path& aRoot) {
  std::map<std::string, std::string> tree;
  // Keys come from generic_string, so they use "/" on each platform, even where the journal writes
  // "news\\n.txt". A file holding just the word folder would look like a folder, so keep that
  // content out of the tests.
  for (const auto& entry : fs::recursive_directory_iterator(aRoot)) {
    tree[fs::relative(entry.path(), aRoot).generic_string()] =
        entry.is_directory() ? "folder" : test::ReadFile(entry.path());
  }
  return tree;
}

TEST(CommitJournal, ReadsBackWhatItWrites) {
  const std::vector<TGXCommitStep> steps = {
      {TGXCommitAction::caMove, "000001", "data\\world.pak"},
      {TGXCommitAction::caReplaceProgram, "000002", "Launcher"},
      {TGXCommitAction::caMakeFolder, "", "data\\maps\\"},
      {TGXCommitAction::caDeleteFile, "", "data\\old music.ogg "},  // spaces are part of names
      {TGXCommitAction::caDeleteFolder, "", "data\\old\\"},
  };
  const std::string text = CommitJournalText(steps);
  EXPECT_EQ(ParseCommitJournal(BytesOf(text)), steps);
  // A journal without steps is valid text and reads back as an empty list, unlike the empty text
  // that the next test refuses.
  EXPECT_EQ(ParseCommitJournal(BytesOf(CommitJournalText({}))), std::vector<TGXCommitStep>{});
}

TEST(CommitJournal, RefusesAnythingItDidNotWrite) {
  // The cases built on this header are meant to fail for the fault they name. If the journal's
  // first line changes, change it here too, or they would be refused for their header alone.
  const std::string header = "veldmark commit journal 1\r\n";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"another header", "veldmark commit journal 2\r\nend\r\n"},
      {"cut short before its end", header + "move 000001 a.txt\r\n"},
      {"cut short inside a line", header + "move 000001 a.t"},
      {"lines after the end", header + "end\r\nmove 000001 a.txt\r\n"},
      {"an unknown action", header + "copy 000001 a.txt\r\nend\r\n"},
      {"a move without a staged file", header + "move - a.txt\r\nend\r\n"},
      {"a staged name that leaves the folder", header + "move ../x a.txt\r\nend\r\n"},
      {"a deletion with a staged file", header + "delete 000001 a.txt\r\nend\r\n"},
      {"no path", header + "delete - \r\nend\r\n"},
      {"an empty line", header + "\r\nend\r\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    try {
      ParseCommitJournal(BytesOf(text));
      // Reached when nothing was thrown. An exception of another type than TGXError escapes the
      // catch and fails the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const TGXError& error) {
      EXPECT_STREQ(error.what(), "The update journal is damaged");
    }
  }
}

class StagingTest : public ::testing::Test {
 protected:
  // The game lies one level below the scratch folder, so a test can keep files beside it that
  // Tree(Root()) does not list.
  fs::path Root() const { return fFolder / "game"; }
  fs::path StagingFolder() const { return Root() / ".veldmark" / kStagingFolderName; }

  void SetUp() override {
    // No step of StageUpdate names b.txt or empty/keep.log.txt: they show that a commit leaves
    // other files alone.
    test::MakeTree(Root(), {{"a.txt", "old a"},
                            {"b.txt", "old b"},
                            {"gone.txt", "old gone"},
                            {"empty/keep.log.txt", "log"},
                            {"version", "r1\r\n"}});
  }

  // Stages the new content of aPath and queues its move.
  static void StageFile(TGXStaging& aStaging, const std::string& aPath, const std::string& aContent) {
    // The content is written and finished under the staged name before the move is queued, so a
    // queued step refers to a complete file. The Commit here finishes this one file, not the
    // staging.
    const std::string name = aStaging.NextName();
    platform::TGXNewFile file(aStaging.Folder(), name);
    file.Write(aContent.data(), aContent.size());
    file.Commit(platform::TGXFilePermissions::Data());
    aStaging.Add({TGXCommitAction::caMove, name, aPath});
  }

  // One update's staging: a.txt patched, news\n.txt added, gone.txt deleted, a folder made, version last.
  static void StageUpdate(TGXStaging& aStaging) {
    StageFile(aStaging, "a.txt", "new a");
    // No step is queued for the folder news, so the commit itself has to create a missing parent
    // folder.
    StageFile(aStaging, "news\\n.txt", "news");
    aStaging.Add({TGXCommitAction::caDeleteFile, "", "gone.txt"});
    aStaging.Add({TGXCommitAction::caMakeFolder, "", "maps\\"});
    StageFile(aStaging, "version", "r2\r\n");
  }

  std::map<std::string, std::string> Updated() const {
    // There is no .veldmark entry, so a comparison with this map also checks that the staging
    // folder and its parent are gone.
    return {{"a.txt", "new a"}, {"b.txt", "old b"}, {"empty", "folder"},    {"empty/keep.log.txt", "log"},
            {"maps", "folder"}, {"news", "folder"}, {"news/n.txt", "news"}, {"version", "r2\r\n"}};
  }

  test::TScratchFolder fFolder;
  std::vector<std::string> fLog;
  TGXProcString fOnLog = [this](const std::string& aLine) { fLog.push_back(aLine); };
};

TEST_F(StagingTest, ACommitMovesEverythingIntoPlaceAndLeavesNoTrace) {
  {
    TGXStaging staging(Root());
    StageUpdate(staging);
    staging.Commit();
  }
  EXPECT_EQ(Tree(Root()), Updated());
}

TEST_F(StagingTest, StagingThatIsNeverCommittedLeavesTheGameAsItWas) {
  const auto before = Tree(Root());
  {
    // The inner block ends the object's life before the tree is read, so what its destructor
    // cleans up is part of the check.
    TGXStaging staging(Root());
    StageUpdate(staging);
  }
  EXPECT_EQ(Tree(Root()), before);
  // So does a run killed while staging: the next start removes what it staged.
  {
    TGXStaging staging(Root());
    StageUpdate(staging);
    // The copy is taken while the object lives, because its destructor removes the folder. Putting
    // the copy back afterwards gives what a killed process, which runs no destructor, would leave.
    fs::copy(StagingFolder(), fFolder / "killed", fs::copy_options::recursive);
  }
  fs::create_directories(StagingFolder().parent_path());
  fs::copy(fFolder / "killed", StagingFolder(), fs::copy_options::recursive);
  EXPECT_FALSE(FinishPendingCommit(Root(), fOnLog));
  EXPECT_EQ(Tree(Root()), before);
}

// A commit killed after any number of its steps: the staged files still there are those not yet moved.
// The next start carries the journal out to the end, and a second time changes nothing.
TEST_F(StagingTest, ACommitCutShortAfterAnyStepIsFinishedByTheNextStart) {
  std::vector<TGXCommitStep> steps;
  std::map<std::string, std::string> staged;
  {
    TGXStaging staging(Root());
    StageUpdate(staging);
    // Steps and staged contents are saved here because both are needed after the object and its
    // folder are gone.
    steps = staging.Steps();
    for (const auto& entry : fs::directory_iterator(StagingFolder()))
      staged[entry.path().filename().string()] = test::ReadFile(entry.path());
  }
  const auto pristine = Tree(Root());
  // The bound is inclusive: the last round is a kill after the final step but before the journal
  // was removed. With done = 2, a.txt and news/n.txt are in place and their staged files gone,
  // while gone.txt still exists, maps is missing and version says r1.
  for (std::size_t done = 0; done <= steps.size(); ++done) {
    SCOPED_TRACE(Format("%zu steps done", done));
    fs::remove_all(Root());
    test::MakeTree(Root(), {});
    // The map is sorted, so a folder such as "empty" comes before "empty/keep.log.txt" and exists
    // when its file is written.
    for (const auto& [path, content] : pristine) {
      if (content == "folder") {
        fs::create_directories(Root() / path);
      } else {
        test::WriteFile(Root() / path, content);
      }
    }
    // What the killed run did: the first steps carried out, the journal in place, the rest still staged.
    fs::create_directories(StagingFolder());
    for (const auto& [name, content] : staged) test::WriteFile(StagingFolder() / name, content);
    for (std::size_t i = 0; i < done; ++i) {
      const TGXCommitStep& step = steps[i];
      const fs::path target = Root() / ToForwardSlashes(step.Path);
      // These branches cover the three actions that StageUpdate queues. Another action would be
      // passed over silently, so a new kind of step there needs its branch here.
      if (step.Action == TGXCommitAction::caMove) {
        fs::create_directories(target.parent_path());
        fs::rename(StagingFolder() / step.Staged, target);
      } else if (step.Action == TGXCommitAction::caDeleteFile) {
        fs::remove(target);
      } else if (step.Action == TGXCommitAction::caMakeFolder) {
        fs::create_directories(target);
      }
    }
    // The journal lists the finished steps too. The next start must therefore accept a move whose
    // staged file is gone and a deletion whose target is gone.
    test::WriteFile(StagingFolder() / kCommitJournal, CommitJournalText(steps));

    EXPECT_TRUE(FinishPendingCommit(Root(), fOnLog));
    EXPECT_EQ(Tree(Root()), Updated());
    // False means that no commit was pending: the first call has removed the journal.
    EXPECT_FALSE(FinishPendingCommit(Root(), fOnLog));
    EXPECT_EQ(Tree(Root()), Updated());
  }
}

TEST_F(StagingTest, AFileDeletedAndThenWrittenAgainSurvivesASecondCommit) {
  std::vector<TGXCommitStep> steps;
  {
    TGXStaging staging(Root());
    // Add folds this deletion into the later move of the same path. Kept as a step of its own, it
    // would delete the new b.txt when the journal is carried out again, with no staged file left
    // to restore it.
    staging.Add({TGXCommitAction::caDeleteFile, "", "b.txt"});
    StageFile(staging, "b.txt", "new b");
    steps = staging.Steps();
    staging.Commit();
  }
  ASSERT_EQ(steps.size(), 1u) << "the deletion is part of the move";
  EXPECT_EQ(test::ReadFile(Root() / "b.txt"), "new b");
  // Killed before the journal went: the next start carries it out once more.
  fs::create_directories(StagingFolder());
  // The folder holds the journal but not the staged file, so the repeated move has to count as
  // done and leave b.txt alone.
  test::WriteFile(StagingFolder() / kCommitJournal, CommitJournalText(steps));
  EXPECT_TRUE(FinishPendingCommit(Root(), fOnLog));
  EXPECT_EQ(test::ReadFile(Root() / "b.txt"), "new b");
}

TEST_F(StagingTest, AJournalThatThisProgramDidNotWriteIsRemovedUnused) {
  const auto before = Tree(Root());
  // The last two texts come from CommitJournalText and are well formed; it is their paths that
  // must be refused. From the game folder, "..\\outside.txt" leads to the file written below,
  // whose loss would show.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"damaged", "veldmark commit journal 1\r\nmove 0001 a.t"},
      {"reaching out of the game",
       CommitJournalText({{TGXCommitAction::caDeleteFile, "", "..\\outside.txt"}})},
      {"into the launcher's folder",
       CommitJournalText({{TGXCommitAction::caDeleteFile, "", ".veldmark\\x"}})},
  };
  test::WriteFile(fFolder / "outside.txt", "keep");
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    fs::create_directories(StagingFolder());
    test::WriteFile(StagingFolder() / kCommitJournal, text);
    // Cleared for each case, so the single line expected below belongs to this journal.
    fLog.clear();
    EXPECT_FALSE(FinishPendingCommit(Root(), fOnLog));
    ASSERT_EQ(fLog.size(), 1u);
    EXPECT_TRUE(fLog[0].starts_with("The update journal is damaged")) << fLog[0];
    EXPECT_EQ(Tree(Root()), before);
    EXPECT_EQ(test::ReadFile(fFolder / "outside.txt"), "keep");
  }
}

TEST_F(StagingTest, LinksInTheLaunchersFolderAreRefusedNotFollowed) {
  const fs::path outside = fFolder / "outside";
  // Behind a link at .veldmark/staging, this journal would delete a.txt if it were carried out.
  // Behind one at .veldmark there is no staging folder, so there the refusal must come from the
  // link itself.
  test::MakeTree(outside, {{"journal", CommitJournalText({{TGXCommitAction::caDeleteFile, "", "a.txt"}})},
                           {"000001", "not ours"}});
  for (const char* link : {".veldmark", ".veldmark/staging"}) {
    SCOPED_TRACE(link);
    // remove_all deletes a link and not what it points to, so the outside folder survives into the
    // second round.
    fs::remove_all(Root() / ".veldmark");
    if (std::string(link) != ".veldmark") fs::create_directories(Root() / ".veldmark");
    std::error_code linkError;
    fs::create_directory_symlink(outside, Root() / link, linkError);
    // Some systems let only privileged users make links, so a failure here skips the test instead
    // of failing it.
    if (linkError) GTEST_SKIP() << "this system cannot make symbolic links here: " << linkError.message();
    const std::string refused = "\"" + (Root() / link).string() +
                                "\" is a symbolic link or no folder; the launcher does not follow it";
    try {
      FinishPendingCommit(Root(), fOnLog);
      ADD_FAILURE() << "a journal behind a link was read";
    } catch (const TGXError& error) {
      EXPECT_EQ(error.what(), refused);
    }
    try {
      // The constructor itself must throw, before anything can be staged.
      TGXStaging staging(Root());
      ADD_FAILURE() << "staged through a link";
    } catch (const TGXError& error) {
      EXPECT_EQ(error.what(), refused);
    }
    EXPECT_EQ(test::ReadFile(Root() / "a.txt"), "old a");
    // Still the two planted files: nothing was written or removed through the link.
    EXPECT_EQ(Tree(outside).size(), 2u);
    // A refused link stays where it is, whereas a damaged journal is removed and the start goes
    // on.
    EXPECT_TRUE(fs::is_symlink(Root() / link));
  }
}

}  // namespace
}  // namespace gx

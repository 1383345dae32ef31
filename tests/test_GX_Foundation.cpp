// The shared helpers: errors, assertions, checked arithmetic, text files and the main-thread queue.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "GX_Error.h"
#include "GX_MainQueue.h"
#include "GX_TextFile.h"
#include "TestSupport.h"

namespace gx {
namespace {

using test::ErrorOf;

// ErrorOf returns the text of the raised error, or "no error" when the call returns normally, so
// the last check shows that a true condition raises nothing. The unit name and line are arguments
// of the macro, not the place of the call.
TEST(ErrorTest, AssertionsNameTheUnitPathAndLine) {
  EXPECT_EQ(ErrorOf([] { GX_ASSERT(1 + 1 == 3, "GX_Patcher", 487); }),
            "Assertion failure (Utils_Common\\GameLauncher\\src\\GX_Patcher, line 487)");
  EXPECT_EQ(ErrorOf([] { GX_ASSERT_MSG(false, "Stream must be empty", "GX_ServerAPI", 148); }),
            "Stream must be empty (Utils_Common\\GameLauncher\\src\\GX_ServerAPI, line 148)");
  EXPECT_EQ(ErrorOf([] { GX_ASSERT(true, "GX_Patcher", 1); }), "no error");
}

// Each failing case lies one step past a limit: 1 << 31 is 2147483648, one above the int32
// maximum, and 2^62 * 2 is 2^63, one above the int64 maximum. The passing cases land exactly on
// 2147483647.
TEST(ErrorTest, CheckedArithmeticRaisesInsteadOfWrapping) {
  EXPECT_EQ(ErrorOf([] { CheckedCast<std::int32_t>(std::int64_t{1} << 31); }), "Range check error");
  EXPECT_EQ(ErrorOf([] { CheckedCast<std::uint32_t>(-1); }), "Range check error");
  EXPECT_EQ(CheckedCast<std::int32_t>(std::int64_t{2147483647}), 2147483647);
  EXPECT_EQ(ErrorOf([] { CheckedAdd<std::int32_t>(2147483647, 1); }), "Integer overflow");
  EXPECT_EQ(ErrorOf([] { CheckedSub<std::int32_t>(-2147483647 - 1, 1); }), "Integer overflow");
  EXPECT_EQ(ErrorOf([] { CheckedMul<std::int64_t>(std::int64_t{1} << 62, 2); }), "Integer overflow");
  EXPECT_EQ(CheckedAdd<std::int32_t>(2147483646, 1), 2147483647);
}

TEST(TextFileTest, WritesCrLfAfterEveryLineWithoutMark) {
  test::TScratchFolder folder;
  WriteTextFile(folder / "t", {"one", "", "three"});
  EXPECT_EQ(test::ReadFile(folder / "t"), "one\r\n\r\nthree\r\n");
  // The file still holds the three lines written above, so an empty list must truncate it rather
  // than leave it alone.
  WriteTextFile(folder / "t", {});
  EXPECT_EQ(test::ReadFile(folder / "t"), "");
}

TEST(TextFileTest, ReadsEveryLineEndAndByteOrderMark) {
  using namespace std::string_view_literals;
  using TLines = std::vector<std::string>;
  // The sv suffix keeps the zero bytes of the UTF-16 cases, where a plain C string would end at
  // the first one. In "\r\r\n\n" the ends are CR, CR LF and LF, which makes three empty lines.
  const std::pair<std::string_view, TLines> cases[] = {
      {""sv, {}},
      {"a"sv, {"a"}},
      {"a\r\n"sv, {"a"}},
      {"a\r\n\r\n"sv, {"a", ""}},
      {"a\nb\rc\r\nd"sv, {"a", "b", "c", "d"}},
      {"\r\r\n\n"sv, {"", "", ""}},
      {"\xEF\xBB\xBF\xC3\xA9t\xC3\xA9\r\n"sv, {"\xC3\xA9t\xC3\xA9"}},
      {"\xFF\xFE\xE9\0t\0\r\0\n\0"sv, {"\xC3\xA9t"}},
      {"\xFE\xFF\0\xE9\0t\0\n"sv, {"\xC3\xA9t"}},
      // A surrogate pair, then an unpaired surrogate and a dangling byte, which become U+FFFD.
      {"\xFF\xFE\x3D\xD8\x00\xDE\x3D\xD8x"sv, {"\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD"}},
  };
  for (const auto& [bytes, lines] : cases) EXPECT_EQ(ReadTextLines(test::ToBytes(bytes)), lines) << bytes;
}

TEST(TextFileTest, TrimControlRemovesCodesUpToSpace) {
  EXPECT_EQ(TrimControl("\x01 \t a b \r\n"), "a b");
  EXPECT_EQ(TrimControl("   "), "");
}

TEST(MainQueueTest, RunsQueuedCallsInOrderOnTheDrainingThread) {
  TGXPlainQueue queue;
  std::vector<int> order;
  const auto mainThread = std::this_thread::get_id();
  std::jthread worker([&] {
    for (int i = 0; i < 100; ++i) {
      // The index is captured by value because the calls run after the loop has ended. The vector
      // needs no lock, as the draining thread alone touches it.
      queue.Queue([&, i] {
        EXPECT_EQ(std::this_thread::get_id(), mainThread);
        order.push_back(i);
      });
    }
  });
  worker.join();
  queue.Drain();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(MainQueueTest, SynchronizeWaitsForTheMainThread) {
  TGXPlainQueue queue;
  std::atomic<bool> ran{false};
  std::atomic<bool> returned{false};
  std::jthread worker([&] {
    queue.Synchronize([&] { ran = true; });
    returned = true;
  });
  // Draining takes the place of a join here: the worker is blocked in Synchronize until this
  // thread runs its call, so joining first would deadlock.
  EXPECT_TRUE(queue.DrainUntil([&] { return returned.load(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(ran);
  // On the main thread itself it runs at once.
  bool inline_ran = false;
  queue.Synchronize([&] { inline_ran = true; });
  EXPECT_TRUE(inline_ran);
}

TEST(MainQueueTest, CallsBoundToAGoneOwnerAreDropped) {
  TGXPlainQueue queue;
  int calls = 0;
  {
    TGXLifetime owner;
    queue.Queue(owner.Bind([&] { ++calls; }));
    queue.Drain();
    // Queued while the owner lives but drained after its scope has ended, so the count stays at
    // the 1 from the first call.
    queue.Queue(owner.Bind([&] { ++calls; }));
  }
  queue.Drain();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace gx

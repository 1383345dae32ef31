// The single-instance lock: its name per executable path, and the lock itself between handles of one
// process and between processes.
#include "GX_Mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "TestProcess.h"
#include "TestSupport.h"
#include "platform/GX_Platform.h"

namespace gx {
namespace {

namespace fs = std::filesystem;

TEST(MutexLockNameTest, TurnsAnExecutablePathIntoOneFileName) {
  const std::string deep = "/" + std::string(390, 'a') + "/Launcher";
  ASSERT_EQ(deep.size(), 400u);
  struct TCase {
    std::string Path;
    std::string Name;
  };
  const TCase cases[] = {
      {"C:\\Games\\Launcher.exe", "C-Games-Launcher.exe"},
      {"D:\\X\\Launcher.exe", "D-X-Launcher.exe"},
      {"/opt/veldmark/Launcher", "-opt-veldmark-Launcher"},
      {"C:/Games\\Veldmark/Launcher.exe", "C-Games-Veldmark-Launcher.exe"},
      {"a:b::c", "abc"},
      {"", ""},
      // Too long for a file name: the end names the executable and its nearest folders.
      {deep, std::string(246, 'a') + "-Launcher"},
      {std::string(255, 'n'), std::string(255, 'n')},
      {"x" + std::string(255, 'n'), std::string(255, 'n')},
      // The colon goes before the length is counted, so this one still fits whole.
      {"C:\\" + std::string(253, 'y'), "C-" + std::string(253, 'y')},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(MutexLockName(c.Path), c.Name) << c.Path;
  }
}

// Every lock of a test lives in a folder of its own, so nothing is left in the user's runtime folder and
// no other run of the program holds a lock the test wants. Where locks are named system objects rather than
// files (Windows), the executable's path in that folder keeps them apart.
class MutexTest : public ::testing::Test {
 protected:
  MutexTest() { fs::permissions(fFolder.Path(), fs::perms::owner_all); }

  test::TScratchFolder fFolder;
  test::TScopedVariable fRuntime{"XDG_RUNTIME_DIR", platform::PathText(fFolder.Path())};
  const std::string fExecutable = platform::PathText(fFolder / "opt" / "veldmark" / "Launcher");
};

TEST_F(MutexTest, OneHolderPerNameWithinAProcess) {
  TGXMutexHandle first;
  ASSERT_TRUE(TryMutexLock(fExecutable, first));
  EXPECT_NE(first, nullptr);
#ifndef _WIN32
  EXPECT_TRUE(fs::is_regular_file(fFolder / MutexLockName(fExecutable)));
#endif

  TGXMutexHandle second;
  EXPECT_FALSE(TryMutexLock(fExecutable, second));
  EXPECT_NE(second, nullptr) << "the handle is stored also when another holder has the lock";
  MutexUnlock(second);
  EXPECT_EQ(second, nullptr);

  // Giving up a handle that did not get the lock must not free the holder's.
  TGXMutexHandle third;
  EXPECT_FALSE(TryMutexLock(fExecutable, third));
  MutexUnlock(third);

  // Another executable path is another lock.
  TGXMutexHandle other;
  EXPECT_TRUE(TryMutexLock(platform::PathText(fFolder / "opt" / "other" / "Launcher"), other));
  MutexUnlock(other);

  MutexUnlock(first);
  EXPECT_EQ(first, nullptr);
  // A second unlock does nothing.
  MutexUnlock(first);
  EXPECT_EQ(first, nullptr);

  TGXMutexHandle again;
  EXPECT_TRUE(TryMutexLock(fExecutable, again));
  MutexUnlock(again);
  EXPECT_EQ(again, nullptr);
}

// Run by AKilledHolderFreesTheLock as a process of its own (this test program again): takes the lock it is
// told and holds it until it is killed.
TEST(MutexHolder, DISABLED_HoldsTheLockUntilKilled) {
  const char* name = std::getenv("VELDMARK_TEST_LOCK");
  ASSERT_NE(name, nullptr);
  TGXMutexHandle handle;
  std::cout << (TryMutexLock(name, handle) ? "lock taken" : "lock not taken") << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

TEST_F(MutexTest, AKilledHolderFreesTheLock) {
  test::TChildProcess child({platform::PathText(platform::ProgramFile()), "--gtest_also_run_disabled_tests",
                             "--gtest_filter=MutexHolder.DISABLED_HoldsTheLockUntilKilled"},
                            {{}, {{"VELDMARK_TEST_LOCK", fExecutable}}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (child.OutSoFar().find("lock ") == std::string::npos && child.Running() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(child.OutSoFar().find("lock taken"), std::string::npos)
      << "the child could not take the lock: " << child.OutSoFar();

  TGXMutexHandle handle;
  EXPECT_FALSE(TryMutexLock(fExecutable, handle)) << "the child holds the lock";
  MutexUnlock(handle);

  child.Kill();
  const test::TProcessResult killed = child.Wait(std::chrono::seconds(60));
  ASSERT_FALSE(killed.TimedOut);
  ASSERT_EQ(killed.ExitCode, 128 + 9) << "killed, as by SIGKILL";

  EXPECT_TRUE(TryMutexLock(fExecutable, handle)) << "a killed holder must not keep the lock";
  MutexUnlock(handle);
}

}  // namespace
}  // namespace gx

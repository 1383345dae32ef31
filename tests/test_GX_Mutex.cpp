// The single-instance lock: its name per executable path, and the lock itself between handles of one
// process and between processes.
#include "GX_Mutex.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "TestSupport.h"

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
// no other run of the program holds a lock the test wants.
class MutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* previous = std::getenv("XDG_RUNTIME_DIR")) fPreviousRuntime = previous;
    fs::permissions(fFolder.Path(), fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", fFolder.Path().c_str(), 1);
  }
  void TearDown() override {
    if (fPreviousRuntime) {
      ::setenv("XDG_RUNTIME_DIR", fPreviousRuntime->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

  test::TScratchFolder fFolder;
  std::optional<std::string> fPreviousRuntime;
  const std::string fExecutable = "/opt/veldmark/Launcher";
};

TEST_F(MutexTest, OneHolderPerNameWithinAProcess) {
  TGXMutexHandle first;
  ASSERT_TRUE(TryMutexLock(fExecutable, first));
  EXPECT_NE(first, nullptr);
  EXPECT_TRUE(fs::is_regular_file(fFolder / MutexLockName(fExecutable)));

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
  EXPECT_TRUE(TryMutexLock("/opt/other/Launcher", other));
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

TEST_F(MutexTest, AKilledHolderFreesTheLock) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    TGXMutexHandle handle;
    char taken = '0';
    try {
      taken = TryMutexLock(fExecutable, handle) ? '1' : '0';
    } catch (...) {
      taken = 'e';
    }
    (void)!::write(report[1], &taken, 1);
    // Holds the lock until it is killed; the parent never lets it run the tests' exit path.
    for (;;) ::pause();
  }
  ::close(report[1]);
  char taken = 0;
  const ssize_t got = ::read(report[0], &taken, 1);
  ::close(report[0]);
  if (got != 1 || taken != '1') {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    FAIL() << "the child could not take the lock";
  }

  TGXMutexHandle handle;
  EXPECT_FALSE(TryMutexLock(fExecutable, handle)) << "the child holds the lock";
  MutexUnlock(handle);

  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  EXPECT_TRUE(TryMutexLock(fExecutable, handle)) << "a killed holder must not keep the lock";
  MutexUnlock(handle);
}

}  // namespace
}  // namespace gx

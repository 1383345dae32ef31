/*
 * Starts a child with posix_spawn, its standard output and error going to anonymous memory files,
 * and collects its end with waitpid. The constructor builds the argument and environment arrays
 * and the file actions, then spawns. Running, Wait and the destructor learn of the end through
 * Reap, which stores the exit code once in fExitCode. From then on the pid is neither signalled
 * nor waited for, since the system may give it to another process. The memory files stay readable
 * until the destructor closes them.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "GX_Error.h"
#include "TestProcess.h"

extern char** environ;

namespace gx::test {

namespace {

using namespace std::chrono_literals;

int CaptureFile(const char* aName) {
  // Close-on-exec keeps the descriptor out of children that other threads start; the dup2 copies
  // made for this child do not carry the flag.
  const int handle = ::memfd_create(aName, MFD_CLOEXEC);
  if (handle < 0) RaiseError(Format("memfd_create failed. %s", std::strerror(errno)));
  return handle;
}

// Reads from the start at an offset of its own. The child's descriptors are duplicates that share
// this one's file position, so a plain read would move the place where the child writes next.
std::string ReadAll(std::intptr_t aHandle) {
  std::string text;
  char buffer[65536];
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(static_cast<int>(aHandle), buffer, sizeof(buffer), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
  return text;
}

// posix_spawn's file actions and attributes, freed however the start ends.
struct TSpawnSetup {
  posix_spawn_file_actions_t Actions;
  TSpawnSetup() {
    if (::posix_spawn_file_actions_init(&Actions) != 0) RaiseError("posix_spawn_file_actions_init failed");
  }
  ~TSpawnSetup() { ::posix_spawn_file_actions_destroy(&Actions); }
  TSpawnSetup(const TSpawnSetup&) = delete;
  TSpawnSetup& operator=(const TSpawnSetup&) = delete;
};

}  // namespace

TChildProcess::TChildProcess(const std::vector<std::string>& aArguments, const TProcessOptions& aOptions) {
  if (aArguments.empty()) RaiseError("No program given");
  fOut = CaptureFile("stdout");
  fErr = CaptureFile("stderr");
  // The destructor does not run for a constructor that throws, so the files are closed here.
  try {
    std::vector<char*> argv;
    for (const std::string& argument : aArguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> current;
    for (char** entry = environ; *entry != nullptr; ++entry) current.emplace_back(*entry);
    std::vector<std::string> environment = ChildEnvironment(current, aOptions, false);
    std::vector<char*> envp;
    // These pointers lead into environment's strings, which must stay unchanged until the spawn.
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);

    TSpawnSetup setup;
    // No input: a child that waits for it would hang the test instead of failing it.
    bool ready = ::posix_spawn_file_actions_addopen(&setup.Actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
                 ::posix_spawn_file_actions_adddup2(&setup.Actions, static_cast<int>(fOut), 1) == 0 &&
                 ::posix_spawn_file_actions_adddup2(&setup.Actions, static_cast<int>(fErr), 2) == 0;
    if (ready && !aOptions.Folder.empty()) {
      // The folder changes before the program is executed, so a relative program path is looked up
      // from Folder.
      ready = ::posix_spawn_file_actions_addchdir_np(&setup.Actions, aOptions.Folder.c_str()) == 0;
    }
    if (!ready) RaiseError("Cannot prepare the start of " + aArguments.front());
    const int result = ::posix_spawn(&fPid, argv[0], &setup.Actions, nullptr, argv.data(), envp.data());
    if (result != 0) {
      fPid = 0;
      RaiseError(Format("Cannot start \"%s\". %s", argv[0], std::strerror(result)));
    }
  } catch (...) {
    ::close(static_cast<int>(fOut));
    ::close(static_cast<int>(fErr));
    throw;
  }
}

TChildProcess::~TChildProcess() {
  if (fPid != 0 && !fExitCode) {
    ::kill(fPid, SIGKILL);
    Reap(true);
  }
  ::close(static_cast<int>(fOut));
  ::close(static_cast<int>(fErr));
}

bool TChildProcess::Reap(bool aBlock) {
  if (fExitCode) return true;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(fPid, &status, aBlock ? 0 : WNOHANG);
    if (done == fPid) {
      // A child ended by SIGKILL (9) gives 137; one that returns 3 gives 3.
      fExitCode = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return true;
    }
    if (done == 0) return false;
    if (errno == EINTR) continue;
    RaiseError(Format("waitpid failed. %s", std::strerror(errno)));
  }
}

bool TChildProcess::Running() {
  return !Reap(false);
}

void TChildProcess::Kill() {
  Signal(SIGKILL);
}

void TChildProcess::Signal(int aSignal) {
  if (!fExitCode) ::kill(fPid, aSignal);
}

TProcessResult TChildProcess::Wait(std::chrono::milliseconds aLimit) {
  const auto deadline = std::chrono::steady_clock::now() + aLimit;
  while (!Reap(false)) {
    // The deadline is checked only after a failed Reap, so even with a limit of 0 a child that has
    // already ended is not marked as timed out.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(fPid, SIGKILL);
      Reap(true);
      fTimedOut = true;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  TProcessResult result;
  result.ExitCode = *fExitCode;
  result.Out = ReadAll(fOut);
  result.Err = ReadAll(fErr);
  result.TimedOut = fTimedOut;
  return result;
}

std::string TChildProcess::OutSoFar() const {
  return ReadAll(fOut);
}

}  // namespace gx::test

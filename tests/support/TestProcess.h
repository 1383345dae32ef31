// Runs real programs for the tests: from an argument vector (never through a shell), in a chosen folder,
// with extra environment variables, their standard output and error captured in full.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gx::test {

struct TProcessOptions {
  // The child's current folder; empty keeps the caller's.
  std::filesystem::path Folder;
  // Added to (or replacing in) the caller's environment; a variable without a value is removed, so a
  // setting of the machine running the tests cannot leak into the child.
  std::vector<std::pair<std::string, std::optional<std::string>>> Environment;
};

struct TProcessResult {
  // The exit code, or 128 + the signal number when a signal ended the child.
  int ExitCode = -1;
  std::string Out;
  std::string Err;
  // The child outlived the limit given to Wait and was killed; its exit code and output say nothing then.
  bool TimedOut = false;
};

// A child process started without waiting. Its output goes to anonymous in-memory files rather than
// pipes, so a child that writes much is never blocked by a test that is busy elsewhere. A child still
// running when its owner goes is killed and reaped, so no test leaves a process behind.
class TChildProcess {
 public:
  // Raises TGXError when the program cannot be started (not found, not executable, bad folder).
  TChildProcess(const std::vector<std::string>& aArguments, const TProcessOptions& aOptions);
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  pid_t Pid() const { return fPid; }
  // True while the child has not ended (a zombie that was not reaped counts as ended).
  bool Running();
  // Sends aSignal unless the child has already been reaped.
  void Signal(int aSignal);
  // Waits up to aLimit for the end; a child still running then is killed and marked as timed out. The
  // output is everything the child wrote; later calls return the same result.
  TProcessResult Wait(std::chrono::milliseconds aLimit);
  // What the child has written to standard output so far.
  std::string OutSoFar() const;

 private:
  bool Reap(bool aBlock);

  pid_t fPid = 0;
  int fOut = -1;
  int fErr = -1;
  std::optional<int> fStatus;
  bool fTimedOut = false;
};

// Starts the program and waits for it (see TChildProcess::Wait).
TProcessResult RunProcess(const std::vector<std::string>& aArguments, const TProcessOptions& aOptions,
                          std::chrono::milliseconds aLimit);

// The lines of a program's text output: split at "\n", without the empty rest after a final line break.
std::vector<std::string> OutputLines(const std::string& aText);

}  // namespace gx::test

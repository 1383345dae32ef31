// Runs real programs for the tests: from an argument vector (never through a shell), in a chosen folder,
// with extra environment variables, their standard output and error captured in full.
#pragma once

#ifndef _WIN32
#include <sys/types.h>
#endif

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gx::test {

#ifdef _WIN32
using TProcessId = unsigned long;
#else
using TProcessId = pid_t;
#endif

struct TProcessOptions {
  // The child's current folder; empty keeps the caller's.
  std::filesystem::path Folder;
  // Added to (or replacing in) the caller's environment; a variable without a value is removed, so a
  // setting of the machine running the tests cannot leak into the child.
  std::vector<std::pair<std::string, std::optional<std::string>>> Environment;
};

struct TProcessResult {
  // The exit code, or 128 + the signal number when a signal ended the child (Kill counts as SIGKILL on
  // every system).
  int ExitCode = -1;
  std::string Out;
  std::string Err;
  // The child outlived the limit given to Wait and was killed; its exit code and output say nothing then.
  bool TimedOut = false;
};

// A child process started without waiting. Its output goes to files that have no name (or lose it when
// closed) rather than to pipes, so a child that writes much is never blocked by a test that is busy
// elsewhere, and nothing the child leaves running can hold a test's pipe open. A child still running when
// its owner goes is killed and reaped, so no test leaves a process behind.
class TChildProcess {
 public:
  // Raises TGXError when the program cannot be started (not found, not executable, bad folder). The
  // program is aArguments[0] as given: no search path is tried.
  TChildProcess(const std::vector<std::string>& aArguments, const TProcessOptions& aOptions);
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  TProcessId Pid() const { return fPid; }
  // True while the child has not ended (a zombie that was not reaped counts as ended).
  bool Running();
  // Ends the child at once, as SIGKILL does, unless it has already been reaped.
  void Kill();
#ifndef _WIN32
  // Sends aSignal unless the child has already been reaped.
  void Signal(int aSignal);
#endif
  // Waits up to aLimit for the end; a child still running then is killed and marked as timed out. The
  // output is everything the child wrote; later calls return the same result.
  TProcessResult Wait(std::chrono::milliseconds aLimit);
  // What the child has written to standard output so far.
  std::string OutSoFar() const;

 private:
  bool Reap(bool aBlock);

  TProcessId fPid = 0;
  // The system's objects: on POSIX the output's descriptors; on Windows the process and the output's
  // handles.
  std::intptr_t fProcess = 0;
  std::intptr_t fOut = -1;
  std::intptr_t fErr = -1;
  // The exit code once the child has been reaped, as TProcessResult gives it.
  std::optional<int> fExitCode;
  bool fTimedOut = false;
};

// Starts the program and waits for it (see TChildProcess::Wait).
TProcessResult RunProcess(const std::vector<std::string>& aArguments, const TProcessOptions& aOptions,
                          std::chrono::milliseconds aLimit);

// The lines of a program's text output: split at "\n", without the empty rest after a final line break.
std::vector<std::string> OutputLines(const std::string& aText);

// The child's environment: aCurrent ("NAME=value" each) with aOptions' changes, each variable once and
// sorted by name. With aIgnoreCase, names that differ only in ASCII case are one variable, as on Windows.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& aCurrent,
                                          const TProcessOptions& aOptions, bool aIgnoreCase);

}  // namespace gx::test

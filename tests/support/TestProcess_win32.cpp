/*
 * Starts a child with CreateProcessW, its output going to temporary files that delete themselves,
 * and collects its end by waiting on the process handle. The constructor builds the command line
 * and the environment block, opens the files and NUL, and passes only those three handles on.
 * Guards own each handle until the process exists; then the process and the two reading handles
 * move into the object. Running, Wait and the destructor learn of the end through Reap, which
 * stores the exit code in fExitCode, and reading the output works before and after that.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>

#include "GX_Error.h"
#include "TestProcess.h"
#include "platform/GX_Platform.h"

namespace gx::test {

namespace {

using namespace std::chrono_literals;

// What TerminateProcess leaves as the exit code: the same as a POSIX child killed by SIGKILL reports.
constexpr UINT kKilledExitCode = 128 + 9;

HANDLE Native(std::intptr_t aHandle) {
  return reinterpret_cast<HANDLE>(aHandle);
}

std::intptr_t Stored(HANDLE aHandle) {
  return reinterpret_cast<std::intptr_t>(aHandle);
}

// A handle closed however the start ends.
struct THandle {
  HANDLE Value = INVALID_HANDLE_VALUE;
  THandle() = default;
  explicit THandle(HANDLE aValue) : Value(aValue) {}
  ~THandle() {
    if (Value != INVALID_HANDLE_VALUE && Value != nullptr) CloseHandle(Value);
  }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  HANDLE Release() { return std::exchange(Value, INVALID_HANDLE_VALUE); }
};

// Call this right after the failed function: another system call in between may replace the last
// error that the text is made from.
[[noreturn]] void RaiseLastError(const std::string& aWhat) {
  RaiseError(aWhat + ". " + platform::LastErrorText());
}

// The file that takes one of the child's outputs, and the handle the child writes it through. The file is
// deleted when the last handle closes, also after a kill. The child gets a handle of its own, so that its
// writes and the reads here never share a file position.
HANDLE CaptureFile(const wchar_t* aPrefix, THandle& aChildHandle) {
  wchar_t folder[MAX_PATH + 1];
  wchar_t name[MAX_PATH + 1];
  if (GetTempPathW(MAX_PATH + 1, folder) == 0 || GetTempFileNameW(folder, aPrefix, 0, name) == 0) {
    RaiseLastError("Cannot make a file for a child's output");
  }
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // GetTempFileNameW has already created the file to reserve its name, so CREATE_ALWAYS opens that
  // file again and empties it. This handle is not inheritable, unlike the child's.
  const HANDLE reader = CreateFileW(name, GENERIC_READ | DELETE, kShareAll, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (reader == INVALID_HANDLE_VALUE) {
    // The clean-up may change the last error, so it is kept and put back for the message.
    const DWORD error = GetLastError();
    DeleteFileW(name);
    SetLastError(error);
    RaiseLastError("Cannot make a file for a child's output");
  }
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // The sharing mode has to include FILE_SHARE_DELETE, because the reader is already open with
  // DELETE access; without it this open would fail with a sharing violation.
  aChildHandle.Value = CreateFileW(name, GENERIC_WRITE, kShareAll, &inherited, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_TEMPORARY, nullptr);
  if (aChildHandle.Value == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // Closing the reader also deletes the file, so no DeleteFileW is needed here.
    CloseHandle(reader);
    SetLastError(error);
    RaiseLastError("Cannot make a file for a child's output");
  }
  return reader;
}

std::string ReadAll(std::intptr_t aHandle) {
  std::string text;
  char buffer[65536];
  for (std::uint64_t offset = 0;;) {
    // The position goes in two halves: offset 0x100000005 gives Offset 5 and OffsetHigh 1. A read
    // at the end of the file fails or gives no bytes, and either ends the loop.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(Native(aHandle), buffer, sizeof(buffer), &got, &at) || got == 0) break;
    text.append(buffer, got);
    offset += got;
  }
  return text;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> variables;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return variables;
  // The block is a row of zero-terminated strings closed by an empty one; the 1 added steps over
  // each terminator.
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wstring_view(entry).size() + 1) {
    variables.push_back(platform::Utf8Text(entry));
  }
  FreeEnvironmentStringsW(block);
  return variables;
}

// The attribute list that limits what the child inherits to its three standard handles: other tests'
// children, started meanwhile on other threads, must not get this child's output files.
class TInheritedHandles {
 public:
  explicit TInheritedHandles(std::vector<HANDLE> aHandles) : fHandles(std::move(aHandles)) {
    SIZE_T size = 0;
    // This first call is expected to fail: with no buffer it only tells the size needed.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    fBuffer = std::make_unique<std::byte[]>(size);
    const auto list = List();
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size))
      RaiseLastError("Cannot prepare a child's start");
    fReady = true;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, fHandles.data(),
                                   fHandles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      RaiseLastError("Cannot prepare a child's start");
    }
  }
  ~TInheritedHandles() {
    if (fReady) DeleteProcThreadAttributeList(List());
  }
  TInheritedHandles(const TInheritedHandles&) = delete;
  TInheritedHandles& operator=(const TInheritedHandles&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST List() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(fBuffer.get());
  }

 private:
  // The attribute list keeps a pointer to this array instead of a copy, so the array must live,
  // unmoved, as long as the list.
  std::vector<HANDLE> fHandles;
  std::unique_ptr<std::byte[]> fBuffer;
  bool fReady = false;
};

}  // namespace

TChildProcess::TChildProcess(const std::vector<std::string>& aArguments, const TProcessOptions& aOptions) {
  if (aArguments.empty()) RaiseError("No program given");
  const std::string& program = aArguments.front();
  // The runtime reads the program's name up to the next quote, with no escapes.
  if (program.find('"') != std::string::npos) RaiseError("A program name cannot hold a quote");
  std::wstring line = L"\"" + platform::WideText(program) + L"\"";
  for (std::size_t i = 1; i < aArguments.size(); ++i) {
    line += L' ';
    platform::AppendQuotedArgument(line, platform::WideText(aArguments[i]));
  }
  std::wstring environment;
  // Names are matched without case, so a changed "PATH" replaces an inherited "Path" instead of
  // standing beside it.
  for (const std::string& variable : ChildEnvironment(CurrentEnvironment(), aOptions, true)) {
    environment += platform::WideText(variable);
    environment += L'\0';
  }
  // One more zero ends the block: A=1 and B=2 become "A=1", zero, "B=2", zero, zero.
  environment += L'\0';

  // The child's ends close when the constructor returns, on success too. The child then has its
  // own inherited copies, and the object keeps only the readers.
  THandle childOut;
  THandle childErr;
  THandle out(CaptureFile(L"out", childOut));
  THandle err(CaptureFile(L"err", childErr));
  // No input: a child that waits for it would hang the test instead of failing it.
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  THandle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                            OPEN_EXISTING, 0, nullptr));
  if (input.Value == INVALID_HANDLE_VALUE) RaiseLastError("Cannot open NUL for a child's input");
  TInheritedHandles handles({input.Value, childOut.Value, childErr.Value});

  STARTUPINFOEXW startup{};
  // The size is that of the extended structure, which goes together with
  // EXTENDED_STARTUPINFO_PRESENT below; the attribute list is read only then.
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.Value;
  startup.StartupInfo.hStdOutput = childOut.Value;
  startup.StartupInfo.hStdError = childErr.Value;
  startup.lpAttributeList = handles.List();
  PROCESS_INFORMATION process{};
  const std::filesystem::path application = platform::PathFromText(program);
  const std::wstring folder = aOptions.Folder.native();
  // Handle inheritance must be on for the list to work; the list then narrows it. The command line
  // is passed as a writable buffer because CreateProcessW may change it.
  if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                      environment.data(), folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo,
                      &process)) {
    RaiseLastError(Format("Cannot start \"%s\"", program.c_str()));
  }
  // Closing the thread's handle does not end the thread; only the process handle is needed later.
  CloseHandle(process.hThread);
  fProcess = Stored(process.hProcess);
  fPid = process.dwProcessId;
  fOut = Stored(out.Release());
  fErr = Stored(err.Release());
}

TChildProcess::~TChildProcess() {
  if (fProcess != 0) {
    if (!fExitCode) {
      TerminateProcess(Native(fProcess), kKilledExitCode);
      Reap(true);
    }
    CloseHandle(Native(fProcess));
  }
  CloseHandle(Native(fOut));
  CloseHandle(Native(fErr));
}

bool TChildProcess::Reap(bool aBlock) {
  if (fExitCode) return true;
  const DWORD waited = WaitForSingleObject(Native(fProcess), aBlock ? INFINITE : 0);
  if (waited == WAIT_TIMEOUT) return false;
  DWORD code = 0;
  // The code is read only once the wait has succeeded: for a running process GetExitCodeProcess
  // also succeeds, but gives STILL_ACTIVE (259).
  if (waited != WAIT_OBJECT_0 || !GetExitCodeProcess(Native(fProcess), &code)) {
    RaiseLastError("Cannot wait for a child");
  }
  // Codes above the range of int turn negative: 0xC0000005, an access violation, becomes
  // -1073741819.
  fExitCode = static_cast<int>(code);
  return true;
}

bool TChildProcess::Running() {
  return !Reap(false);
}

void TChildProcess::Kill() {
  // The exit code is not stored here; the next Reap fetches it once the process has really ended.
  if (!fExitCode) TerminateProcess(Native(fProcess), kKilledExitCode);
}

TProcessResult TChildProcess::Wait(std::chrono::milliseconds aLimit) {
  const auto deadline = std::chrono::steady_clock::now() + aLimit;
  while (!Reap(false)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The rest is cut to whole milliseconds, so less than 1 ms left already counts as over.
    if (left <= 0ms) {
      TerminateProcess(Native(fProcess), kKilledExitCode);
      Reap(true);
      fTimedOut = true;
      break;
    }
    // Waits on the process itself, so its end is noticed at once. Slices of at most 1000 ms keep a
    // huge limit within a DWORD; a limit of 2500 ms takes waits of about 1000, 1000 and 500.
    WaitForSingleObject(Native(fProcess), static_cast<DWORD>(std::min<std::int64_t>(left.count(), 1000)));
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

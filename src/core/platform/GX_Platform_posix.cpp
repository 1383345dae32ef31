#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "../GX_Error.h"
#include "GX_Platform.h"

extern char** environ;

namespace gx::platform {

std::string LastErrorText() {
  return std::strerror(errno);
}

TGXFileHandle OpenFileForReading(const std::filesystem::path& aFileName, std::int64_t& aSize) {
  const int handle = ::open(aFileName.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (handle >= 0 && ::fstat(handle, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(handle);
    errno = EISDIR;
    RaiseError(Format("Cannot open file \"%s\". %s", aFileName.c_str(), LastErrorText().c_str()));
  }
  if (handle < 0 || ::fstat(handle, &info) != 0) {
    const std::string reason = LastErrorText();
    if (handle >= 0) ::close(handle);
    RaiseError(Format("Cannot open file \"%s\". %s", aFileName.c_str(), reason.c_str()));
  }
  // Whole game files are read front to back once; tell the kernel so it reads ahead generously.
  ::posix_fadvise(handle, 0, 0, POSIX_FADV_SEQUENTIAL);
  aSize = info.st_size;
  return handle;
}

std::size_t ReadFile(TGXFileHandle aHandle, const std::filesystem::path& aFileName, void* aBuffer,
                     std::size_t aCount) {
  for (;;) {
    const ssize_t got = ::read(aHandle, aBuffer, aCount);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    RaiseError(Format("Read error on \"%s\". %s", aFileName.c_str(), LastErrorText().c_str()));
  }
}

void CloseFile(TGXFileHandle aHandle) noexcept {
  if (aHandle >= 0) ::close(aHandle);
}

void WriteWholeFile(const std::filesystem::path& aFileName, std::span<const std::uint8_t> aBytes) {
  const int handle = ::open(aFileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (handle < 0) {
    RaiseError(Format("Cannot create file \"%s\". %s", aFileName.c_str(), LastErrorText().c_str()));
  }
  std::size_t written = 0;
  while (written < aBytes.size()) {
    const ssize_t put = ::write(handle, aBytes.data() + written, aBytes.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      const std::string reason = LastErrorText();
      ::close(handle);
      RaiseError(Format("Write error on \"%s\". %s", aFileName.c_str(), reason.c_str()));
    }
    written += static_cast<std::size_t>(put);
  }
  if (::close(handle) != 0) {
    RaiseError(Format("Write error on \"%s\". %s", aFileName.c_str(), LastErrorText().c_str()));
  }
}

TGXFileWriter::TGXFileWriter(const std::filesystem::path& aTarget) : fTarget(aTarget) {
  // A hidden name with a random part: never the name of a game file, never shared by two writers.
  std::string pattern =
      (aTarget.parent_path() / ("." + aTarget.filename().string() + ".XXXXXX" + kPartialSuffix)).string();
  fHandle = ::mkostemps(pattern.data(), static_cast<int>(std::strlen(kPartialSuffix)), O_CLOEXEC);
  if (fHandle < 0) {
    RaiseError(Format("Cannot create file \"%s\". %s", aTarget.c_str(), LastErrorText().c_str()));
  }
  fTemporary = pattern;
}

TGXFileWriter::~TGXFileWriter() {
  if (fHandle >= 0) {
    ::close(fHandle);
    ::unlink(fTemporary.c_str());
  }
}

void TGXFileWriter::Write(const void* aData, std::size_t aCount) {
  const auto* bytes = static_cast<const std::uint8_t*>(aData);
  std::size_t written = 0;
  while (written < aCount) {
    const ssize_t put = ::write(fHandle, bytes + written, aCount - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      RaiseError(Format("Write error on \"%s\". %s", fTarget.c_str(), LastErrorText().c_str()));
    }
    written += static_cast<std::size_t>(put);
  }
}

void TGXFileWriter::Commit(std::uint32_t aMode, const std::function<void()>& aBeforeRename) {
  if (::fchmod(fHandle, static_cast<mode_t>(aMode)) != 0 || ::fsync(fHandle) != 0) {
    RaiseError(Format("Write error on \"%s\". %s", fTarget.c_str(), LastErrorText().c_str()));
  }
  if (aBeforeRename) aBeforeRename();
  const int handle = fHandle;
  fHandle = -1;
  if (::close(handle) != 0 || ::rename(fTemporary.c_str(), fTarget.c_str()) != 0) {
    const std::string reason = LastErrorText();
    ::unlink(fTemporary.c_str());
    RaiseError(Format("Write error on \"%s\". %s", fTarget.c_str(), reason.c_str()));
  }
  // The rename itself must survive a power cut too.
  const int folder = ::open(fTarget.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
}

void RemovePartialFiles(const std::filesystem::path& aRoot) noexcept {
  std::error_code error;
  const std::string suffix = kPartialSuffix;
  std::vector<std::filesystem::path> leftovers;
  for (std::filesystem::recursive_directory_iterator it(aRoot, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() > suffix.size() + 1 && name.front() == '.' && name.ends_with(suffix) &&
        it->is_regular_file(error)) {
      leftovers.push_back(it->path());
    }
  }
  for (const auto& leftover : leftovers) std::filesystem::remove(leftover, error);
}

std::optional<std::uint32_t> FileMode(const std::filesystem::path& aFileName) {
  struct stat info {};
  if (::stat(aFileName.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(info.st_mode & 07777);
}

TGXProcessHandle StartProcess(const std::vector<std::string>& aArguments, bool aBelowNormalPriority,
                              std::string& aError) {
  if (aArguments.empty() || aArguments.front().empty()) {
    aError = "No program given";
    return 0;
  }
  std::vector<char*> argv;
  argv.reserve(aArguments.size() + 1);
  for (const std::string& argument : aArguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int result = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (result != 0) {
    aError = std::strerror(result);
    return 0;
  }
  if (aBelowNormalPriority) ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 10);
  return static_cast<TGXProcessHandle>(pid);
}

int WaitForProcess(TGXProcessHandle aProcess) {
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(static_cast<pid_t>(aProcess), &status, 0);
    if (done >= 0) break;
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::filesystem::path ProgramFolder() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) RaiseError(Format("Cannot find the program's folder. %s", error.message().c_str()));
  return self.parent_path();
}

void SetCurrentThreadName(const std::string& aName) noexcept {
  // Linux takes at most 15 bytes and refuses longer names outright.
  ::pthread_setname_np(::pthread_self(), aName.substr(0, 15).c_str());
}

}  // namespace gx::platform

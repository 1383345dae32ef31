/*
 * Implements the platform layer with POSIX and Linux calls: files, folders, named locks, child
 * processes, shared libraries and program lookup. Objects that hold a descriptor own it, and
 * kNoHandle marks one that was closed or moved away, so destructors test for it. Sequential reads
 * and writes go through ReadSome and WriteAll, which retry interrupted calls and report failures
 * through RaiseSystemError. TGXFileWriter fills a hidden temporary file and renames it over the
 * target on Commit, so a reader of the target meets either the old file or the complete new one.
 * TGXFolder works relative to an open descriptor rather than by looking up its path again.
 */
#include <archive_entry.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <locale.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "../GX_Error.h"
#include "GX_Platform.h"

// Handed to the child in StartProcess and StartDetached, so that started programs inherit this
// process's environment.
extern char** environ;

namespace gx::platform {

// Reads errno as it stands, so it has to be called before any other call that could change it.
std::string LastErrorText() {
  return std::strerror(errno);
}

namespace {

// The one place where a system error becomes the program's error: "<what> \"<name>\". <reason>".
[[noreturn]] void RaiseSystemError(const char* aWhat, const std::filesystem::path& aName,
                                   int aError = errno) {
  // Without an explicit aError the caller's errno at the moment of the call is used. Callers that
  // clean up first, for example with close or unlink, save errno beforehand and pass it in, since
  // the clean-up may overwrite it.
  RaiseError(Format("%s \"%s\". %s", aWhat, PathText(aName).c_str(), std::strerror(aError)));
}

}  // namespace

namespace {

int Descriptor(TGXNativeHandle aHandle) {
  return static_cast<int>(aHandle);
}

// Returns what a single successful read delivers, which may be less than aCount; 0 means the end
// of the file. A caller that needs a full buffer has to loop, as TGXFolder::ReadFile does.
std::size_t ReadSome(int aHandle, const std::filesystem::path& aFileName, void* aBuffer, std::size_t aCount) {
  for (;;) {
    const ssize_t got = ::read(aHandle, aBuffer, aCount);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    RaiseSystemError("Read error on", aFileName);
  }
}

// Returns only when all bytes are handed to the system, or raises. A short write moves the start
// forward: with 10 bytes to write and 4 accepted, the next call gets bytes + 4 and a count of 6.
// An empty buffer makes no system call at all.
void WriteAll(int aHandle, const std::filesystem::path& aFileName, const void* aData, std::size_t aCount) {
  const auto* bytes = static_cast<const std::uint8_t*>(aData);
  std::size_t written = 0;
  while (written < aCount) {
    const ssize_t put = ::write(aHandle, bytes + written, aCount - written);
    if (put < 0 && errno == EINTR) continue;
    // A result of 0 counts as an error too, because the loop would otherwise spin without
    // progress.
    if (put <= 0) RaiseSystemError("Write error on", aFileName);
    written += static_cast<std::size_t>(put);
  }
}

}  // namespace

TGXFile TGXFile::OpenForReading(const std::filesystem::path& aFileName) {
  const int handle = ::open(aFileName.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  // Opening a folder with O_RDONLY succeeds here and would fail only at the first read, so it is
  // turned down now with EISDIR as the reason.
  if (handle >= 0 && ::fstat(handle, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(handle);
    RaiseSystemError("Cannot open file", aFileName, EISDIR);
  }
  if (handle < 0 || ::fstat(handle, &info) != 0) {
    // Saved before close, which may set errno itself. This branch serves both a failed open and a
    // failed fstat.
    const int error = errno;
    if (handle >= 0) ::close(handle);
    RaiseSystemError("Cannot open file", aFileName, error);
  }
  // Whole game files are read front to back once; tell the kernel so it reads ahead generously.
  ::posix_fadvise(handle, 0, 0, POSIX_FADV_SEQUENTIAL);
  // The size is the one at the time of opening; it does not follow later changes to the file.
  return TGXFile(handle, aFileName, info.st_size);
}

// Makes a nameless work file: the name is removed right after creation, while the open descriptor
// keeps the data alive. The system frees the space once the descriptor is closed, even if the
// process is killed. Since no name is left, error messages show the folder.
TGXFile TGXFile::CreateScratch(const std::filesystem::path& aFolder) {
  std::string pattern = (aFolder / ".vmscratch.XXXXXX").string();
  // mkostemp writes the letters it picked over the X characters, so pattern must be a writable
  // string and afterwards holds the real name for unlink.
  const int handle = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (handle < 0) RaiseSystemError("Cannot create file", pattern);
  ::unlink(pattern.c_str());
  return TGXFile(handle, aFolder, 0);
}

// The source is left with kNoHandle, so its destructor does not close the descriptor that now
// belongs to this object.
TGXFile::TGXFile(TGXFile&& aOther) noexcept
    : fHandle(std::exchange(aOther.fHandle, kNoHandle)),
      fName(std::move(aOther.fName)),
      fSize(aOther.fSize) {}

TGXFile& TGXFile::operator=(TGXFile&& aOther) noexcept {
  // Assigning an object to itself must do nothing; the steps below would close the very descriptor
  // they then keep.
  if (this != &aOther) {
    if (fHandle != kNoHandle) ::close(Descriptor(fHandle));
    fHandle = std::exchange(aOther.fHandle, kNoHandle);
    fName = std::move(aOther.fName);
    fSize = aOther.fSize;
  }
  return *this;
}

TGXFile::~TGXFile() {
  if (fHandle != kNoHandle) ::close(Descriptor(fHandle));
}

std::size_t TGXFile::Read(void* aBuffer, std::size_t aCount) {
  return ReadSome(Descriptor(fHandle), fName, aBuffer, aCount);
}

// Reads at a given offset with pread, which leaves the file position alone. Being noexcept, it
// reports failure as -1 instead of raising; 0 means aOffset is at or past the end, and a short
// count is possible.
std::int64_t TGXFile::ReadAt(std::uint64_t aOffset, void* aBuffer, std::size_t aCount) const noexcept {
  // off_t is signed, so a larger offset would turn negative in the cast below.
  if (aOffset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return -1;
  for (;;) {
    const ssize_t got = ::pread(Descriptor(fHandle), aBuffer, aCount, static_cast<off_t>(aOffset));
    if (got >= 0) return got;
    if (errno != EINTR) return -1;
  }
}

void TGXFile::Write(const void* aData, std::size_t aCount) {
  WriteAll(Descriptor(fHandle), fName, aData, aCount);
}

namespace {

// Shared by WriteWholeFile and AppendToFile, which differ only in the flag they add. It writes
// straight into the named file, so a failure part way leaves a partly written file behind.
void WriteToFile(const std::filesystem::path& aFileName, std::span<const std::uint8_t> aBytes, int aFlags) {
  // 0644 applies only when the file is created, and the process's umask may take bits away; an
  // existing file keeps its permissions.
  const int handle = ::open(aFileName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | aFlags, 0644);
  if (handle < 0) RaiseSystemError("Cannot create file", aFileName);
  // The descriptor is a plain int without an owner, so it has to be closed by hand before the
  // exception goes on.
  try {
    WriteAll(handle, aFileName, aBytes.data(), aBytes.size());
  } catch (...) {
    ::close(handle);
    throw;
  }
  // Some file systems report a delayed write error only at close, so its result counts as part of
  // the write.
  if (::close(handle) != 0) RaiseSystemError("Write error on", aFileName);
}

}  // namespace

void WriteWholeFile(const std::filesystem::path& aFileName, std::span<const std::uint8_t> aBytes) {
  WriteToFile(aFileName, aBytes, O_TRUNC);
}

// O_APPEND moves to the current end of the file at every write, so text added by another writer in
// the meantime is not overwritten.
void AppendToFile(const std::filesystem::path& aFileName, std::span<const std::uint8_t> aBytes) {
  WriteToFile(aFileName, aBytes, O_APPEND);
}

TGXFileWriter::TGXFileWriter(const std::filesystem::path& aTarget) : fTarget(aTarget) {
  // A hidden name with a random part: never the name of a game file, never shared by two writers, and of a
  // fixed length, so that a target whose name is as long as the file system allows can still be written.
  std::string pattern = (aTarget.parent_path() / (std::string(".vm.XXXXXX") + kPartialSuffix)).string();
  // The file is made in the target's own folder because rename cannot cross file systems. The
  // suffix length tells mkostemps where the X characters end.
  const int handle = ::mkostemps(pattern.data(), static_cast<int>(std::strlen(kPartialSuffix)), O_CLOEXEC);
  if (handle < 0) RaiseSystemError("Cannot create file", aTarget);
  fHandle = handle;
  fTemporary = pattern;
}

// A handle that is still set means Commit did not get as far as closing the file, so the temporary
// file is dropped and the target stays as it was.
TGXFileWriter::~TGXFileWriter() {
  if (fHandle != kNoHandle) {
    ::close(Descriptor(fHandle));
    ::unlink(fTemporary.c_str());
  }
}

void TGXFileWriter::Write(const void* aData, std::size_t aCount) {
  WriteAll(Descriptor(fHandle), fTarget, aData, aCount);
}

// The order matters: permissions and data are made durable first, then aBeforeRename runs, and
// only then does the new content take the target's name. If an earlier step or the callback
// throws, fHandle is still set and the destructor removes the temporary file.
void TGXFileWriter::Commit(TGXFilePermissions aPermissions, const std::function<void()>& aBeforeRename) {
  const int handle = Descriptor(fHandle);
  if (::fchmod(handle, static_cast<mode_t>(aPermissions.Bits())) != 0 || ::fsync(handle) != 0) {
    RaiseSystemError("Write error on", fTarget);
  }
  if (aBeforeRename) aBeforeRename();
  // Cleared before close so that the destructor cannot close the same number twice. From here on
  // this method has to remove the temporary file itself on failure.
  fHandle = kNoHandle;
  // A failed close skips the rename, so content that may be incomplete does not replace the
  // target.
  if (::close(handle) != 0 || ::rename(fTemporary.c_str(), fTarget.c_str()) != 0) {
    const int error = errno;
    ::unlink(fTemporary.c_str());
    RaiseSystemError("Write error on", fTarget, error);
  }
  // The rename itself must survive a power cut too.
  const int folder = ::open(fTarget.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
}

// Opens or creates the file and continues it after its first aKeep bytes. With aKeep 100, a file
// of 250 bytes is cut to 100, while one of 60 bytes is extended to 100 with zeros. O_NOFOLLOW
// makes the open fail when the name itself is a symbolic link.
TGXAppendFile::TGXAppendFile(const std::filesystem::path& aFile, std::int64_t aKeep) : fFile(aFile) {
  const int handle = ::open(aFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (handle < 0) RaiseSystemError("Cannot create file", aFile);
  // ftruncate does not move the position, which is 0 after the open. Without lseek the first write
  // would overwrite the bytes that were to be kept.
  if (::ftruncate(handle, static_cast<off_t>(aKeep)) != 0 ||
      ::lseek(handle, static_cast<off_t>(aKeep), SEEK_SET) < 0) {
    const int error = errno;
    ::close(handle);
    RaiseSystemError("Write error on", aFile, error);
  }
  fHandle = handle;
}

TGXAppendFile::~TGXAppendFile() {
  if (fHandle != kNoHandle) ::close(Descriptor(fHandle));
}

void TGXAppendFile::Write(const void* aData, std::size_t aCount) {
  WriteAll(Descriptor(fHandle), fFile, aData, aCount);
}

// O_DIRECTORY makes the open fail for anything that is not a folder. A link at the end of aPath is
// followed here, unlike in Child.
TGXFolder::TGXFolder(const std::filesystem::path& aPath) : fPath(aPath) {
  const int handle = ::open(aPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (handle < 0) RaiseSystemError("Cannot open folder", aPath);
  fHandle = handle;
}

TGXFolder::TGXFolder(TGXFolder&& aOther) noexcept
    : fHandle(std::exchange(aOther.fHandle, kNoHandle)), fPath(std::move(aOther.fPath)) {}

TGXFolder& TGXFolder::operator=(TGXFolder&& aOther) noexcept {
  if (this != &aOther) {
    if (fHandle != kNoHandle) ::close(Descriptor(fHandle));
    fHandle = std::exchange(aOther.fHandle, kNoHandle);
    fPath = std::move(aOther.fPath);
  }
  return *this;
}

TGXFolder::~TGXFolder() {
  if (fHandle != kNoHandle) ::close(Descriptor(fHandle));
}

// Opens a subfolder without following a link of that name. A missing folder gives an empty result,
// while a link, a file or another failure raises.
std::optional<TGXFolder> TGXFolder::Child(const std::string& aName, bool aCreate) const {
  const std::filesystem::path path = fPath / aName;
  // EEXIST is no error here: the name may be the wanted folder already, and the open below finds
  // out whether it is one.
  if (aCreate && ::mkdirat(Descriptor(fHandle), aName.c_str(), 0755) != 0 && errno != EEXIST) {
    RaiseSystemError("Cannot create folder", path);
  }
  const int handle =
      ::openat(Descriptor(fHandle), aName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (handle >= 0) return TGXFolder(handle, path);
  if (errno == ENOENT) return std::nullopt;
  // Which of the two codes a link produces under O_DIRECTORY together with O_NOFOLLOW depends on
  // the system; ENOTDIR also covers an ordinary file.
  if (errno == ELOOP || errno == ENOTDIR) {
    RaiseError(Format("\"%s\" is a symbolic link or no folder; the launcher does not follow it",
                      PathText(path).c_str()));
  }
  RaiseSystemError("Cannot open folder", path);
}

// Describes the name itself, so a link is reported as ekLink whatever it points to. Any failure of
// fstatat counts as ekMissing, not just an absent name.
TGXEntryKind TGXFolder::Kind(const std::string& aName) const noexcept {
  struct stat info {};
  if (::fstatat(Descriptor(fHandle), aName.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return TGXEntryKind::ekMissing;
  if (S_ISREG(info.st_mode)) return TGXEntryKind::ekFile;
  if (S_ISDIR(info.st_mode)) return TGXEntryKind::ekFolder;
  if (S_ISLNK(info.st_mode)) return TGXEntryKind::ekLink;
  return TGXEntryKind::ekOther;
}

std::vector<std::string> TGXFolder::List() const {
  // The listing reads through a handle of its own, so this folder's handle keeps its position and flags.
  const int handle = ::openat(Descriptor(fHandle), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* folder = handle >= 0 ? ::fdopendir(handle) : nullptr;
  // fdopendir takes over the descriptor only when it succeeds; then closedir closes it. After a
  // failure it still has to be closed here.
  if (folder == nullptr) {
    if (handle >= 0) ::close(handle);
    RaiseSystemError("Cannot list folder", fPath);
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(folder)) {
    // Copied at once, since the next readdir may reuse the entry's memory.
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(folder);
  // readdir gives names in no defined order; sorting by bytes makes the result the same on each
  // run.
  std::sort(names.begin(), names.end());
  return names;
}

bool TGXFolder::Remove(const std::string& aName) const noexcept {
  // Tries the name as a file first; a link is removed itself and its target stays. Systems refuse
  // a folder with EISDIR or EPERM, and only then is it removed as a folder, which works only while
  // it is empty. A missing name returns false.
  if (::unlinkat(Descriptor(fHandle), aName.c_str(), 0) == 0) return true;
  return (errno == EISDIR || errno == EPERM) &&
         ::unlinkat(Descriptor(fHandle), aName.c_str(), AT_REMOVEDIR) == 0;
}

void TGXFolder::MoveTo(const std::string& aName, const std::filesystem::path& aTarget) const {
  // Replaces an existing target file in one step. It fails when aTarget lies on another file
  // system, and a relative aTarget starts from the working folder, not from this folder.
  if (::renameat(Descriptor(fHandle), aName.c_str(), AT_FDCWD, aTarget.c_str()) != 0) {
    RaiseSystemError("Cannot move a file into place at", aTarget);
  }
}

void TGXFolder::Rename(const std::string& aFrom, const std::string& aTo) const {
  if (::renameat(Descriptor(fHandle), aFrom.c_str(), Descriptor(fHandle), aTo.c_str()) != 0)
    RaiseSystemError("Cannot rename to", fPath / aTo);
}

void TGXFolder::Sync() const noexcept {
  ::fsync(Descriptor(fHandle));
}

void TGXFolder::SyncFileSystem() const {
  // Flushes the whole file system that holds this folder, so many files committed with aFlush
  // false can be made durable by one call.
  if (::syncfs(Descriptor(fHandle)) != 0) RaiseSystemError("Write error on", fPath);
}

// Reads a regular file of at most aMaxSize bytes into memory; a link of that name is not followed.
// The checks use the open descriptor, so they concern the same file that is then read.
std::vector<std::uint8_t> TGXFolder::ReadFile(const std::string& aName, std::size_t aMaxSize) const {
  const std::filesystem::path path = fPath / aName;
  const int handle = ::openat(Descriptor(fHandle), aName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (handle < 0) RaiseSystemError("Cannot open file", path);
  std::vector<std::uint8_t> bytes;
  struct stat info {};
  try {
    if (::fstat(handle, &info) != 0) RaiseSystemError("Cannot open file", path);
    // Checked before the resize, so that an oversized file is refused without allocating memory
    // for it.
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > aMaxSize) {
      RaiseError(Format("\"%s\" is no file of at most %zu bytes", PathText(path).c_str(), aMaxSize));
    }
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t have = 0;
    while (have < bytes.size()) {
      const std::size_t got = ReadSome(handle, path, bytes.data() + have, bytes.size() - have);
      // The file became shorter after fstat. The resize below then drops the unread rest: if 80 of
      // 100 bytes arrived, 80 are returned.
      if (got == 0) break;
      have += got;
    }
    bytes.resize(have);
  } catch (...) {
    ::close(handle);
    throw;
  }
  ::close(handle);
  return bytes;
}

// O_EXCL makes creation fail if the name exists in any form, links included. The file starts with
// mode 0600 and gets its final permissions in Commit.
TGXNewFile::TGXNewFile(const TGXFolder& aFolder, std::string aName)
    : fFolder(aFolder), fName(std::move(aName)) {
  const int handle = ::openat(Descriptor(fFolder.fHandle), fName.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (handle < 0) RaiseSystemError("Cannot create file", fFolder.Path() / fName);
  fHandle = handle;
}

TGXNewFile::~TGXNewFile() {
  // Still set only when Commit did not finish, in which case the incomplete file is removed.
  if (fHandle != kNoHandle) {
    ::close(Descriptor(fHandle));
    ::unlinkat(Descriptor(fFolder.fHandle), fName.c_str(), 0);
  }
}

void TGXNewFile::WriteThrough(const void* aData, std::size_t aCount) {
  WriteAll(Descriptor(fHandle), fFolder.Path() / fName, aData, aCount);
}

void TGXNewFile::Commit(TGXFilePermissions aPermissions, bool aFlush) {
  // Must come before the sync and the close, because nothing can be written through fHandle after
  // them.
  FlushBuffer();
  const int handle = Descriptor(fHandle);
  // With aFlush false the fsync is skipped and the data is not yet certain to survive a power cut;
  // SyncFileSystem can do that for many files at once.
  if (::fchmod(handle, static_cast<mode_t>(aPermissions.Bits())) != 0 || (aFlush && ::fsync(handle) != 0)) {
    RaiseSystemError("Write error on", fFolder.Path() / fName);
  }
  // From here the destructor no longer cleans up, so the failure branch below removes the file
  // itself.
  fHandle = kNoHandle;
  if (::close(handle) != 0) {
    const int error = errno;
    ::unlinkat(Descriptor(fFolder.fHandle), fName.c_str(), 0);
    RaiseSystemError("Write error on", fFolder.Path() / fName, error);
  }
}

void ReplaceRunningProgram(const TGXFolder& aFolder, const std::string& aName,
                           const std::filesystem::path& aTarget, const std::filesystem::path& aPrevious) {
  // This system lets a running executable be renamed over; the second name only keeps the old program at
  // hand until the next start. A hard link costs nothing; where links fail, a copy does.
  std::error_code failed;
  // No program in place means a run was killed between the two steps: the second name holds the old one.
  if (!std::filesystem::exists(std::filesystem::symlink_status(aTarget, failed))) {
    aFolder.MoveTo(aName, aTarget);
    return;
  }
  // create_hard_link fails on a name that is taken, so the program kept from an earlier update
  // goes first.
  std::filesystem::remove(aPrevious, failed);
  failed.clear();
  std::filesystem::create_hard_link(aTarget, aPrevious, failed);
  if (failed) {
    // The result is not checked: without a kept copy the update still goes ahead.
    std::filesystem::copy_file(aTarget, aPrevious, std::filesystem::copy_options::overwrite_existing, failed);
  }
  // The rename replaces aTarget in one step, so there is a program under that name throughout. A
  // hard link made above still leads to the old file.
  aFolder.MoveTo(aName, aTarget);
}

// Only the separator rules a name out on this system: "a:b" is plain here, "a/b" is not.
bool IsPlainFileName(std::string_view aName) noexcept {
  return aName.find('/') == std::string_view::npos;
}

// pathconf returns -1 on failure or when there is no fixed limit; the defaults of TGXNameLimits
// then stay in place. A path limit of 4096 is stored as 4095.
TGXNameLimits NameLimits(const std::filesystem::path& aFolder) noexcept {
  TGXNameLimits limits;
  const long name = ::pathconf(aFolder.c_str(), _PC_NAME_MAX);
  if (name > 0) limits.Name = static_cast<std::size_t>(name);
  const long path = ::pathconf(aFolder.c_str(), _PC_PATH_MAX);
  // The limit counts the terminating zero.
  if (path > 1) limits.Path = static_cast<std::size_t>(path) - 1;
  return limits;
}

std::optional<std::uint64_t> FreeDiskSpace(const std::filesystem::path& aPath) {
  struct statvfs info {};
  if (::statvfs(aPath.c_str(), &info) != 0) return std::nullopt;
  // f_bavail counts the blocks an ordinary user may still take, in units of f_frsize: 1000 blocks
  // of 4096 bytes give 4096000. Both are widened first so that the product cannot overflow a
  // 32-bit type.
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

// Writes and syncs a temporary file, then gives it the final name with link and removes the
// temporary name. The final name therefore appears only with complete content, and not at all if
// it was already taken.
void WriteNewPrivateFile(const std::filesystem::path& aFileName, std::span<const std::uint8_t> aBytes) {
  // mkostemps creates its file with mode 0600, so no other user can open it at any moment.
  std::string temporary = (aFileName.parent_path() / (std::string(".vm.XXXXXX") + kPartialSuffix)).string();
  const int handle = ::mkostemps(temporary.data(), static_cast<int>(std::strlen(kPartialSuffix)), O_CLOEXEC);
  if (handle < 0) RaiseSystemError("Cannot create file", aFileName);
  try {
    WriteAll(handle, aFileName, aBytes.data(), aBytes.size());
    if (::fsync(handle) != 0) RaiseSystemError("Write error on", aFileName);
  } catch (...) {
    ::close(handle);
    ::unlink(temporary.c_str());
    throw;
  }
  const bool closed = ::close(handle) == 0;
  // link, unlike rename, fails when the name is taken: an existing file is never replaced.
  const int error = !closed ? errno : ::link(temporary.c_str(), aFileName.c_str()) != 0 ? errno : 0;
  ::unlink(temporary.c_str());
  // The reason was captured before unlink, which may change errno. A failed close is reported
  // first, as link was not attempted in that case.
  if (!closed) RaiseSystemError("Write error on", aFileName, error);
  if (error == EEXIST) RaiseSystemError("Will not replace the existing file", aFileName, error);
  if (error != 0) RaiseSystemError("Cannot create file", aFileName, error);
  // A bare file name has an empty parent path, which open would reject; "." stands for the working
  // folder. Syncing the folder makes the new name itself durable.
  const int folder = ::open(aFileName.parent_path().empty() ? "." : aFileName.parent_path().c_str(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
}

// Collects the leftovers during the walk and deletes them afterwards, so the iterator does not
// move through folders that are changing. An iteration error ends the walk, and what was found up
// to then is still deleted.
void RemovePartialFiles(const std::filesystem::path& aRoot) noexcept {
  std::error_code error;
  const std::string suffix = kPartialSuffix;
  std::vector<std::filesystem::path> leftovers;
  for (std::filesystem::recursive_directory_iterator it(aRoot, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Wants a leading dot, at least one character after it and then the suffix; a name made of
    // just the dot and the suffix does not match.
    if (name.size() > suffix.size() + 1 && name.front() == '.' && name.ends_with(suffix) &&
        it->is_regular_file(error)) {
      leftovers.push_back(it->path());
    }
  }
  for (const auto& leftover : leftovers) std::filesystem::remove(leftover, error);
}

std::optional<TGXFilePermissions> FilePermissions(const std::filesystem::path& aFileName) {
  struct stat info {};
  if (::stat(aFileName.c_str(), &info) != 0) return std::nullopt;
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky:
  // 0100755 becomes 0755.
  return TGXFilePermissions(static_cast<std::uint32_t>(info.st_mode & 07777));
}
// Returns 0 and fills aError on failure. On success the handle is the child's process id, which
// WaitForProcess later collects.
TGXProcessHandle StartProcess(const std::vector<std::string>& aArguments, bool aBelowNormalPriority,
                              std::string& aError) {
  if (aArguments.empty() || aArguments.front().empty()) {
    aError = "No program given";
    return 0;
  }
  std::vector<char*> argv;
  argv.reserve(aArguments.size() + 1);
  // The pointers borrow the strings in aArguments, which outlive the call. posix_spawnp takes
  // char* for historical reasons but does not change the text.
  for (const std::string& argument : aArguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  // A program name without a slash is searched for on PATH. The error comes back as the result,
  // not in errno, hence strerror(result) below.
  const int result = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (result != 0) {
    aError = std::strerror(result);
    return 0;
  }
  // Applied after the start, so the child may run for a moment at normal priority. A higher nice
  // value means a lower priority.
  if (aBelowNormalPriority) ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 10);
  return static_cast<TGXProcessHandle>(pid);
}

// Blocks until the child ends and returns its exit code. A child ended by a signal gives 128 plus
// the signal number, as shells do: signal 9 gives 137. If waiting fails the result is -1.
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

// Each setup step runs only if the ones before it succeeded, while both attribute objects are
// destroyed in either case. The folder change happens in the child before the program starts, so a
// relative aProgram is looked up from aFolder.
bool StartDetached(const std::filesystem::path& aProgram, const std::filesystem::path& aFolder) {
  posix_spawnattr_t attributes;
  if (::posix_spawnattr_init(&attributes) != 0) return false;
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) {
    ::posix_spawnattr_destroy(&attributes);
    return false;
  }
  // Its own session: closing the launcher's terminal or process group leaves the game running.
  bool ready = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID) == 0 &&
               ::posix_spawn_file_actions_addchdir_np(&actions, aFolder.c_str()) == 0;
  pid_t pid = 0;
  std::string program = aProgram.string();
  char* argv[] = {program.data(), nullptr};
  ready = ready && ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ) == 0;
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  return ready;
}

TGXLibraryHandle LoadLibraryFile(const std::filesystem::path& aFile, std::string& aReason) {
  ::dlerror();
  // The absolute path makes dlopen load exactly this file; a bare name would go through the
  // library search path. RTLD_NOW reports unresolved functions here rather than at their first
  // call, and RTLD_LOCAL keeps the library's symbols from serving libraries loaded later.
  void* handle = ::dlopen(std::filesystem::absolute(aFile).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlopen sets no errno; dlerror holds its reason.
    const char* reason = ::dlerror();
    aReason = reason != nullptr ? reason : "unknown reason";
  }
  return handle;
}

void* LibrarySymbol(TGXLibraryHandle aLibrary, const char* aName) noexcept {
  return ::dlsym(aLibrary, aName);
}

void FreeLibraryFile(TGXLibraryHandle aLibrary) noexcept {
  if (aLibrary != nullptr) ::dlclose(aLibrary);
}

std::filesystem::path ProgramFile() {
  std::error_code error;
  // On Linux this link names the running executable, independent of argv[0] and the working
  // folder.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) RaiseError(Format("Cannot find the program's folder. %s", error.message().c_str()));
  return self;
}

std::filesystem::path ProgramFolder() {
  return ProgramFile().parent_path();
}

namespace {

// Where the named locks of this user live.
std::filesystem::path NamedLockFolder() {
  // The session's private runtime folder, where the system offers one.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code error;
  if (runtime != nullptr && runtime[0] == '/' && std::filesystem::is_directory(runtime, error))
    return runtime;
  // Otherwise a folder of this user's under /tmp. Anyone may create names there, so a folder that another
  // user made, or that others may write, is refused: it would let them hold or steal our lock.
  const std::filesystem::path folder = "/tmp/veldmark-" + std::to_string(::getuid());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    RaiseSystemError("Cannot create the lock folder", folder);
  }
  struct stat info {};
  // lstat looks at the name itself, so a link placed there is not taken for a folder. The mask 077
  // covers group and others: 0700 leaves 0 and passes, 0750 leaves 050 and is refused.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
      (info.st_mode & 077) != 0) {
    RaiseError(Format("The lock folder \"%s\" belongs to another user or is open to others",
                      PathText(folder).c_str()));
  }
  return folder;
}

}  // namespace

// Tries the lock once without waiting. If another holder has it, construction still succeeds with
// fHeld not set to true, so callers must check that. O_CLOEXEC matters here: a started program
// that inherited the descriptor would keep the lock after this process ends.
TGXNamedLock::TGXNamedLock(const std::string& aName) {
  const std::filesystem::path file = NamedLockFolder() / aName;
  const int handle = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (handle < 0) RaiseSystemError("Cannot create the lock", file);
  fHandle = handle;
  while (::flock(handle, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Somebody else holds the lock. The descriptor stays open and the destructor closes it.
    if (errno == EWOULDBLOCK) return;
    const int error = errno;
    ::close(handle);
    fHandle = kNoHandle;
    RaiseSystemError("Cannot take the lock", file, error);
  }
  fHeld = true;
}

TGXNamedLock::~TGXNamedLock() {
  // Closing the last descriptor releases the flock; the file stays for the next start to reuse.
  if (fHandle != kNoHandle) ::close(Descriptor(fHandle));
}

namespace {

// The thread locale that TGXUtf8Conversions switches to, made once; nullptr where the system has none.
locale_t Utf8Locale() {
  struct TOwner {
    locale_t Locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    TOwner() = default;
    ~TOwner() {
      if (Locale != locale_t{}) freelocale(Locale);
    }
    TOwner(const TOwner&) = delete;
    TOwner& operator=(const TOwner&) = delete;
  };
  // Initialised once, on first use, even when several threads arrive together; the locale is freed
  // at program exit.
  static const TOwner owner;
  return owner.Locale;
}

}  // namespace

TGXUtf8Conversions::TGXUtf8Conversions() {
  // uselocale changes the calling thread only and returns its previous locale. The object must
  // therefore be destroyed on the thread that made it, and nested ones in reverse order.
  if (Utf8Locale() != locale_t{}) fPrevious = uselocale(Utf8Locale());
}

TGXUtf8Conversions::~TGXUtf8Conversions() {
  if (fPrevious != nullptr) uselocale(static_cast<locale_t>(fPrevious));
}

std::tm LocalTime(std::time_t aTime) noexcept {
  std::tm local{};
  // Fills the caller's own structure, unlike localtime, whose shared result another thread could
  // overwrite.
  localtime_r(&aTime, &local);
  return local;
}

// The narrow name depends on the thread's locale, which TGXUtf8Conversions switches to UTF-8; when
// it cannot be had, the UTF-8 form is tried. The text is copied because the pointer belongs to the
// entry.
std::optional<std::string> ArchiveEntryPath(archive_entry* aEntry) {
  const char* name = archive_entry_pathname(aEntry);
  if (name == nullptr) name = archive_entry_pathname_utf8(aEntry);
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

bool ArchiveEntryIsHardLink(archive_entry* aEntry) {
  return archive_entry_hardlink(aEntry) != nullptr;
}

void SetCurrentThreadName(const std::string& aName) noexcept {
  // Linux takes at most 15 bytes and refuses longer names outright.
  ::pthread_setname_np(::pthread_self(), aName.substr(0, 15).c_str());
}

std::optional<std::string> FindSevenZipProgram() {
  // 7zz is the name of 7-Zip's own build; 7z is the older packages' name.
  for (const char* name : {"7zz", "7z"}) {
    if (std::optional<std::string> program = FindProgramOnPath(name)) return program;
  }
  return std::nullopt;
}

// Returns the first match in PATH order. For "/usr/bin:/bin" the loop takes characters 0 to 7,
// then 9 to 12, and stops when start reaches 14, past the size of 13. An unset PATH counts as
// empty and finds nothing.
std::optional<std::string> FindProgramOnPath(const std::string& aName) {
  const char* pathVariable = std::getenv("PATH");
  const std::string path = pathVariable != nullptr ? pathVariable : "";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string folder = path.substr(start, end - start);
    // An empty or relative entry stands for the working folder, which must not decide what runs.
    if (!folder.empty() && folder.front() == '/') {
      const std::string candidate = (std::filesystem::path(folder) / aName).string();
      struct stat info {};
      // A folder can pass the X_OK test as well, so the regular-file check is needed. stat follows
      // links, so a link to a program is accepted.
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace gx::platform

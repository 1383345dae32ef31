// The seam to the operating system. One implementation per platform (GX_Platform_posix.cpp, ...); each
// turns the system's errors into TGXError in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// libarchive's entry, whose names the seam reads.
struct archive_entry;

namespace gx::platform {

// Texts inside the program are UTF-8, and so are the paths they name; only this seam turns them into the
// system's own form (wide characters on Windows), so a player's folder named in any script survives.
inline std::string PathText(const std::filesystem::path& aPath) {
  const std::u8string text = aPath.u8string();
  return std::string(text.begin(), text.end());
}
// The same with "/" between folders on every system.
inline std::string GenericPathText(const std::filesystem::path& aPath) {
  const std::u8string text = aPath.generic_u8string();
  return std::string(text.begin(), text.end());
}
inline std::filesystem::path PathFromText(std::string_view aText) {
  return std::filesystem::path(std::u8string(aText.begin(), aText.end()));
}

#ifdef _WIN32
// UTF-8 to the system's own UTF-16 and back, for the Windows window and entry; invalid sequences become
// U+FFFD.
std::wstring WideText(std::string_view aText);
std::string Utf8Text(std::wstring_view aText);
// Appends one argument to a command line so that the C runtime and CommandLineToArgvW read it back whole:
// in quotes when it holds blanks or quotes, with a backslash before each quote inside and the backslashes
// that precede a quote (or the closing quote) doubled.
void AppendQuotedArgument(std::wstring& aLine, std::wstring_view aArgument);
#endif

// The system's handle inside the objects below: a descriptor on POSIX, a HANDLE on Windows. Nothing outside
// this seam ever sees one.
using TGXNativeHandle = std::intptr_t;
inline constexpr TGXNativeHandle kNoHandle = -1;

// What the launcher keeps of a file's permissions. On every system: whether the file is a program to run.
// Where the system has permission bits, the bits themselves, so that a file written in place of another
// keeps the old one's; only the seam reads them.
class TGXFilePermissions {
 public:
  // A data file: its owner reads and writes it, others read it.
  static constexpr TGXFilePermissions Data() { return TGXFilePermissions(0644); }
  // A program: a data file that may also be run.
  static constexpr TGXFilePermissions Program() { return TGXFilePermissions(0755); }
  // A file only its owner may read or write.
  static constexpr TGXFilePermissions OwnerOnly() { return TGXFilePermissions(0600); }
  // The permissions a zip or 7z entry stores (POSIX mode bits), keeping only read, write and run: nothing
  // from outside makes a file set-user-id or writable by others.
  static constexpr TGXFilePermissions FromArchive(std::uint32_t aStoredMode) {
    return TGXFilePermissions(aStoredMode & 0755);
  }

  constexpr bool Executable() const { return (fBits & 0111) != 0; }
  // The same without set-id bits and without write access for others.
  constexpr TGXFilePermissions Safe() const { return TGXFilePermissions(fBits & 0755); }
  // The POSIX mode bits, for the seam and for the archives the patch maker writes.
  constexpr std::uint32_t Bits() const { return fBits; }
  friend constexpr bool operator==(TGXFilePermissions, TGXFilePermissions) = default;

 private:
  friend std::optional<TGXFilePermissions> FilePermissions(const std::filesystem::path& aFileName);
  constexpr explicit TGXFilePermissions(std::uint32_t aBits) : fBits(aBits) {}

  std::uint32_t fBits;
};

// The permissions of an existing file, or nullopt when it does not exist.
std::optional<TGXFilePermissions> FilePermissions(const std::filesystem::path& aFileName);

// A file held open: an existing file opened for reading, or an unnamed scratch file that is read and
// written. Closed when the object goes.
class TGXFile {
 public:
  // Opens a file for reading; raises "Cannot open file \"<name>\". <reason>", also for a folder.
  static TGXFile OpenForReading(const std::filesystem::path& aFileName);
  // An unnamed file in aFolder for data too large to hold in memory: it has no name from the start (or
  // loses it when closed), so nothing is left behind when it is closed or the process is killed. Raises
  // "Cannot create file ...".
  static TGXFile CreateScratch(const std::filesystem::path& aFolder);

  TGXFile(TGXFile&& aOther) noexcept;
  TGXFile& operator=(TGXFile&& aOther) noexcept;
  ~TGXFile();
  TGXFile(const TGXFile&) = delete;
  TGXFile& operator=(const TGXFile&) = delete;

  // The size when the file was opened.
  std::int64_t Size() const { return fSize; }
  // Reads up to aCount bytes at the file's position; 0 at the end. Raises "Read error on \"<name>\". ...".
  std::size_t Read(void* aBuffer, std::size_t aCount);
  // Reads up to aCount bytes at aOffset without moving the file's position, so that several threads may
  // read one file at once. Returns the bytes read (0 at the end), or -1 when the read failed.
  std::int64_t ReadAt(std::uint64_t aOffset, void* aBuffer, std::size_t aCount) const noexcept;
  // Writes all bytes at the file's position. Raises "Write error on \"<name>\". <reason>".
  void Write(const void* aData, std::size_t aCount);

 private:
  TGXFile(TGXNativeHandle aHandle, std::filesystem::path aName, std::int64_t aSize)
      : fHandle(aHandle), fName(std::move(aName)), fSize(aSize) {}

  TGXNativeHandle fHandle = kNoHandle;
  std::filesystem::path fName;
  std::int64_t fSize = 0;
};

// Creates or truncates a file and writes all bytes. Raises "Cannot create file \"<name>\". <reason>".
void WriteWholeFile(const std::filesystem::path& aFileName, std::span<const std::uint8_t> aBytes);
// Creates the file when it is missing and writes the bytes at its end in one write, so that lines of a
// log never interleave. Raises "Cannot create file \"<name>\". <reason>".
void AppendToFile(const std::filesystem::path& aFileName, std::span<const std::uint8_t> aBytes);

// Writes a file by way of a temporary sibling in the same folder: the content goes to the temporary
// file, Commit flushes it to disk, gives it its permissions and renames it over the target in one
// step. Until then the target is untouched; a writer destroyed without Commit removes its temporary file,
// and a killed process leaves only a file that RemovePartialFiles recognises.
class TGXFileWriter {
 public:
  explicit TGXFileWriter(const std::filesystem::path& aTarget);
  ~TGXFileWriter();
  TGXFileWriter(const TGXFileWriter&) = delete;
  TGXFileWriter& operator=(const TGXFileWriter&) = delete;

  void Write(const void* aData, std::size_t aCount);
  // aBeforeRename runs after the content is safely on disk, just before it takes the target's name.
  void Commit(TGXFilePermissions aPermissions, const std::function<void()>& aBeforeRename = {});

 private:
  std::filesystem::path fTarget;
  std::filesystem::path fTemporary;
  TGXNativeHandle fHandle = kNoHandle;
};

// A file kept across runs and written at its end, like a download that a later run continues: opened (made
// when missing) and cut to aKeep bytes, so that what follows is written right after what is kept.
class TGXAppendFile {
 public:
  TGXAppendFile(const std::filesystem::path& aFile, std::int64_t aKeep);
  ~TGXAppendFile();
  TGXAppendFile(const TGXAppendFile&) = delete;
  TGXAppendFile& operator=(const TGXAppendFile&) = delete;

  void Write(const void* aData, std::size_t aCount);

 private:
  std::filesystem::path fFile;
  TGXNativeHandle fHandle = kNoHandle;
};

// What a name in a folder is, without following a symbolic link of that name.
enum class TGXEntryKind : std::uint8_t { ekMissing, ekFile, ekFolder, ekLink, ekOther };

// A folder held open, in which names are looked up, made, renamed and removed relative to the folder itself
// and never through a symbolic link: the launcher's own folders are reached this way, so a link planted
// there can neither redirect a write nor make a cleanup delete anything outside.
class TGXFolder {
 public:
  // Opens an existing folder by its path; links on the way are followed (the game's root is wherever the
  // player put it). Raises "Cannot open folder \"<path>\". <reason>".
  explicit TGXFolder(const std::filesystem::path& aPath);
  TGXFolder(TGXFolder&& aOther) noexcept;
  TGXFolder& operator=(TGXFolder&& aOther) noexcept;
  ~TGXFolder();
  TGXFolder(const TGXFolder&) = delete;
  TGXFolder& operator=(const TGXFolder&) = delete;

  // The subfolder aName, made when it is missing and aCreate is set, or nullopt when it is missing. Raises
  // "\"<path>\" is a symbolic link or no folder; the launcher does not follow it" when the name is taken
  // by anything but a real folder.
  std::optional<TGXFolder> Child(const std::string& aName, bool aCreate) const;
  TGXEntryKind Kind(const std::string& aName) const noexcept;
  // The names in the folder, sorted, without "." and "..".
  std::vector<std::string> List() const;
  // Removes a file or a link (the link itself), or an empty folder; false when nothing was removed.
  bool Remove(const std::string& aName) const noexcept;
  // Removes a subfolder and everything below it, never following a link; links are removed themselves.
  void RemoveTree(const std::string& aName) const noexcept;
  // Moves aName of this folder to aTarget (an absolute path), replacing a file there.
  void MoveTo(const std::string& aName, const std::filesystem::path& aTarget) const;
  // Renames within the folder, replacing a file of the name aTo.
  void Rename(const std::string& aFrom, const std::string& aTo) const;
  // Makes the folder's own entries (names made, renamed or removed in it) survive a power cut.
  void Sync() const noexcept;
  // Makes every file written on the folder's file system survive a power cut, in one call: cheaper than a
  // flush per file when many were written. Raises "Write error on \"<path>\". <reason>".
  void SyncFileSystem() const;
  // Reads a whole file of this folder, refusing a link and anything larger than aMaxSize.
  std::vector<std::uint8_t> ReadFile(const std::string& aName, std::size_t aMaxSize) const;
  const std::filesystem::path& Path() const { return fPath; }

 private:
  friend class TGXNewFile;
  TGXFolder(TGXNativeHandle aHandle, std::filesystem::path aPath)
      : fHandle(aHandle), fPath(std::move(aPath)) {}

  TGXNativeHandle fHandle = kNoHandle;
  std::filesystem::path fPath;
};

// A file made new in a folder (never over an existing name, never through a link) and written front to
// back. Commit gives it its permissions and flushes it to disk; a file not committed is removed.
class TGXNewFile {
 public:
  TGXNewFile(const TGXFolder& aFolder, std::string aName);
  ~TGXNewFile();
  TGXNewFile(const TGXNewFile&) = delete;
  TGXNewFile& operator=(const TGXNewFile&) = delete;

  // Buffered: a diff's output arrives in many small pieces, and a system call per piece cost more than
  // the patch itself.
  void Write(const void* aData, std::size_t aCount);
  // Without aFlush the data is left to a later TGXFolder::SyncFileSystem.
  void Commit(TGXFilePermissions aPermissions, bool aFlush = true);

 private:
  void WriteThrough(const void* aData, std::size_t aCount);
  void FlushBuffer();

  const TGXFolder& fFolder;
  std::string fName;
  TGXNativeHandle fHandle = kNoHandle;
  std::vector<std::uint8_t> fBuffer;
};

// Puts aName of aFolder in the place of the running program aTarget, so that a program is in place at
// every moment: the running file first gets the second name aPrevious (which the next start removes),
// then the new one takes its name. Safe to carry out again after a kill: when aTarget is missing, aPrevious
// is kept, since it holds the old program. Where an old program still runs under aPrevious and cannot be
// deleted, it gets a hidden name ending in kPartialSuffix, which RemovePartialFiles clears later.
void ReplaceRunningProgram(const TGXFolder& aFolder, const std::string& aName,
                           const std::filesystem::path& aTarget, const std::filesystem::path& aPrevious);
// Removes what ReplaceRunningProgram left in aRoot of the program it replaced: the second name and the hidden
// ones. One of them still open (its program still running) stays for the next time.
void RemoveOldProgram(const std::filesystem::path& aRoot) noexcept;

// The longest name of one folder entry, and of a whole path, that the file system holding aFolder takes.
struct TGXNameLimits {
  std::size_t Name = 255;
  std::size_t Path = 4095;
};
TGXNameLimits NameLimits(const std::filesystem::path& aFolder) noexcept;

// Whether aName (one folder entry, UTF-8) names an ordinary file of exactly that name on this system. On
// Windows a device name (CON, NUL, COM1, also with an extension: "aux.txt"), a name ending in a dot or a
// space, or one holding < > : " | ? * would reach a device, another name or a hidden stream of a file; on
// POSIX every name without "/" is plain.
bool IsPlainFileName(std::string_view aName) noexcept;

// The bytes that an unprivileged program may still write on the file system holding aPath; nullopt when
// the system cannot tell.
std::optional<std::uint64_t> FreeDiskSpace(const std::filesystem::path& aPath);

// Writes a file that only its owner may read or write (0600 from the moment it exists, whatever the
// umask) and that never replaces another: the content goes to a temporary sibling first, which then takes
// the name only if nothing bears it yet. Raises "Will not replace the existing file \"<name>\"..." or the
// usual write errors; nothing is left behind after a failure.
void WriteNewPrivateFile(const std::filesystem::path& aFileName, std::span<const std::uint8_t> aBytes);

// The suffix of temporary files; a name ending in it never belongs to the game.
inline constexpr const char* kPartialSuffix = ".vmpartial";
// Removes the temporary files that an interrupted run left anywhere under aRoot.
void RemovePartialFiles(const std::filesystem::path& aRoot) noexcept;

// The system's text for the last error (errno on POSIX).
std::string LastErrorText();

// A started process: a pid on POSIX, a process handle on Windows; 0 when nothing was started.
using TGXProcessHandle = std::intptr_t;

// Starts aArguments[0] (searched on PATH when it has no folder) with the rest as its arguments, never
// through a shell. Returns 0 and fills aError when the program cannot be started.
TGXProcessHandle StartProcess(const std::vector<std::string>& aArguments, bool aBelowNormalPriority,
                              std::string& aError);
// Waits for a started process and returns its exit code (128 + signal number when a signal ended it).
int WaitForProcess(TGXProcessHandle aProcess);

// Starts aProgram without arguments and without waiting, detached from this process: in a session of its
// own, with aFolder as its current folder, holding none of this process's files. False when it could not
// be started.
bool StartDetached(const std::filesystem::path& aProgram, const std::filesystem::path& aFolder);

// A shared library loaded by its full path only, never through a search path. nullptr when the system
// cannot load it; aReason then holds the system's explanation.
using TGXLibraryHandle = void*;
TGXLibraryHandle LoadLibraryFile(const std::filesystem::path& aFile, std::string& aReason);
// The address of an exported function, or nullptr.
void* LibrarySymbol(TGXLibraryHandle aLibrary, const char* aName) noexcept;
void FreeLibraryFile(TGXLibraryHandle aLibrary) noexcept;
// The code that a failed load reports: the file exists (that is checked first) but is no library this
// system can load, or one whose own dependencies are missing.
inline constexpr int kLibraryNotLoadable = 8;

// The running program's executable, as the system reports its full path.
std::filesystem::path ProgramFile();
// The folder that holds the running program's executable.
std::filesystem::path ProgramFolder();

// A lock that one process at a time holds per name, for as long as it keeps the object; the system frees it
// when the process ends, however it ends.
class TGXNamedLock {
 public:
  // Opens or makes the lock called aName (a file name without folder) and takes it when no other process
  // holds it. Raises when the lock cannot be made at all.
  explicit TGXNamedLock(const std::string& aName);
  ~TGXNamedLock();
  TGXNamedLock(const TGXNamedLock&) = delete;
  TGXNamedLock& operator=(const TGXNamedLock&) = delete;

  // True when this process holds the lock, false when another one does.
  bool Held() const { return fHeld; }

 private:
  TGXNativeHandle fHandle = kNoHandle;
  bool fHeld = false;
};

// While it lives, the C library's conversions between multibyte and wide text on the calling thread take
// multibyte text as UTF-8, so that a library converting names by the locale (libarchive reading a 7z, whose
// names are UTF-16) hands them out as UTF-8 also where the process runs in the "C" locale, as tools and
// tests do; the process-wide locale is never touched.
class TGXUtf8Conversions {
 public:
  TGXUtf8Conversions();
  ~TGXUtf8Conversions();
  TGXUtf8Conversions(const TGXUtf8Conversions&) = delete;
  TGXUtf8Conversions& operator=(const TGXUtf8Conversions&) = delete;

 private:
  void* fPrevious = nullptr;
};

// The path an entry of a libarchive reader holds, as UTF-8, or nullopt when it cannot be read; and whether
// the entry is a hard link. libarchive's narrow names follow the locale on POSIX (UTF-8 under
// TGXUtf8Conversions) but the code page on Windows, where only its wide names hold every character.
std::optional<std::string> ArchiveEntryPath(archive_entry* aEntry);
bool ArchiveEntryIsHardLink(archive_entry* aEntry);

// aTime in the local time zone, by the system's reentrant call: workers of the core's libraries may read
// the clock on their own threads.
std::tm LocalTime(std::time_t aTime) noexcept;

// Names the calling thread for debuggers and system tools; systems with a short limit keep the start.
void SetCurrentThreadName(const std::string& aName) noexcept;

// The full path of the program aName (a name without folder; systems that need an extension try their own)
// in the first folder of the PATH environment variable that holds it as an executable file, or nullopt.
// Only absolute PATH entries count, so the working folder can never supply the program.
std::optional<std::string> FindProgramOnPath(const std::string& aName);
// The 7-Zip program where this system's users install it, or nullopt (see kSevenZipHint).
std::optional<std::string> FindSevenZipProgram();

}  // namespace gx::platform

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#include <windows.h>
// windows.h leaves these out when it is lean.
#include <shellapi.h>
#include <shlobj.h>

#include <archive_entry.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <limits>
#include <random>
#include <utility>

#include "../GX_Error.h"
#include "GX_Platform.h"

namespace gx::platform {

std::wstring WideText(std::string_view aText) {
  if (aText.empty() || aText.size() > static_cast<std::size_t>(INT_MAX)) return {};
  const int length = static_cast<int>(aText.size());
  const int size = MultiByteToWideChar(CP_UTF8, 0, aText.data(), length, nullptr, 0);
  std::wstring result(static_cast<std::size_t>(std::max(size, 0)), L'\0');
  if (size > 0) MultiByteToWideChar(CP_UTF8, 0, aText.data(), length, result.data(), size);
  return result;
}

std::string Utf8Text(std::wstring_view aText) {
  if (aText.empty() || aText.size() > static_cast<std::size_t>(INT_MAX)) return {};
  const int length = static_cast<int>(aText.size());
  const int size = WideCharToMultiByte(CP_UTF8, 0, aText.data(), length, nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(std::max(size, 0)), '\0');
  if (size > 0) WideCharToMultiByte(CP_UTF8, 0, aText.data(), length, result.data(), size, nullptr, nullptr);
  return result;
}

namespace {

// The system's text for an error code, as one line without the closing period, so that it reads the same
// as the other systems' texts inside "<what> \"<name>\". <reason>". Some texts name the file as "%1"; aName
// takes its place.
std::string SystemErrorText(DWORD aError, std::string_view aName = "the file") {
  wchar_t buffer[1024];
  // The width mask turns the line breaks inside a long text into spaces.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr,
      aError, 0, buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
  std::wstring_view text(buffer, length);
  const auto trimSpace = [&text] {
    while (!text.empty() && std::wstring_view(L" \t\r\n").find(text.back()) != std::wstring_view::npos) {
      text.remove_suffix(1);
    }
  };
  trimSpace();
  if (!text.empty() && text.back() == L'.') text.remove_suffix(1);
  trimSpace();
  if (text.empty()) return Format("System error %lu", static_cast<unsigned long>(aError));
  std::string result = Utf8Text(text);
  if (const std::size_t insert = result.find("%1"); insert != std::string::npos) {
    result.replace(insert, 2, aName);
  }
  return result;
}

}  // namespace

std::string LastErrorText() {
  return SystemErrorText(GetLastError());
}

namespace {

// The one place where a system error becomes the program's error: "<what> \"<name>\". <reason>". The
// error code is always taken by the caller right after the failed call: building a path in between may
// change the thread's last error.
[[noreturn]] void RaiseWithReason(const char* aWhat, const std::filesystem::path& aName,
                                  const std::string& aReason) {
  RaiseError(Format("%s \"%s\". %s", aWhat, PathText(aName).c_str(), aReason.c_str()));
}

[[noreturn]] void RaiseSystemError(const char* aWhat, const std::filesystem::path& aName, DWORD aError) {
  RaiseWithReason(aWhat, aName, SystemErrorText(aError));
}

// The reasons for what the launcher refuses itself. The system's own codes for these (336 and 681) have no
// text on older systems, nor under wine.
constexpr const char* kIsFolder = "Is a folder";
constexpr const char* kIsLink = "Is a symbolic link or junction, which the launcher does not follow";

HANDLE Native(TGXNativeHandle aHandle) {
  return reinterpret_cast<HANDLE>(aHandle);
}

TGXNativeHandle Stored(HANDLE aHandle) {
  return reinterpret_cast<TGXNativeHandle>(aHandle);
}

void CloseStored(TGXNativeHandle aHandle) noexcept {
  if (aHandle != kNoHandle) CloseHandle(Native(aHandle));
}

// One call of ReadFile or WriteFile moves at most a DWORD's worth; a round gigabyte keeps the loops simple.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

DWORD TransferSize(std::size_t aCount) {
  return static_cast<DWORD>(std::min(aCount, kMaxTransfer));
}

std::size_t ReadSome(HANDLE aHandle, const std::filesystem::path& aFileName, void* aBuffer,
                     std::size_t aCount) {
  DWORD got = 0;
  if (ReadFile(aHandle, aBuffer, TransferSize(aCount), &got, nullptr)) return got;
  const DWORD error = GetLastError();
  if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return 0;
  RaiseSystemError("Read error on", aFileName, error);
}

void WriteAll(HANDLE aHandle, const std::filesystem::path& aFileName, const void* aData, std::size_t aCount) {
  const auto* bytes = static_cast<const std::uint8_t*>(aData);
  std::size_t written = 0;
  while (written < aCount) {
    DWORD put = 0;
    const bool done = WriteFile(aHandle, bytes + written, TransferSize(aCount - written), &put, nullptr);
    if (!done || put == 0)
      RaiseSystemError("Write error on", aFileName, done ? ERROR_WRITE_FAULT : GetLastError());
    written += put;
  }
}

// Other programs may read, write, rename and delete what the launcher holds open, as they could on other
// systems: the commit renames game files that a reader still holds, and a player's tools are never
// locked out.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Random letters of fixed length for a hidden name: never the name of a game file and never shared by two
// writers. Lower case only, since most Windows file systems ignore case.
std::string RandomLetters() {
  static constexpr char kCharacters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    std::seed_seq seed{device(), device(), static_cast<unsigned>(GetCurrentProcessId()),
                       static_cast<unsigned>(GetCurrentThreadId()), static_cast<unsigned>(now.LowPart)};
    return std::mt19937_64(seed);
  }();
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kCharacters) - 2);
  std::string letters(6, ' ');
  for (char& c : letters) c = kCharacters[pick(generator)];
  return letters;
}

// Makes a new file of a random name in aFolder (never over an existing one) and tells its path; the
// thread's last error holds the reason when it returns INVALID_HANDLE_VALUE.
HANDLE CreateUniqueFile(const std::filesystem::path& aFolder, const std::string& aPrefix,
                        const std::string& aSuffix, DWORD aAccess, DWORD aShare, DWORD aFlags,
                        std::filesystem::path& aPath) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    aPath = aFolder / PathFromText(aPrefix + RandomLetters() + aSuffix);
    const HANDLE handle = CreateFileW(aPath.c_str(), aAccess, aShare, nullptr, CREATE_NEW, aFlags, nullptr);
    if (handle != INVALID_HANDLE_VALUE) return handle;
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
  }
  return INVALID_HANDLE_VALUE;
}

bool IsMissing(DWORD aError) {
  return aError == ERROR_FILE_NOT_FOUND || aError == ERROR_PATH_NOT_FOUND;
}

// What a name is, without following it. Symbolic links and junctions are reparse points of the
// name-surrogate kind; other reparse points (cloud placeholders, deduplicated files) are the file itself,
// kept elsewhere by a driver, and count as what they are.
struct TEntry {
  DWORD Attributes = INVALID_FILE_ATTRIBUTES;
  bool Link = false;

  bool Missing() const { return Attributes == INVALID_FILE_ATTRIBUTES; }
  bool Folder() const { return !Missing() && (Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
};

bool IsLinkTag(DWORD aAttributes, DWORD aTag) {
  return (aAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(aTag);
}

// The attributes and reparse tag of an open handle; a handle whose tag cannot be read counts as a link.
TEntry EntryOfHandle(HANDLE aHandle) noexcept {
  FILE_ATTRIBUTE_TAG_INFO info{};
  TEntry entry;
  if (GetFileInformationByHandleEx(aHandle, FileAttributeTagInfo, &info, sizeof(info))) {
    entry.Attributes = info.FileAttributes;
    entry.Link = IsLinkTag(info.FileAttributes, info.ReparseTag);
  } else {
    BY_HANDLE_FILE_INFORMATION basic{};
    entry.Attributes = GetFileInformationByHandle(aHandle, &basic) ? basic.dwFileAttributes : 0;
    entry.Link = (entry.Attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  }
  return entry;
}

TEntry EntryAt(const std::filesystem::path& aPath) noexcept {
  TEntry entry;
  entry.Attributes = GetFileAttributesW(aPath.c_str());
  if (entry.Missing() || (entry.Attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return entry;
  const HANDLE handle = CreateFileW(aPath.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  entry.Link = true;
  if (handle != INVALID_HANDLE_VALUE) {
    entry.Link = EntryOfHandle(handle).Link;
    CloseHandle(handle);
  }
  return entry;
}

// A read-only file stops neither a deletion nor a rename over it on other systems; here the attribute
// goes first. Links and folders keep theirs.
bool ClearReadOnly(const std::filesystem::path& aPath) noexcept {
  const DWORD attributes = GetFileAttributesW(aPath.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return false;
  }
  return SetFileAttributesW(aPath.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY}) != FALSE;
}

bool DeleteFileOrLink(const std::filesystem::path& aPath) noexcept {
  if (DeleteFileW(aPath.c_str())) return true;
  const DWORD error = GetLastError();
  if (error == ERROR_ACCESS_DENIED && ClearReadOnly(aPath) && DeleteFileW(aPath.c_str())) return true;
  SetLastError(error);
  return false;
}

// Virus scanners and search indexers open a file that was just written for a moment, without letting it
// be renamed; a rename that meets one of them succeeds a little later. Anything else fails at once.
bool MovePath(const std::filesystem::path& aFrom, const std::filesystem::path& aTo, DWORD aFlags) noexcept {
  constexpr int kAttempts = 10;
  for (int attempt = 1;; ++attempt) {
    if (MoveFileExW(aFrom.c_str(), aTo.c_str(), aFlags)) return true;
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED && (aFlags & MOVEFILE_REPLACE_EXISTING) != 0 && ClearReadOnly(aTo))
      continue;
    if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || attempt == kAttempts) {
      SetLastError(error);
      return false;
    }
    Sleep(static_cast<DWORD>(10 * attempt));
  }
}

}  // namespace

TGXFile TGXFile::OpenForReading(const std::filesystem::path& aFileName) {
  // No FILE_FLAG_SEQUENTIAL_SCAN: the diff engine reads old data at random as well, and that hint makes the
  // cache drop pages early. The cache reads ahead on its own when reads come in order.
  const HANDLE handle = CreateFileW(aFileName.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A folder cannot be opened as a file at all; say so instead of "Access is denied".
    if (error == ERROR_ACCESS_DENIED && EntryAt(aFileName).Folder()) {
      RaiseWithReason("Cannot open file", aFileName, kIsFolder);
    }
    RaiseSystemError("Cannot open file", aFileName, error);
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle, &size)) {
    const DWORD error = GetLastError();
    CloseHandle(handle);
    RaiseSystemError("Cannot open file", aFileName, error);
  }
  return TGXFile(Stored(handle), aFileName, size.QuadPart);
}

TGXFile TGXFile::CreateScratch(const std::filesystem::path& aFolder) {
  // The system deletes the file when its last handle closes, also when the process is killed.
  std::filesystem::path path;
  const HANDLE handle = CreateUniqueFile(aFolder, ".vmscratch.", "", GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, path);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    RaiseSystemError("Cannot create file", path, error);
  }
  return TGXFile(Stored(handle), aFolder, 0);
}

TGXFile::TGXFile(TGXFile&& aOther) noexcept
    : fHandle(std::exchange(aOther.fHandle, kNoHandle)),
      fName(std::move(aOther.fName)),
      fSize(aOther.fSize) {}

TGXFile& TGXFile::operator=(TGXFile&& aOther) noexcept {
  if (this != &aOther) {
    CloseStored(fHandle);
    fHandle = std::exchange(aOther.fHandle, kNoHandle);
    fName = std::move(aOther.fName);
    fSize = aOther.fSize;
  }
  return *this;
}

TGXFile::~TGXFile() {
  CloseStored(fHandle);
}

std::size_t TGXFile::Read(void* aBuffer, std::size_t aCount) {
  return ReadSome(Native(fHandle), fName, aBuffer, aCount);
}

std::int64_t TGXFile::ReadAt(std::uint64_t aOffset, void* aBuffer, std::size_t aCount) const noexcept {
  // On a handle opened for synchronous use an OVERLAPPED offset makes the read positional; the system
  // serialises the calls on the handle, each at its own offset. It also moves the file's position, which
  // is why callers never mix Read and ReadAt on one object.
  if (aOffset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return -1;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(aOffset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(aOffset >> 32);
  DWORD got = 0;
  if (ReadFile(Native(fHandle), aBuffer, TransferSize(aCount), &got, &at)) return got;
  return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

void TGXFile::Write(const void* aData, std::size_t aCount) {
  WriteAll(Native(fHandle), fName, aData, aCount);
}

namespace {

void WriteToFile(const std::filesystem::path& aFileName, std::span<const std::uint8_t> aBytes, DWORD aAccess,
                 DWORD aDisposition, bool aTakeTurns = false) {
  const HANDLE handle = CreateFileW(aFileName.c_str(), aAccess, kShareAll, nullptr, aDisposition,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    RaiseSystemError("Cannot create file", aFileName, error);
  }
  // Writers take turns by an exclusive lock on one byte far beyond any data, so that no write is ever
  // blocked by it. The system frees the lock when the handle closes, also in a killed process.
  OVERLAPPED turn{};
  turn.OffsetHigh = 0x7FFFFFFF;
  const bool locked = aTakeTurns && LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &turn);
  try {
    WriteAll(handle, aFileName, aBytes.data(), aBytes.size());
  } catch (...) {
    CloseHandle(handle);
    throw;
  }
  if (locked) UnlockFileEx(handle, 0, 1, 0, &turn);
  if (!CloseHandle(handle)) {
    const DWORD error = GetLastError();
    RaiseSystemError("Write error on", aFileName, error);
  }
}

}  // namespace

void WriteWholeFile(const std::filesystem::path& aFileName, std::span<const std::uint8_t> aBytes) {
  WriteToFile(aFileName, aBytes, GENERIC_WRITE, CREATE_ALWAYS);
}

void AppendToFile(const std::filesystem::path& aFileName, std::span<const std::uint8_t> aBytes) {
  // A handle with append access alone writes every block at the end of the file, and the bytes of a log line
  // go in one call. Windows makes each such write one step whoever else appends; wine does not, and lines
  // written at the same time overwrite each other there. So appenders also take turns (see WriteToFile);
  // the lock needs read access besides.
  WriteToFile(aFileName, aBytes, FILE_APPEND_DATA | FILE_READ_DATA, OPEN_ALWAYS, true);
}

TGXFileWriter::TGXFileWriter(const std::filesystem::path& aTarget) : fTarget(aTarget) {
  std::filesystem::path temporary;
  const HANDLE handle = CreateUniqueFile(aTarget.parent_path(), ".vm.", kPartialSuffix, GENERIC_WRITE,
                                         kShareAll, FILE_ATTRIBUTE_NORMAL, temporary);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    RaiseSystemError("Cannot create file", aTarget, error);
  }
  fHandle = Stored(handle);
  fTemporary = temporary;
}

TGXFileWriter::~TGXFileWriter() {
  if (fHandle != kNoHandle) {
    CloseHandle(Native(fHandle));
    DeleteFileW(fTemporary.c_str());
  }
}

void TGXFileWriter::Write(const void* aData, std::size_t aCount) {
  WriteAll(Native(fHandle), fTarget, aData, aCount);
}

void TGXFileWriter::Commit(TGXFilePermissions /*aPermissions*/, const std::function<void()>& aBeforeRename) {
  // Windows keeps no permission bits: a program is a program by its name, and who may read the file is
  // decided by the folder's access list, which the new file inherits.
  const HANDLE handle = Native(fHandle);
  if (!FlushFileBuffers(handle)) {
    const DWORD error = GetLastError();
    RaiseSystemError("Write error on", fTarget, error);
  }
  if (aBeforeRename) aBeforeRename();
  fHandle = kNoHandle;
  // NTFS journals the rename itself; write-through counts where the system has to copy instead.
  if (!CloseHandle(handle) ||
      !MovePath(fTemporary, fTarget, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = GetLastError();
    DeleteFileW(fTemporary.c_str());
    RaiseSystemError("Write error on", fTarget, error);
  }
}

TGXAppendFile::TGXAppendFile(const std::filesystem::path& aFile, std::int64_t aKeep) : fFile(aFile) {
  // A link of the name is opened itself and then refused, as other systems refuse to follow it.
  const HANDLE handle = CreateFileW(aFile.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    RaiseSystemError("Cannot create file", aFile, error);
  }
  const TEntry entry = EntryOfHandle(handle);
  if (entry.Link || entry.Folder()) {
    CloseHandle(handle);
    RaiseWithReason("Cannot create file", aFile, entry.Link ? kIsLink : kIsFolder);
  }
  LARGE_INTEGER keep{};
  keep.QuadPart = aKeep;
  if (!SetFilePointerEx(handle, keep, nullptr, FILE_BEGIN) || !SetEndOfFile(handle)) {
    const DWORD error = GetLastError();
    CloseHandle(handle);
    RaiseSystemError("Write error on", aFile, error);
  }
  fHandle = Stored(handle);
}

TGXAppendFile::~TGXAppendFile() {
  CloseStored(fHandle);
}

void TGXAppendFile::Write(const void* aData, std::size_t aCount) {
  WriteAll(Native(fHandle), fFile, aData, aCount);
}

namespace {

// A folder is held open for as long as the object lives. The launcher's own folders must stay renamable
// and removable while they are held (the commit removes the staging folder and then the hidden folder
// while its caller still holds the latter), so deletion is shared like everything else. The plain calls
// take no folder handle, so names are reached by path below the folder's path; what keeps them from
// leading elsewhere is that Child, Kind, Remove and ReadFile look at each name without following it.
HANDLE OpenFolderHandle(const std::filesystem::path& aPath, DWORD aFlags) {
  return CreateFileW(aPath.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | aFlags, nullptr);
}

}  // namespace

TGXFolder::TGXFolder(const std::filesystem::path& aPath) : fPath(aPath) {
  const HANDLE handle = OpenFolderHandle(aPath, 0);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    RaiseSystemError("Cannot open folder", aPath, error);
  }
  if (!EntryOfHandle(handle).Folder()) {
    CloseHandle(handle);
    RaiseSystemError("Cannot open folder", aPath, ERROR_DIRECTORY);
  }
  fHandle = Stored(handle);
}

TGXFolder::TGXFolder(TGXFolder&& aOther) noexcept
    : fHandle(std::exchange(aOther.fHandle, kNoHandle)), fPath(std::move(aOther.fPath)) {}

TGXFolder& TGXFolder::operator=(TGXFolder&& aOther) noexcept {
  if (this != &aOther) {
    CloseStored(fHandle);
    fHandle = std::exchange(aOther.fHandle, kNoHandle);
    fPath = std::move(aOther.fPath);
  }
  return *this;
}

TGXFolder::~TGXFolder() {
  CloseStored(fHandle);
}

std::optional<TGXFolder> TGXFolder::Child(const std::string& aName, bool aCreate) const {
  const std::filesystem::path path = fPath / PathFromText(aName);
  if (aCreate && !CreateDirectoryW(path.c_str(), nullptr)) {
    const DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS) RaiseSystemError("Cannot create folder", path, error);
  }
  // The name itself is opened, never what a link of that name points to.
  const HANDLE handle = OpenFolderHandle(path, FILE_FLAG_OPEN_REPARSE_POINT);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (IsMissing(error)) return std::nullopt;
    RaiseSystemError("Cannot open folder", path, error);
  }
  const TEntry entry = EntryOfHandle(handle);
  if (entry.Link || !entry.Folder()) {
    CloseHandle(handle);
    RaiseError(Format("\"%s\" is a symbolic link or no folder; the launcher does not follow it",
                      PathText(path).c_str()));
  }
  return TGXFolder(Stored(handle), path);
}

TGXEntryKind TGXFolder::Kind(const std::string& aName) const noexcept {
  try {
    const TEntry entry = EntryAt(fPath / PathFromText(aName));
    if (entry.Missing()) return TGXEntryKind::ekMissing;
    if (entry.Link) return TGXEntryKind::ekLink;
    return entry.Folder() ? TGXEntryKind::ekFolder : TGXEntryKind::ekFile;
  } catch (const std::exception&) {
    // A name that is no valid text names nothing here.
    return TGXEntryKind::ekMissing;
  }
}

std::vector<std::string> TGXFolder::List() const {
  const std::filesystem::path pattern = fPath / L"*";
  WIN32_FIND_DATAW found{};
  const HANDLE search =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  std::vector<std::string> names;
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return names;
    RaiseSystemError("Cannot list folder", fPath, error);
  }
  do {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(Utf8Text(name));
  } while (FindNextFileW(search, &found));
  const DWORD error = GetLastError();
  FindClose(search);
  if (error != ERROR_NO_MORE_FILES) RaiseSystemError("Cannot list folder", fPath, error);
  // By the bytes of the UTF-8 names, as on every system; the file system's own order differs.
  std::sort(names.begin(), names.end());
  return names;
}

bool TGXFolder::Remove(const std::string& aName) const noexcept {
  try {
    const std::filesystem::path path = fPath / PathFromText(aName);
    const TEntry entry = EntryAt(path);
    if (entry.Missing()) return false;
    // A junction or a link to a folder is a folder entry itself: removing it leaves its target alone.
    if (entry.Folder()) return RemoveDirectoryW(path.c_str()) != FALSE;
    return DeleteFileOrLink(path);
  } catch (const std::exception&) {
    return false;
  }
}

void TGXFolder::MoveTo(const std::string& aName, const std::filesystem::path& aTarget) const {
  if (!MovePath(fPath / PathFromText(aName), aTarget, MOVEFILE_REPLACE_EXISTING)) {
    const DWORD error = GetLastError();
    RaiseSystemError("Cannot move a file into place at", aTarget, error);
  }
}

void TGXFolder::Rename(const std::string& aFrom, const std::string& aTo) const {
  const std::filesystem::path to = fPath / PathFromText(aTo);
  if (!MovePath(fPath / PathFromText(aFrom), to, MOVEFILE_REPLACE_EXISTING)) {
    const DWORD error = GetLastError();
    RaiseSystemError("Cannot rename to", to, error);
  }
}

void TGXFolder::Sync() const noexcept {
  // Nothing to do: NTFS writes its changes to names (made, renamed, removed) through its own journal, so
  // they survive a power cut without a flush of the folder.
}

void TGXFolder::SyncFileSystem() const {
  // Flushing a whole volume needs administrator rights, which the launcher never has. TGXNewFile::Commit
  // therefore flushes every file itself, also when it is told this call will follow; nothing is left to do.
}

std::vector<std::uint8_t> TGXFolder::ReadFile(const std::string& aName, std::size_t aMaxSize) const {
  const std::filesystem::path path = fPath / PathFromText(aName);
  const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    RaiseSystemError("Cannot open file", path, error);
  }
  std::vector<std::uint8_t> bytes;
  try {
    const TEntry entry = EntryOfHandle(handle);
    if (entry.Link) RaiseWithReason("Cannot open file", path, kIsLink);
    LARGE_INTEGER size{};
    if (!entry.Folder() && !GetFileSizeEx(handle, &size)) {
      const DWORD error = GetLastError();
      RaiseSystemError("Cannot open file", path, error);
    }
    if (entry.Folder() || static_cast<std::uint64_t>(size.QuadPart) > aMaxSize) {
      RaiseError(Format("\"%s\" is no file of at most %zu bytes", PathText(path).c_str(), aMaxSize));
    }
    bytes.resize(static_cast<std::size_t>(size.QuadPart));
    std::size_t have = 0;
    while (have < bytes.size()) {
      const std::size_t got = ReadSome(handle, path, bytes.data() + have, bytes.size() - have);
      if (got == 0) break;
      have += got;
    }
    bytes.resize(have);
  } catch (...) {
    CloseHandle(handle);
    throw;
  }
  CloseHandle(handle);
  return bytes;
}

TGXNewFile::TGXNewFile(const TGXFolder& aFolder, std::string aName)
    : fFolder(aFolder), fName(std::move(aName)) {
  // CREATE_NEW fails on any existing name, and a link of the name is never resolved: nothing is made
  // where a link points.
  const std::filesystem::path path = fFolder.Path() / PathFromText(fName);
  const HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    RaiseSystemError("Cannot create file", path, error);
  }
  fHandle = Stored(handle);
}

TGXNewFile::~TGXNewFile() {
  if (fHandle != kNoHandle) {
    CloseHandle(Native(fHandle));
    try {
      DeleteFileW((fFolder.Path() / PathFromText(fName)).c_str());
    } catch (const std::exception&) {
      // The name was valid text when the file was made; nothing else can fail here.
    }
  }
}

void TGXNewFile::WriteThrough(const void* aData, std::size_t aCount) {
  WriteAll(Native(fHandle), fFolder.Path() / PathFromText(fName), aData, aCount);
}

void TGXNewFile::Commit(TGXFilePermissions /*aPermissions*/, bool /*aFlush*/) {
  FlushBuffer();
  // No permission bits on Windows (see TGXFileWriter::Commit). The file is always flushed here: the one
  // flush for many files that other systems offer (TGXFolder::SyncFileSystem) needs administrator rights.
  const std::filesystem::path path = fFolder.Path() / PathFromText(fName);
  const HANDLE handle = Native(fHandle);
  if (!FlushFileBuffers(handle)) {
    const DWORD error = GetLastError();
    RaiseSystemError("Write error on", path, error);
  }
  fHandle = kNoHandle;
  if (!CloseHandle(handle)) {
    const DWORD error = GetLastError();
    DeleteFileW(path.c_str());
    RaiseSystemError("Write error on", path, error);
  }
}

void ReplaceRunningProgram(const TGXFolder& aFolder, const std::string& aName,
                           const std::filesystem::path& aTarget, const std::filesystem::path& aPrevious) {
  // Windows lets nothing be renamed over a running program, but lets the program itself be renamed away.
  // Every step below finds its own work done when a killed run is carried out again.
  const bool targetPresent =
      GetFileAttributesW(aTarget.c_str()) != INVALID_FILE_ATTRIBUTES || !IsMissing(GetLastError());
  // Without a target the running program already bears the second name (a replay): that name is kept,
  // since it holds the old program.
  if (targetPresent) {
    if (GetFileAttributesW(aPrevious.c_str()) != INVALID_FILE_ATTRIBUTES && !DeleteFileOrLink(aPrevious)) {
      // A program from an earlier update still runs from the second name and cannot be deleted. It can be
      // renamed, though: to a hidden leftover name that RemovePartialFiles clears once it has ended.
      const DWORD deleteError = GetLastError();
      const std::string leftover = "." + PathText(aPrevious.filename()) + ".";
      bool moved = false;
      for (int attempt = 0; attempt < 100 && !moved; ++attempt) {
        const std::filesystem::path hidden =
            aPrevious.parent_path() / PathFromText(leftover + RandomLetters() + kPartialSuffix);
        moved = MoveFileExW(aPrevious.c_str(), hidden.c_str(), 0) != FALSE;
        if (!moved && GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) break;
      }
      if (!moved) RaiseSystemError("Cannot remove the old program", aPrevious, deleteError);
    }
    if (!MovePath(aTarget, aPrevious, 0)) {
      const DWORD error = GetLastError();
      RaiseSystemError("Cannot rename to", aPrevious, error);
    }
  }
  aFolder.MoveTo(aName, aTarget);
}

// msvcrt has no UTF-8 locale to switch to. libarchive built for this system converts names with the code
// page's own calls, so the build reader takes its wide names instead.
TGXUtf8Conversions::TGXUtf8Conversions() = default;
TGXUtf8Conversions::~TGXUtf8Conversions() = default;

std::tm LocalTime(std::time_t aTime) noexcept {
  std::tm local{};
  localtime_s(&local, &aTime);
  return local;
}

std::optional<std::string> ArchiveEntryPath(archive_entry* aEntry) {
  const wchar_t* name = archive_entry_pathname_w(aEntry);
  if (name == nullptr) return std::nullopt;
  return Utf8Text(name);
}

bool ArchiveEntryIsHardLink(archive_entry* aEntry) {
  // A link target outside the code page has no narrow name.
  return archive_entry_hardlink_w(aEntry) != nullptr || archive_entry_hardlink(aEntry) != nullptr;
}

bool IsPlainFileName(std::string_view aName) noexcept {
  if (aName.empty()) return true;
  if (aName.back() == '.' || aName.back() == ' ') return false;
  for (const char c : aName) {
    if (static_cast<unsigned char>(c) < 32 ||
        std::string_view("<>:\"|?*/\\").find(c) != std::string_view::npos)
      return false;
  }
  // The device names stand for the device whatever follows them after a dot, and with spaces before it.
  std::string_view stem = aName.substr(0, aName.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
      upper == "CONOUT$") {
    return false;
  }
  // COM1 to COM9 and LPT1 to LPT9, also with the superscript digits the system counts as digits there.
  if (upper.size() >= 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
    const std::string_view digit = std::string_view(upper).substr(3);
    if ((digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" ||
        digit == "\xC2\xB2" || digit == "\xC2\xB3") {
      return false;
    }
  }
  return true;
}

TGXNameLimits NameLimits(const std::filesystem::path& aFolder) noexcept {
  TGXNameLimits limits;
  // What the plain calls take without the "\\?\" form: MAX_PATH less the terminating zero, counted in
  // UTF-16 units, as path::native().size() counts them here.
  limits.Path = MAX_PATH - 1;
  wchar_t volume[MAX_PATH + 1] = {};
  DWORD component = 0;
  if (GetVolumePathNameW(aFolder.c_str(), volume, static_cast<DWORD>(std::size(volume))) &&
      GetVolumeInformationW(volume, nullptr, 0, nullptr, &component, nullptr, nullptr, 0) && component > 0) {
    limits.Name = component;
  }
  return limits;
}

std::optional<std::uint64_t> FreeDiskSpace(const std::filesystem::path& aPath) {
  ULARGE_INTEGER available{};
  // The bytes free for this user, after any quota.
  if (!GetDiskFreeSpaceExW(aPath.c_str(), &available, nullptr, nullptr)) return std::nullopt;
  return available.QuadPart;
}

void WriteNewPrivateFile(const std::filesystem::path& aFileName, std::span<const std::uint8_t> aBytes) {
  // Windows has no mode bits. The file lives in the user's own folders (the profile), whose inherited
  // access list already gives it to that user, the system and administrators only.
  std::filesystem::path temporary;
  const HANDLE handle = CreateUniqueFile(aFileName.parent_path(), ".vm.", kPartialSuffix, GENERIC_WRITE, 0,
                                         FILE_ATTRIBUTE_NORMAL, temporary);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    RaiseSystemError("Cannot create file", aFileName, error);
  }
  try {
    WriteAll(handle, aFileName, aBytes.data(), aBytes.size());
    if (!FlushFileBuffers(handle)) {
      const DWORD error = GetLastError();
      RaiseSystemError("Write error on", aFileName, error);
    }
  } catch (...) {
    CloseHandle(handle);
    DeleteFileW(temporary.c_str());
    throw;
  }
  if (!CloseHandle(handle)) {
    const DWORD error = GetLastError();
    DeleteFileW(temporary.c_str());
    RaiseSystemError("Write error on", aFileName, error);
  }
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken: nothing is ever replaced.
  if (!MovePath(temporary, aFileName, MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = GetLastError();
    DeleteFileW(temporary.c_str());
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
      RaiseSystemError("Will not replace the existing file", aFileName, error);
    }
    RaiseSystemError("Cannot create file", aFileName, error);
  }
}

namespace {

bool IsPartialName(std::wstring_view aName) {
  const std::wstring suffix = WideText(kPartialSuffix);
  return aName.size() > suffix.size() + 1 && aName.front() == L'.' && aName.ends_with(suffix);
}

void RemovePartialFilesIn(const std::filesystem::path& aFolder, int aDepth) noexcept {
  // Deep enough for any game; a deeper tree is not ours.
  if (aDepth > 64) return;
  WIN32_FIND_DATAW found{};
  const std::filesystem::path pattern = aFolder / L"*";
  const HANDLE search =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  std::vector<std::filesystem::path> folders;
  std::vector<std::filesystem::path> leftovers;
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    // The search reports the reparse tag of each entry: links are neither followed nor counted.
    if (IsLinkTag(found.dwFileAttributes, found.dwReserved0)) continue;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      folders.push_back(aFolder / name);
    } else if (IsPartialName(name)) {
      leftovers.push_back(aFolder / name);
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  // One that is still open (a program of an earlier run still running) stays for the next time.
  for (const auto& leftover : leftovers) DeleteFileOrLink(leftover);
  for (const auto& folder : folders) RemovePartialFilesIn(folder, aDepth + 1);
}

}  // namespace

void RemovePartialFiles(const std::filesystem::path& aRoot) noexcept {
  try {
    RemovePartialFilesIn(aRoot, 0);
  } catch (const std::exception&) {
    // Out of memory for a path: the leftovers wait for the next run.
  }
}

namespace {

bool EqualsIgnoringCase(std::wstring_view aLeft, std::wstring_view aRight) {
  return aLeft.size() == aRight.size() &&
         CompareStringOrdinal(aLeft.data(), static_cast<int>(aLeft.size()), aRight.data(),
                              static_cast<int>(aRight.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

std::optional<TGXFilePermissions> FilePermissions(const std::filesystem::path& aFileName) {
  if (GetFileAttributesW(aFileName.c_str()) == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  // Without permission bits a file is a program by its name alone.
  const std::wstring extension = aFileName.extension().native();
  for (const wchar_t* program : {L".exe", L".bat", L".cmd", L".com"}) {
    if (EqualsIgnoringCase(extension, program)) return TGXFilePermissions::Program();
  }
  return TGXFilePermissions::Data();
}

namespace {

bool HasFolder(std::string_view aProgram) {
  return aProgram.find_first_of("\\/:") != std::string_view::npos;
}

}  // namespace

TGXProcessHandle StartProcess(const std::vector<std::string>& aArguments, bool aBelowNormalPriority,
                              std::string& aError) {
  if (aArguments.empty() || aArguments.front().empty()) {
    aError = "No program given";
    return 0;
  }
  const std::string& program = aArguments.front();
  // Only PATH is searched: CreateProcessW's own search would try the launcher's folder and the working
  // folder first.
  std::filesystem::path application;
  if (HasFolder(program)) {
    application = PathFromText(program);
  } else if (const std::optional<std::string> found = FindProgramOnPath(program)) {
    application = PathFromText(*found);
  } else {
    aError = SystemErrorText(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  // The system runs a batch file through cmd.exe, which reads the arguments once more by rules of its own.
  const std::wstring extension = application.extension().native();
  if (EqualsIgnoringCase(extension, L".bat") || EqualsIgnoringCase(extension, L".cmd")) {
    aError = Format("\"%s\" is a batch file, which would run through cmd.exe", PathText(application).c_str());
    return 0;
  }
  // The runtime reads the first word up to the closing quote without escapes; no file name holds a quote.
  if (program.find('"') != std::string::npos) {
    aError = "A program name cannot hold a quote";
    return 0;
  }
  std::wstring line = L"\"" + WideText(program) + L"\"";
  for (std::size_t i = 1; i < aArguments.size(); ++i) {
    line += L' ';
    AppendQuotedArgument(line, WideText(aArguments[i]));
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  // No console window of its own, no handles of ours, no shell.
  const DWORD flags = CREATE_NO_WINDOW | (aBelowNormalPriority ? BELOW_NORMAL_PRIORITY_CLASS : 0);
  if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                      &startup, &process)) {
    const DWORD error = GetLastError();
    aError = SystemErrorText(error, PathText(application));
    return 0;
  }
  CloseHandle(process.hThread);
  return reinterpret_cast<TGXProcessHandle>(process.hProcess);
}

int WaitForProcess(TGXProcessHandle aProcess) {
  const HANDLE process = reinterpret_cast<HANDLE>(aProcess);
  DWORD code = 0;
  const bool ended =
      WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return ended ? static_cast<int>(code) : -1;
}

bool StartDetached(const std::filesystem::path& aProgram, const std::filesystem::path& aFolder) {
  // The shell starts the game as the player would by a double click: a game whose manifest asks for
  // administrator rights gets the consent prompt that CreateProcessW would refuse to show. The shell never
  // hands our handles on.
  std::error_code failed;
  const std::filesystem::path program = std::filesystem::absolute(aProgram, failed);
  if (failed) return false;
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  // NOASYNC: the launcher may end right after Play, before an asynchronous start would have happened.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = program.c_str();
  info.lpDirectory = aFolder.c_str();
  info.nShow = SW_SHOWNORMAL;
  return ShellExecuteExW(&info) != FALSE;
}

TGXLibraryHandle LoadLibraryFile(const std::filesystem::path& aFile, std::string& aReason) {
  std::error_code failed;
  const std::filesystem::path file = std::filesystem::absolute(aFile, failed);
  if (failed) {
    aReason = failed.message();
    return nullptr;
  }
  // The library's own dependencies come from its folder or System32, never from the working folder or
  // PATH. No message box for a damaged file either: the reason goes to the caller.
  DWORD previousMode = 0;
  const bool modeSet = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode);
  HMODULE library =
      LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  const DWORD error = GetLastError();
  if (modeSet) SetThreadErrorMode(previousMode, nullptr);
  if (library == nullptr) aReason = SystemErrorText(error, PathText(file));
  return library;
}

void* LibrarySymbol(TGXLibraryHandle aLibrary, const char* aName) noexcept {
  const FARPROC entry = GetProcAddress(static_cast<HMODULE>(aLibrary), aName);
  // Function and object pointers have one size here; the caller casts back to the function's own type.
  return std::bit_cast<void*>(entry);
}

void FreeLibraryFile(TGXLibraryHandle aLibrary) noexcept {
  if (aLibrary != nullptr) FreeLibrary(static_cast<HMODULE>(aLibrary));
}

std::filesystem::path ProgramFile() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      RaiseError(Format("Cannot find the program's folder. %s", LastErrorText().c_str()));
    }
    // A full buffer means the name was cut short.
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) RaiseError("Cannot find the program's folder. The path is too long");
    buffer.resize(buffer.size() * 2);
  }
}

std::filesystem::path ProgramFolder() {
  return ProgramFile().parent_path();
}

TGXNamedLock::TGXNamedLock(const std::string& aName) {
  // An event in this session's own namespace: it exists for as long as any process holds a handle to it,
  // and the system closes a process's handles however it ends. Whoever made it holds the lock.
  // An empty name would make an unnamed event, which anyone "holds".
  const HANDLE event = aName.empty() ? nullptr : CreateEventW(nullptr, TRUE, FALSE, WideText(aName).c_str());
  const DWORD error = aName.empty() ? ERROR_INVALID_NAME : GetLastError();
  if (event == nullptr) {
    RaiseError(Format("Cannot create the lock \"%s\". %s", aName.c_str(), SystemErrorText(error).c_str()));
  }
  // The handle is kept also when another process holds the lock, as the callers expect.
  fHandle = Stored(event);
  fHeld = error != ERROR_ALREADY_EXISTS;
}

TGXNamedLock::~TGXNamedLock() {
  if (fHandle != kNoHandle) CloseHandle(Native(fHandle));
}

void SetCurrentThreadName(const std::string& aName) noexcept {
  // Windows 10 1607 and later only: looked up, so that the program still starts on older systems.
  using TSetThreadDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  const FARPROC entry = kernel != nullptr ? GetProcAddress(kernel, "SetThreadDescription") : nullptr;
  if (entry == nullptr) return;
  try {
    std::bit_cast<TSetThreadDescription>(entry)(GetCurrentThread(), WideText(aName).c_str());
  } catch (const std::exception&) {
    // Without memory for the name the thread stays unnamed.
  }
}

namespace {

std::wstring EnvironmentVariable(const wchar_t* aName) {
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD length = GetEnvironmentVariableW(aName, value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) return {};
    // Too small a buffer makes the call tell the size it needs, terminating zero included.
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    value.resize(length);
  }
}

std::vector<std::wstring> SplitList(const std::wstring& aList) {
  std::vector<std::wstring> items;
  std::size_t start = 0;
  while (start <= aList.size()) {
    std::size_t end = aList.find(L';', start);
    if (end == std::wstring::npos) end = aList.size();
    std::wstring item = aList.substr(start, end - start);
    // The shell allows quotes around an entry, for folders whose names hold a semicolon.
    std::erase(item, L'"');
    if (!item.empty()) items.push_back(std::move(item));
    start = end + 1;
  }
  return items;
}

// A file that exists and is no folder, following links as starting it would.
bool IsRegularFile(const std::filesystem::path& aPath) {
  const HANDLE handle = CreateFileW(aPath.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool file =
      GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  CloseHandle(handle);
  return file;
}

}  // namespace

void AppendQuotedArgument(std::wstring& aLine, std::wstring_view aArgument) {
  // An argument without blanks or quotes goes as it is.
  if (!aArgument.empty() && aArgument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    aLine += aArgument;
    return;
  }
  aLine += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : aArgument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    aLine.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    aLine += c;
  }
  aLine.append(2 * backslashes, L'\\');
  aLine += L'"';
}

std::optional<std::string> FindSevenZipProgram() {
  // Where 7-Zip's installer puts it: the 64-bit program folder, which the system names (it need not be
  // on drive C:). A 7z.exe on PATH comes after it.
  PWSTR programFiles = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &programFiles))) {
    const std::filesystem::path program = std::filesystem::path(programFiles) / L"7-Zip" / L"7z.exe";
    CoTaskMemFree(programFiles);
    const DWORD attributes = GetFileAttributesW(program.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return PathText(program);
    }
  }
  return FindProgramOnPath("7z");
}

std::optional<std::string> FindProgramOnPath(const std::string& aName) {
  std::wstring extensionList = EnvironmentVariable(L"PATHEXT");
  if (extensionList.empty()) extensionList = L".COM;.EXE;.BAT;.CMD";
  const std::vector<std::wstring> extensions = SplitList(extensionList);
  const std::filesystem::path name = PathFromText(aName);
  // A name that already ends in one of the extensions is taken as it is; any other gets each in turn.
  const std::wstring ownExtension = name.extension().native();
  std::vector<std::wstring> names;
  if (std::any_of(extensions.begin(), extensions.end(), [&](const std::wstring& aExtension) {
        return EqualsIgnoringCase(ownExtension, aExtension);
      })) {
    names.push_back(name.native());
  } else {
    for (const std::wstring& extension : extensions) names.push_back(name.native() + extension);
  }
  for (const std::wstring& entry : SplitList(EnvironmentVariable(L"PATH"))) {
    const std::filesystem::path folder(entry);
    // A relative entry (or one of a drive without its root) would let the working folder decide what runs.
    if (!folder.is_absolute()) continue;
    for (const std::wstring& candidateName : names) {
      const std::filesystem::path candidate = folder / candidateName;
      if (IsRegularFile(candidate)) return PathText(candidate);
    }
  }
  return std::nullopt;
}

}  // namespace gx::platform

// Reading a patch archive: a ZIP archive in memory, in a file or behind a reader (an archive on the release
// server, read in ranges). A game file's entry is found by its exact name, or ignoring ASCII case when
// exactly one entry matches that way (archives made where names ignore case); the archive's own records only
// by their exact names. Entries are outside input: each is read against the size its header declares, never
// past it, and memory follows the bytes that really arrive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "GX_Stream.h"
#include "platform/GX_Platform.h"

struct zip;
struct zip_source;
struct zip_error;

namespace gx {

// Random access to the bytes of an archive that is neither in memory nor in a local file.
class TGXRandomReader {
 public:
  virtual ~TGXRandomReader() = default;
  virtual std::int64_t Size() const = 0;
  // Fills aBuffer with exactly aLength bytes at aOffset (aOffset + aLength <= Size()), or raises.
  virtual void ReadAt(std::int64_t aOffset, void* aBuffer, std::size_t aLength) = 0;
};

class TGXPatchArchive {
 public:
  // Opens the archive over aBytes, which the caller keeps alive and unchanged while the archive is open.
  // aName is what errors call the archive (a bundle's name, say); without one they say "The patch archive".
  // An archive that cannot be opened raises "The patch archive \"<name>\" cannot be opened: <why>" and,
  // on a line of its own, the zip reader's text.
  explicit TGXPatchArchive(std::span<const std::uint8_t> aBytes, std::string aName = {});
  // Reads the archive where it lies, an entry at a time: memory does not grow with the archive. Errors
  // call it aName, or else by its file name.
  explicit TGXPatchArchive(const std::filesystem::path& aFile, std::string aName = {});
  // Reads the archive through aReader, which must outlive the archive object. Only what the zip reader
  // asks for is read: the archive's tail and directory on opening, then each entry as it is read; so the
  // local headers are not held against the directory on opening, as they are in the other kinds (each
  // entry's data is still checked against its directory record as it is read). An error the reader raises
  // comes out as "The patch archive \"<name>\" cannot be opened: <reader's text>", or "... cannot be
  // read: ..." once open.
  TGXPatchArchive(TGXRandomReader& aReader, std::string aName);
  ~TGXPatchArchive();
  TGXPatchArchive(const TGXPatchArchive&) = delete;
  TGXPatchArchive& operator=(const TGXPatchArchive&) = delete;

  // Entries in the archive's directory, folder entries included.
  std::int64_t EntryCount() const;
  // Entry names in the archive's directory order (folders included, as stored).
  std::vector<std::string> EntryNames() const;
  bool Contains(std::string_view aName) const;
  // A stream over an entry's content; raises "The patch has no entry \"<name>\"" followed by a line "The
  // specified file was not found" for a missing entry and "Ambiguous archive entry \"<name>\"" when
  // several entries match it only ignoring case. Reading raises "Damaged archive entry \"<name>\": <why>"
  // when the content runs longer or shorter than the entry declares or cannot be unpacked.
  std::unique_ptr<TGXStream> OpenEntry(std::string_view aName) const;
  // The whole content of an entry, read into memory; it must declare less than 2 GiB.
  TGXBytes ReadEntry(std::string_view aName) const;
  // One of the archive's own records ("script", "version"), found by its exact name only, so that a game
  // file of the same name in another case is never taken for it. Raises "The patch's \"<name>\" is larger
  // than <n> bytes" as soon as its content passes aMaxSize.
  TGXBytes ReadRecord(std::string_view aName, std::size_t aMaxSize) const;
  // Whether one of the archive's own records is there, by its exact name.
  bool HasRecord(std::string_view aName) const;
  // The size an entry's header declares for its content.
  std::int64_t EntrySize(std::string_view aName) const;
  // The compressed size its directory declares for an entry (what reading it fetches, its local header
  // aside).
  std::int64_t EntryCompressedSize(std::string_view aName) const;
  // The permissions stored with an entry (made safe), when the archive was made on a system that has them.
  std::optional<platform::TGXFilePermissions> EntryPermissions(std::string_view aName) const;

 private:
  struct TReaderSource;

  [[noreturn]] void RaiseEmpty() const;
  void Open(zip_source* aSource, zip_error& aError, int aFlags);
  // Raises what the reader behind the archive raised, if it did: its text, not the zip reader's vaguer one
  // ("cannot be <aDoing>: <text>").
  void RaiseReaderFailure(const char* aDoing) const;
  std::uint64_t Locate(std::string_view aName) const;
  std::int64_t IndexSize(std::uint64_t aIndex, std::string_view aName) const;
  std::unique_ptr<TGXStream> OpenIndex(std::uint64_t aIndex, std::string_view aName) const;

  std::string fName;
  // A local archive's file, read through the platform's own calls (names on every system, handles).
  std::unique_ptr<TGXRandomReader> fFileReader;
  // The state that the zip source of a reader calls into; the source only borrows it.
  std::unique_ptr<TReaderSource> fReaderSource;
  zip* fArchive = nullptr;
  // Entries by their names folded to lower case: the first index and how many share the folded name.
  std::unordered_map<std::string, std::pair<std::uint64_t, std::uint32_t>> fFolded;
};

}  // namespace gx

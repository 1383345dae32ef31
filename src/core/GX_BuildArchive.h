// Reading a full game build: a 7z archive, or a zip where a game maker publishes one. A solid 7z can only be
// unpacked in order, and reading it twice would double an installation's time, so the reader makes one pass:
// the installer takes each entry as it comes and streams its data into the staging folder. The archive is
// outside input; every entry is checked before the installer sees it, and its data is held to the size its
// header gave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct archive;

namespace gx {

class TGXRandomSource;

struct TGXBuildEntry {
  // As stored, '/'-separated, without a leading "./"; a folder's without its trailing '/'.
  std::string Path;
  // From the archive's header; 0 for a folder.
  std::int64_t Size = 0;
  bool Folder = false;
  // Any execute bit in a file's mode (the installer keeps it on Linux); always false for a folder.
  bool Executable = false;
};

class TGXBuildArchive {
 public:
  // Bounds no real build comes near; they keep a hostile archive from costing unbounded time or memory.
  static constexpr std::int64_t kMaxEntries = 1'000'000;
  static constexpr std::size_t kMaxPathBytes = 4096;

  // Opens a build archive on disk (7z or zip, recognised by content, not by name); aName names it in
  // messages. Raises "The build \"<name>\" cannot be read: <reason>" when it cannot be opened (with the
  // archive library's own text on a line of its own), when it is a program with an archive inside, or when
  // a 7z's table of contents is damaged or too large to read; "The build \"<name>\" holds more than
  // 1000000 entries" when that table declares more files, folders or streams than kMaxEntries.
  TGXBuildArchive(const std::filesystem::path& aFile, std::string aName);
  // The same over bytes in memory; the bytes must outlive the reader.
  TGXBuildArchive(std::span<const std::uint8_t> aBytes, std::string aName);
  ~TGXBuildArchive();
  TGXBuildArchive(const TGXBuildArchive&) = delete;
  TGXBuildArchive& operator=(const TGXBuildArchive&) = delete;

  // Steps to the next entry in archive order; false after the last. A folder entry for the archive's own
  // top ("./") is passed over. Raises, naming the build and the entry, for what an installation must never
  // hold: a link, a device, pipe or socket; an unsafe path (empty, absolute, a drive, a "..", "." or empty
  // part, a backslash, a control character, longer than kMaxPathBytes); a path seen before, ignoring ASCII
  // letter case, implicit parent folders included, or one spelled in another case than before; a file where
  // a folder was or the other way round; an encrypted entry; a file without a size or with a negative one;
  // more than kMaxEntries entries; a damaged archive. A file that was read up to its size but not to the
  // end of its data is checked for more data first. After a failure every call raises the same text.
  bool Next(TGXBuildEntry& aEntry);
  // Reads the current file's data: up to aCount bytes, 0 at its end (and for a folder). Raises when the data
  // runs past the size its header gave, ends before it, or cannot be unpacked (a damaged or truncated
  // archive, a wrong checksum), so a lying header can never make the installer write more than it
  // checked space for.
  std::size_t Read(void* aBuffer, std::size_t aCount);
  // The bytes of the archive itself read so far, for an installer's progress.
  std::int64_t ArchiveBytesRead() const;

 private:
  class TSeenPaths;
  struct TArchiveFree {
    void operator()(archive* aArchive) const;
  };
  struct TFileFeed;

  void Open(const std::function<int(archive*)>& aOpen);
  void CheckContent(const TGXRandomSource& aSource);
  void CheckEnd();
  [[noreturn]] void Fail(const std::string& aMessage);
  [[noreturn]] void FailInReader(const std::string& aWhat, bool aOpening);

  std::string fSubject;  // "The build \"<name>\"", escaped
  std::string fQuotedName;
  // What libarchive reads a local file through; it must outlive the reader.
  std::unique_ptr<TFileFeed> fFeed;
  std::unique_ptr<archive, TArchiveFree> fArchive;
  std::unique_ptr<TSeenPaths> fSeen;
  std::int64_t fEntries = 0;
  bool fEnded = false;
  // The current file: its path for messages, its declared size, what was delivered, whether its end has
  // been checked.
  std::string fPath;
  bool fFile = false;
  std::int64_t fSize = 0;
  std::int64_t fPosition = 0;
  bool fEndChecked = true;
  std::optional<std::string> fFailure;
};

// The content folder of a build from its entries' paths, by the patch maker's rule: "X/" when every entry
// lies in one top folder X and nothing else is at the top (files or other folders); "" otherwise. A path
// without '/' is a top folder only when other paths lie inside it; alone it counts as a file.
std::string BuildContentFolder(const std::vector<std::string>& aPaths);

}  // namespace gx

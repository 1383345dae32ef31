// The patch script: the list of operations that turns one build into the next, and its text form.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "GX_Stream.h"

namespace gx {

enum class TGXPatchAction : std::uint8_t { paAdd = 0, paDelete = 1, paPatch = 2 };

inline constexpr std::array<const char*, 3> PatchActionName = {"add", "del", "patch"};

// The action whose name equals aText ignoring ASCII case; raises "Unexpected TGXPatchAction = \"<text>\"".
TGXPatchAction StrToPatchAction(std::string_view aText);

// Paths use "\" as the folder separator on every platform; a folder's path ends with "\".
struct TGXPatchOperation {
  TGXPatchAction Act = TGXPatchAction::paAdd;
  std::string FilenameFrom;
  std::string FilenameFromHash;
  std::string FilenameTo;

  static TGXPatchOperation NewAdd(std::string_view aFilename);
  static TGXPatchOperation NewDelete(std::string_view aFilename, std::string_view aFilenameHash);
  static TGXPatchOperation NewPatch(std::string_view aFilenameFrom, std::string_view aFilenameFromHash,
                                    std::string_view aFilenameDiff);
  // Parses "action : from : hash : to"; only the first three colons split, so the last field may hold
  // colons. A line laid out exactly as ToLine writes it gives its names back whole, spaces at their ends
  // included; in any other layout each field is trimmed. Raises for an unknown action and for a line with
  // one or two colons.
  static TGXPatchOperation NewFromLine(std::string_view aLine);

  std::string ToLine() const;

  friend bool operator==(const TGXPatchOperation&, const TGXPatchOperation&) = default;
};

// The operations in the order they are applied.
class TGXPatchScript {
 public:
  // Appends one operation per line of the stream's text from its current position; does not clear.
  // Operations read before a bad line stay in the list.
  void LoadFromStream(TGXStream& aStream);
  void LoadFromBytes(std::span<const std::uint8_t> aBytes);
  void SaveToFile(const std::filesystem::path& aFilename) const;
  std::vector<std::string> ToLines() const;

  // True when a deletion names exactly aFilename (case-sensitive).
  bool ContainsFileDelete(std::string_view aFilename) const;

  void Add(TGXPatchOperation aOperation) { fItems.push_back(std::move(aOperation)); }
  void Clear() { fItems.clear(); }
  std::size_t Count() const { return fItems.size(); }
  const TGXPatchOperation& operator[](std::size_t aIndex) const { return fItems[aIndex]; }
  auto begin() const { return fItems.begin(); }
  auto end() const { return fItems.end(); }

 private:
  std::vector<TGXPatchOperation> fItems;
};

// The name of the archive record that lists what every added or patched file is after the update.
inline constexpr const char* kTargetsRecord = "targets";

// A file as an update leaves it.
struct TGXPatchTarget {
  std::string Hash;  // MD5, as GetFileMD5 writes it
  std::int64_t Size = 0;
};

// The "targets" record: one line "path  :  md5  :  size" per added or patched file, the path as the script
// writes it (and kept whole when it ends in spaces, as in the script). With it an interrupted update can be
// run again: a file already in its target state needs nothing more.
class TGXPatchTargets {
 public:
  // Raises "Malformed patch targets line \"<line>\"" for a line without exactly two colons, a hash that is
  // not 32 hexadecimal digits or a size that is not a decimal number below 2^63.
  void LoadFromBytes(std::span<const std::uint8_t> aBytes);
  void SaveToFile(const std::filesystem::path& aFilename) const;
  std::vector<std::string> ToLines() const;
  void Add(std::string aPath, TGXPatchTarget aTarget) {
    fItems.insert_or_assign(std::move(aPath), std::move(aTarget));
  }
  // The target of a script path, compared exactly.
  const TGXPatchTarget* Find(const std::string& aPath) const;
  std::size_t Count() const { return fItems.size(); }

 private:
  std::map<std::string, TGXPatchTarget> fItems;
};

}  // namespace gx

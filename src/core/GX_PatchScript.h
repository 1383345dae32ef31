// The patch script: the list of operations that turns one build into the next, and its text form.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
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
  // colons. Raises for an unknown action and for a line with one or two colons.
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

}  // namespace gx

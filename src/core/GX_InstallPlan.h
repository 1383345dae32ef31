// The game folder as it will be once what an update has staged so far is committed, so that every target
// is checked against it before anything is staged for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "GX_Error.h"
#include "GX_Utils.h"

namespace gx {

// True when aPath lies below aRoot (both absolute and normal, element by element); the root itself is not
// below itself.
bool IsWithin(const std::filesystem::path& aRoot, const std::filesystem::path& aPath);

// The installation as it will be once what is staged so far is committed: what each changed path becomes
// on top of what is on disk. Every target is checked against it before anything is staged for it, so the
// conflicts that used to stop an update half-way (a file where a folder must be, a name used first as a
// file and then as a folder, a link on the way that leads to no folder) stop it before the commit.
class TGXInstallPlan {
 public:
  explicit TGXInstallPlan(std::filesystem::path aRoot) : fRoot(std::move(aRoot)) {}

  // Raises unless aScriptPath can become a file (or, with aFolder, a folder).
  void CheckTarget(const std::string& aScriptPath, bool aFolder) const {
    const std::vector<std::string> parts = Parts(aScriptPath);
    std::vector<std::string> prefix;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      prefix.push_back(parts[i]);
      const TKind kind = KindOf(prefix);
      const std::string shown = platform::PathText(Relative(prefix));
      if (i + 1 < parts.size() || aFolder) {
        if (kind == TKind::kFile) {
          RaiseError(Format("\"%s\" must be a folder for \"%s\", but it is a file", shown.c_str(),
                            aScriptPath.c_str()));
        }
        if (kind == TKind::kOther) {
          RaiseError(
              Format("\"%s\" on the way to \"%s\" is no folder (a link that leads nowhere or to a file, "
                     "or a special file)",
                     shown.c_str(), aScriptPath.c_str()));
        }
      } else if (kind == TKind::kFolder) {
        RaiseError(Format("\"%s\" must be a file, but it is a folder", aScriptPath.c_str()));
      }
    }
  }

  void SetFile(const std::string& aScriptPath, const std::string& aStaged) {
    const std::vector<std::string> parts = Parts(aScriptPath);
    SetParents(parts);
    fChanges[Key(parts)] = {TKind::kFile, aStaged};
  }
  void SetFolder(const std::string& aScriptPath) {
    const std::vector<std::string> parts = Parts(aScriptPath);
    SetParents(parts);
    fChanges[Key(parts)] = {TKind::kFolder, {}};
  }
  void SetDeleted(const std::string& aScriptPath) {
    const std::vector<std::string> parts = Parts(aScriptPath);
    // A file-form deletion never removes a folder of that name.
    if (KindOf(parts) != TKind::kFolder) fChanges[Key(parts)] = {TKind::kMissing, {}};
  }
  bool Deleted(const std::string& aScriptPath) const {
    const auto found = fChanges.find(Key(Parts(aScriptPath)));
    return found != fChanges.end() && found->second.Kind == TKind::kMissing;
  }
  // The staged file that an earlier operation made for this path.
  std::optional<std::string> StagedFile(const std::string& aScriptPath) const {
    const auto found = fChanges.find(Key(Parts(aScriptPath)));
    if (found == fChanges.end() || found->second.Kind != TKind::kFile) return std::nullopt;
    return found->second.Staged;
  }

 private:
  enum class TKind : std::uint8_t { kMissing, kFile, kFolder, kOther };
  struct TChange {
    TKind Kind = TKind::kMissing;
    std::string Staged;
  };

  static std::vector<std::string> Parts(const std::string& aScriptPath) {
    std::vector<std::string> parts;
    for (const auto& part : ScriptPathToNative(aScriptPath).lexically_normal()) {
      const std::string text = platform::PathText(part);
      if (!text.empty() && text != ".") parts.push_back(text);
    }
    return parts;
  }
  static std::filesystem::path Relative(const std::vector<std::string>& aParts) {
    std::filesystem::path path;
    for (const std::string& part : aParts) path /= platform::PathFromText(part);
    return path;
  }
  static std::string Key(const std::vector<std::string>& aParts) {
    return platform::GenericPathText(Relative(aParts));
  }

  void SetParents(const std::vector<std::string>& aParts) {
    std::vector<std::string> prefix;
    for (std::size_t i = 0; i + 1 < aParts.size(); ++i) {
      prefix.push_back(aParts[i]);
      fChanges[Key(prefix)] = {TKind::kFolder, {}};
    }
  }

  TKind KindOf(const std::vector<std::string>& aParts) const {
    // Below a path that the script deleted or made a file, nothing is left of what is on disk.
    std::vector<std::string> prefix;
    for (const std::string& part : aParts) {
      prefix.push_back(part);
      const auto found = fChanges.find(Key(prefix));
      if (found == fChanges.end()) continue;
      if (prefix.size() == aParts.size()) return found->second.Kind;
      if (found->second.Kind != TKind::kFolder) return TKind::kMissing;
    }
    std::error_code error;
    const std::filesystem::path path = fRoot / Relative(aParts);
    auto status = std::filesystem::symlink_status(path, error);
    if (std::filesystem::is_symlink(status)) {
      // A link inside the game (where the path check let it lead) is taken for what it leads to.
      status = std::filesystem::status(path, error);
      if (!std::filesystem::exists(status)) return TKind::kOther;
    }
    if (!std::filesystem::exists(status)) return TKind::kMissing;
    if (std::filesystem::is_regular_file(status)) return TKind::kFile;
    if (std::filesystem::is_directory(status)) return TKind::kFolder;
    return TKind::kOther;
  }

  std::filesystem::path fRoot;
  std::map<std::string, TChange> fChanges;
};

}  // namespace gx

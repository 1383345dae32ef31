// The version of a build or a patch, its text form and the "version" file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace gx {

enum class TGXGameBranch : std::uint8_t { gbUnknown = 0, gbStable = 1, gbUnstable = 2 };

struct TGXGameVersion {
  std::int32_t VersionFrom = 0;
  std::int32_t VersionTo = 0;
  TGXGameBranch Branch = TGXGameBranch::gbUnknown;

  // Reads the build numbers ("r" and digits) and the branch ("wip" anywhere, any case) out of free
  // text such as an archive name or a path. Never fails: unusable text gives the zero record.
  static TGXGameVersion NewFromString(std::string_view aString);
  // The version that an archive's file name carries, as in "Veldmark Alpha r100-r200.zip". Folders before
  // the name (either separator) and its last extension are left out: a folder such as "/builds/r2026/"
  // or "wip-tests/" says nothing about the build inside it, and an extension such as ".r7" is no number.
  static TGXGameVersion NewFromFileName(std::string_view aPath);
  // Reads the "version" file of a folder; aPath ends with a separator and "version" is appended as is.
  static TGXGameVersion NewFromPath(const std::filesystem::path& aPath);
  // Reads the content of a "version" file: any byte-order mark honoured, all lines, trimmed.
  static TGXGameVersion NewFromFileContent(std::span<const std::uint8_t> aBytes);

  std::string GetVersionString() const;
  // Writes the "version" file (the text form and CR LF) into the folder aPath.
  void SaveToFile(const std::filesystem::path& aPath) const;

  friend bool operator==(const TGXGameVersion&, const TGXGameVersion&) = default;

 private:
  std::string GetNumbersString() const;
};

}  // namespace gx

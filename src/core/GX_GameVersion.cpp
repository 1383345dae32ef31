#define PCRE2_CODE_UNIT_WIDTH 8
#include "GX_GameVersion.h"

#include <pcre2.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "GX_Error.h"
#include "GX_Stream.h"
#include "GX_TextFile.h"
#include "GX_Utils.h"

namespace gx {

namespace {

struct TPcre2CodeFree {
  void operator()(pcre2_code* aCode) const { pcre2_code_free(aCode); }
};
struct TPcre2MatchDataFree {
  void operator()(pcre2_match_data* aData) const { pcre2_match_data_free(aData); }
};

// Compiled once, on first use (thread-safe static initialisation); matching never changes it, and every
// call brings its own match data, so threads share it safely.
const pcre2_code* BuildNumberPattern() {
  static const std::unique_ptr<pcre2_code, TPcre2CodeFree> pattern = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>("r\\K\\d+"), PCRE2_ZERO_TERMINATED, 0,
                                     &error, &offset, nullptr);
    if (code == nullptr) RaiseError("Cannot compile the build number pattern");
    return std::unique_ptr<pcre2_code, TPcre2CodeFree>(code);
  }();
  return pattern.get();
}

std::vector<std::string_view> FindBuildNumbers(std::string_view aText) {
  std::vector<std::string_view> found;
  std::unique_ptr<pcre2_match_data, TPcre2MatchDataFree> data(
      pcre2_match_data_create_from_pattern(BuildNumberPattern(), nullptr));
  if (!data) RaiseError("Out of memory");
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(aText.data());
  PCRE2_SIZE start = 0;
  while (start <= aText.size()) {
    const int rc = pcre2_match(BuildNumberPattern(), subject, aText.size(), start, 0, data.get(), nullptr);
    if (rc < 0) break;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    found.push_back(aText.substr(ovector[0], ovector[1] - ovector[0]));
    // The digit run is never empty, so the search always moves on.
    start = ovector[1];
    // Three are as useless as thirty: stop counting early on hostile text.
    if (found.size() > 2) break;
  }
  return found;
}

// Decimal digits to a signed 32-bit number; a value that does not fit reads as 0.
std::int32_t DigitsToInt(std::string_view aDigits) {
  std::int64_t value = 0;
  for (const char digit : aDigits) {
    value = value * 10 + (digit - '0');
    if (value > INT32_MAX) return 0;
  }
  return static_cast<std::int32_t>(value);
}

bool ContainsWip(std::string_view aText) {
  for (std::size_t i = 0; i + 3 <= aText.size(); ++i) {
    if (EqualsIgnoringAsciiCase(aText.substr(i, 3), "wip")) return true;
  }
  return false;
}

std::filesystem::path VersionFileName(const std::filesystem::path& aPath) {
  std::filesystem::path file = aPath;
  file += "version";
  return file;
}

}  // namespace

TGXGameVersion TGXGameVersion::NewFromString(std::string_view aString) {
  TGXGameVersion result;
  const std::vector<std::string_view> numbers = FindBuildNumbers(aString);
  if (numbers.size() == 1) {
    result.VersionTo = DigitsToInt(numbers[0]);
  } else if (numbers.size() == 2) {
    result.VersionFrom = DigitsToInt(numbers[0]);
    result.VersionTo = DigitsToInt(numbers[1]);
  } else {
    return result;
  }
  result.Branch = ContainsWip(aString) ? TGXGameBranch::gbUnstable : TGXGameBranch::gbStable;
  return result;
}

TGXGameVersion TGXGameVersion::NewFromFileName(std::string_view aPath) {
  // Both separators count on every platform: names and paths from a Windows build machine reach the
  // others too.
  const std::size_t separator = aPath.find_last_of("/\\");
  if (separator != std::string_view::npos) aPath.remove_prefix(separator + 1);
  const std::size_t dot = aPath.rfind('.');
  if (dot != std::string_view::npos) aPath = aPath.substr(0, dot);
  return NewFromString(aPath);
}

TGXGameVersion TGXGameVersion::NewFromPath(const std::filesystem::path& aPath) {
  const std::filesystem::path fileName = VersionFileName(aPath);
  // Only a file that is not there means "no version"; one that is there but cannot be read is an error
  // of its own, which the file layer names.
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(fileName, error);
  if (status.type() == std::filesystem::file_type::not_found || std::filesystem::is_directory(status))
    return {};
  return NewFromFileContent(ReadFileBytes(fileName));
}

TGXGameVersion TGXGameVersion::NewFromFileContent(std::span<const std::uint8_t> aBytes) {
  std::string joined;
  for (const std::string& line : ReadTextLines(aBytes)) joined.append(line).append("\r\n");
  return NewFromString(TrimControl(joined));
}

std::string TGXGameVersion::GetNumbersString() const {
  return VersionFrom == 0 ? Format("r%d", VersionTo) : Format("r%d-r%d", VersionFrom, VersionTo);
}

std::string TGXGameVersion::GetVersionString() const {
  if (VersionTo == 0 || Branch == TGXGameBranch::gbUnknown) return "Unknown";
  if (Branch == TGXGameBranch::gbUnstable) return "wip " + GetNumbersString();
  return GetNumbersString();
}

void TGXGameVersion::SaveToFile(const std::filesystem::path& aPath) const {
  WriteTextFile(VersionFileName(aPath), {GetVersionString()});
}

}  // namespace gx

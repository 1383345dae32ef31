/*
 * Provides stateless helpers for running programs, comparing and reading files, and turning text
 * and numbers into other forms. The file comparisons open streams and share one block-by-block
 * loop. Letter case is folded for ASCII alone, so bytes of other UTF-8 characters pass through
 * unchanged. Text for the log is walked one UTF-8 sequence at a time, and what is malformed or
 * hidden is written as an escape.
 */
#include "GX_Utils.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "GX_Error.h"
#include "platform/GX_PlatformNames.h"

namespace gx {

TGXProcessHandle RunCommandLine(const std::vector<std::string>& aArguments, bool /*aShow*/, bool aWait,
                                bool aBelowNormalPriority, int* aExitCode) {
  // Set first, so a start that failed and a process not waited for both leave -1 here.
  if (aExitCode != nullptr) *aExitCode = -1;
  std::string error;
  const TGXProcessHandle process = platform::StartProcess(aArguments, aBelowNormalPriority, error);
  // A nonzero handle goes back only for a started process that was not waited for. With aWait the
  // result is 0 either way, and the exit code is what tells the caller more.
  if (process == 0 || !aWait) return process;
  const int exitCode = platform::WaitForProcess(process);
  if (aExitCode != nullptr) *aExitCode = exitCode;
  return 0;
}

std::int64_t GetFileSizeChecked(const std::filesystem::path& aFileName) {
  std::error_code error;
  const auto status = std::filesystem::status(aFileName, error);
  if (error || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) {
    RaiseError(platform::PathText(aFileName.filename()) + " could not be found. Check that data.pack exists");
  }
  const std::uintmax_t size = std::filesystem::file_size(std::filesystem::absolute(aFileName, error), error);
  // Two kinds of failure: a missing file or a folder raises above, while a size that cannot be
  // read comes back as -1, which callers must test for.
  if (error) return -1;
  return CheckedCast<std::int64_t>(size);
}

bool CompareStreams(TGXStream& aFirst, TGXStream& aSecond) {
  constexpr std::int64_t kBlock = 16384;
  // What lies before the positions takes no part: the rests are compared, so their sizes must agree.
  const std::int64_t size = aFirst.Size() - aFirst.Position();
  if (size != aSecond.Size() - aSecond.Position()) return false;
  std::array<std::uint8_t, kBlock> first{};
  std::array<std::uint8_t, kBlock> second{};
  // The last pass takes the remainder: 40,000 bytes are read as 16,384, 16,384 and 7,232. For an
  // exact multiple, or for nothing at all, it has length 0 and compares equal.
  for (std::int64_t pass = 0; pass <= size / kBlock; ++pass) {
    const auto length = static_cast<std::size_t>(std::min(kBlock, size - pass * kBlock));
    aFirst.ReadExact(first.data(), length);
    aSecond.ReadExact(second.data(), length);
    // A difference leaves both streams just behind the block that held it, not at their old
    // positions. A stream that ends before its declared size raises in ReadExact instead of
    // counting as different.
    if (std::memcmp(first.data(), second.data(), length) != 0) return false;
  }
  return true;
}

bool CompareFiles(const std::filesystem::path& aFirst, const std::filesystem::path& aSecond) {
  TGXFileStream first(aFirst);
  TGXFileStream second(aSecond);
  return CompareStreams(first, second);
}

bool CompareFileWithStream(const std::filesystem::path& aFileName, TGXStream& aStream) {
  TGXFileStream file(aFileName);
  return CompareStreams(file, aStream);
}

void DeleteFolder(const std::filesystem::path& aPath) noexcept {
  std::error_code ignored;
  // A missing folder is no error, and a symbolic link is removed without touching its target.
  // After a failure part of the tree may remain, and the caller is not told.
  std::filesystem::remove_all(aPath, ignored);
}

void ForEachFileBlock(const std::filesystem::path& aFileName,
                      const std::function<void(std::span<const std::uint8_t>)>& aBlock) {
  // Large blocks keep the per-call overhead far below a digest's own cost.
  constexpr std::size_t kBlock = 1 << 20;
  TGXFileStream file(aFileName);
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kBlock);
  for (;;) {
    const std::size_t got = file.Read(buffer.get(), kBlock);
    if (got == 0) break;
    // The span points into a buffer that the next read overwrites, so the callback must use or
    // copy the bytes before it returns. An empty file gives no call.
    aBlock({buffer.get(), got});
  }
}

bool ParseDecimal(std::string_view aText, std::int64_t& aValue) {
  // Eighteen digits reach at most 10^18 - 1, which fits in 64 signed bits, so the loop needs no
  // overflow test. Leading zeros count towards the limit, signs and spaces are refused, and aValue
  // keeps its old value on failure.
  if (aText.empty() || aText.size() > 18) return false;
  std::int64_t value = 0;
  for (const char c : aText) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  aValue = value;
  return true;
}

std::string ToForwardSlashes(std::string_view aText) {
  std::string result(aText);
  std::replace(result.begin(), result.end(), '\\', '/');
  return result;
}

std::filesystem::path ScriptPathToNative(std::string_view aScriptPath) {
  return platform::PathFromText(ToForwardSlashes(aScriptPath));
}

namespace {

char LowerAscii(char aChar) {
  return (aChar >= 'A' && aChar <= 'Z') ? static_cast<char>(aChar - 'A' + 'a') : aChar;
}

}  // namespace

std::string ToLowerAscii(std::string_view aText) {
  std::string folded(aText);
  std::transform(folded.begin(), folded.end(), folded.begin(), LowerAscii);
  return folded;
}

bool EqualsIgnoringAsciiCase(std::string_view aLeft, std::string_view aRight) {
  // With both ends given, texts of different length are unequal and neither is read past its end.
  return std::equal(aLeft.begin(), aLeft.end(), aRight.begin(), aRight.end(),
                    [](char a, char b) { return LowerAscii(a) == LowerAscii(b); });
}

bool StartsWithIgnoringAsciiCase(std::string_view aText, std::string_view aPrefix) {
  return aText.size() >= aPrefix.size() && EqualsIgnoringAsciiCase(aText.substr(0, aPrefix.size()), aPrefix);
}

bool EndsWithIgnoringAsciiCase(std::string_view aText, std::string_view aSuffix) {
  // The size test must come first: for a suffix longer than the text the subtraction below would
  // wrap.
  return aText.size() >= aSuffix.size() &&
         EqualsIgnoringAsciiCase(aText.substr(aText.size() - aSuffix.size()), aSuffix);
}

std::string BytesToText(std::int64_t aCount) {
  // Halves go to the even neighbour, as the rounding of the original program did.
  auto rounded = [aCount](double aUnit) {
    // With the default rounding mode 2,500 bytes give "2kb" and 3,500 give "4kb".
    return static_cast<long long>(std::nearbyint(static_cast<double>(aCount) / aUnit));
  };
  // The unit is chosen from the exact count before rounding, so 999,600 shows as "1000kb", not
  // "1mb". Negative counts stop at this line and are shown in bytes.
  if (aCount < 1000) return std::to_string(aCount) + "b";
  if (aCount < 1000000) return std::to_string(rounded(1e3)) + "kb";
  if (aCount < 1000000000) return std::to_string(rounded(1e6)) + "mb";
  return std::to_string(rounded(1e9)) + "gb";
}

std::string FindSevenZip() {
  if (const std::optional<std::string> program = platform::FindSevenZipProgram()) return *program;
  RaiseError(Format("7-Zip was not found: %s", platform::kSevenZipHint));
}

namespace {

// Covers the C1 controls, the line and paragraph separators and the marks that steer text
// direction, which could break or visibly reorder a log line.
bool IsHiddenControl(std::uint32_t aCodePoint) {
  return (aCodePoint >= 0x80 && aCodePoint <= 0x9f) || aCodePoint == 0x061c || aCodePoint == 0x200e ||
         aCodePoint == 0x200f || aCodePoint == 0x2028 || aCodePoint == 0x2029 ||
         (aCodePoint >= 0x202a && aCodePoint <= 0x202e) || (aCodePoint >= 0x2066 && aCodePoint <= 0x2069);
}

}  // namespace

// Returns the length of the well-formed sequence at aAt, or 0. aAt must lie inside the text, and
// aCodePoint means something only when the result is not 0.
std::size_t Utf8SequenceAt(std::string_view aText, std::size_t aAt, std::uint32_t& aCodePoint) {
  const auto byte = static_cast<unsigned char>(aText[aAt]);
  std::size_t length = 0;
  std::uint32_t smallest = 0;
  if (byte < 0x80) {
    length = 1, aCodePoint = byte, smallest = 0;
  } else if ((byte & 0xe0) == 0xc0) {
    length = 2, aCodePoint = byte & 0x1fu, smallest = 0x80;
  } else if ((byte & 0xf0) == 0xe0) {
    length = 3, aCodePoint = byte & 0x0fu, smallest = 0x800;
  } else if ((byte & 0xf8) == 0xf0) {
    length = 4, aCodePoint = byte & 0x07u, smallest = 0x10000;
  }
  // A stray continuation byte leaves length at 0, and a sequence cut off by the end of the text
  // fails here before the loop could read beyond it.
  bool valid = length > 0 && aAt + length <= aText.size();
  for (std::size_t k = 1; valid && k < length; ++k) {
    const auto next = static_cast<unsigned char>(aText[aAt + k]);
    valid = (next & 0xc0) == 0x80;
    aCodePoint = (aCodePoint << 6) | (next & 0x3fu);
  }
  // The lower bound rejects overlong forms: C0 AF decodes to 0x2F, which is below 0x80 and has a
  // one-byte form. Surrogates and codes above U+10FFFF are refused too.
  valid = valid && aCodePoint >= smallest && aCodePoint <= 0x10ffff &&
          (aCodePoint < 0xd800 || aCodePoint > 0xdfff);
  return valid ? length : 0;
}

std::string PrintableForLog(std::string_view aText) {
  std::string out;
  out.reserve(aText.size());
  std::size_t i = 0;
  while (i < aText.size()) {
    const auto byte = static_cast<unsigned char>(aText[i]);
    if (byte < 0x80) {
      // The backslash is escaped as well, so an escape in the log cannot be confused with the same
      // characters in the input. A line feed becomes \x0a, which keeps the text on one line.
      if (byte < 0x20 || byte == 0x7f || byte == '\\') {
        out += Format("\\x%02x", static_cast<unsigned>(byte));
      } else {
        out.push_back(static_cast<char>(byte));
      }
      ++i;
      continue;
    }
    std::uint32_t codePoint = 0;
    const std::size_t length = Utf8SequenceAt(aText, i, codePoint);
    if (length == 0) {
      // A lone byte of 0x80-0x9f is itself a control on a terminal that reads 8-bit codes.
      out += Format("\\x%02x", static_cast<unsigned>(byte));
      // Only one byte is skipped, so decoding resumes at the next: E2 41 gives an escape for E2
      // and then "A".
      ++i;
    } else if (IsHiddenControl(codePoint)) {
      out += Format("\\u%04x", static_cast<unsigned>(codePoint));
      i += length;
    } else {
      out.append(aText.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::string PercentEncode(std::string_view aText) {
  std::string out;
  for (const char c : aText) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(c);
    } else {
      // Works byte by byte, so a two-byte character such as C3 A9 becomes %C3%A9. A slash and a
      // percent sign are encoded too: pass a single part of an address, and only once.
      out += Format("%%%02X", byte);
    }
  }
  return out;
}

}  // namespace gx

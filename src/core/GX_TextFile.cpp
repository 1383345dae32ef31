/*
 * Converts between the bytes of a text file and lines of UTF-8 text. Reading loads the bytes,
 * picks a decoding by the mark at the front and splits the result in one scan that the line
 * readers share. Writing joins the whole text in memory and hands it over in one call.
 */
#include "GX_TextFile.h"

#include "GX_Stream.h"

namespace gx {

namespace {

// Puts six bits in each byte after the first: U+20AC becomes E2 82 AC. The code is not checked, so
// callers must pass no surrogate and nothing above U+10FFFF.
void AppendUtf8(std::string& aOut, char32_t aCode) {
  if (aCode < 0x80) {
    aOut.push_back(static_cast<char>(aCode));
  } else if (aCode < 0x800) {
    aOut.push_back(static_cast<char>(0xC0 | (aCode >> 6)));
    aOut.push_back(static_cast<char>(0x80 | (aCode & 0x3F)));
  } else if (aCode < 0x10000) {
    aOut.push_back(static_cast<char>(0xE0 | (aCode >> 12)));
    aOut.push_back(static_cast<char>(0x80 | ((aCode >> 6) & 0x3F)));
    aOut.push_back(static_cast<char>(0x80 | (aCode & 0x3F)));
  } else {
    aOut.push_back(static_cast<char>(0xF0 | (aCode >> 18)));
    aOut.push_back(static_cast<char>(0x80 | ((aCode >> 12) & 0x3F)));
    aOut.push_back(static_cast<char>(0x80 | ((aCode >> 6) & 0x3F)));
    aOut.push_back(static_cast<char>(0x80 | (aCode & 0x3F)));
  }
}

// Unpaired surrogates and a dangling odd byte become U+FFFD rather than failing the read.
std::string DecodeUtf16(std::span<const std::uint8_t> aBytes, bool aBigEndian) {
  constexpr char32_t kReplacement = 0xFFFD;
  std::string out;
  out.reserve(aBytes.size() / 2);
  // Takes a byte index, not a unit index; the caller makes sure that aIndex + 1 is still inside.
  auto unit = [&](std::size_t aIndex) -> char32_t {
    const std::uint8_t first = aBytes[aIndex];
    const std::uint8_t second = aBytes[aIndex + 1];
    return aBigEndian ? static_cast<char32_t>(first << 8 | second)
                      : static_cast<char32_t>(second << 8 | first);
  };
  std::size_t i = 0;
  while (i + 1 < aBytes.size()) {
    const char32_t code = unit(i);
    i += 2;
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (i + 1 < aBytes.size()) {
        const char32_t low = unit(i);
        // The second unit is consumed only when it completes the pair. D83D followed by 0041 thus
        // gives U+FFFD and then "A", so no good character is lost.
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 2;
          // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
          AppendUtf8(out, 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
      }
      AppendUtf8(out, kReplacement);
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, code);
    }
  }
  if (i < aBytes.size()) AppendUtf8(out, kReplacement);
  return out;
}

}  // namespace

std::string EncodeTextLines(const std::vector<std::string>& aLines) {
  std::string text;
  // A line break inside a line is not escaped, so such a line reads back as two.
  for (const std::string& line : aLines) text.append(line).append("\r\n");
  return text;
}

void WriteTextFile(const std::filesystem::path& aFileName, const std::vector<std::string>& aLines) {
  const std::string text = EncodeTextLines(aLines);
  WriteFileBytes(aFileName, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::string DecodeText(std::span<const std::uint8_t> aBytes) {
  if (aBytes.size() >= 3 && aBytes[0] == 0xEF && aBytes[1] == 0xBB && aBytes[2] == 0xBF) {
    aBytes = aBytes.subspan(3);
  } else if (aBytes.size() >= 2 && aBytes[0] == 0xFF && aBytes[1] == 0xFE) {
    return DecodeUtf16(aBytes.subspan(2), false);
  } else if (aBytes.size() >= 2 && aBytes[0] == 0xFE && aBytes[1] == 0xFF) {
    return DecodeUtf16(aBytes.subspan(2), true);
  }
  return std::string(reinterpret_cast<const char*>(aBytes.data()), aBytes.size());
}

void ForEachLine(std::string_view aText, const std::function<void(std::string_view)>& aLine) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < aText.size(); ++i) {
    const char c = aText[i];
    if (c != '\r' && c != '\n') continue;
    aLine(aText.substr(start, i - start));
    // Skipping the LF makes CR LF one break, while a CR LF LF b still gives "a", an empty line and
    // "b".
    if (c == '\r' && i + 1 < aText.size() && aText[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < aText.size()) aLine(aText.substr(start));
}

std::vector<std::string> SplitLines(std::string_view aText) {
  std::vector<std::string> lines;
  ForEachLine(aText, [&lines](std::string_view aLine) { lines.emplace_back(aLine); });
  return lines;
}

std::vector<std::string> ReadTextLines(std::span<const std::uint8_t> aBytes) {
  // The decoded text is a temporary that lives until this statement ends, which is enough because
  // SplitLines copies each line out of it.
  return SplitLines(DecodeText(aBytes));
}

std::vector<std::string> ReadTextFile(const std::filesystem::path& aFileName) {
  return ReadTextLines(ReadFileBytes(aFileName));
}

std::string_view TrimControl(std::string_view aText) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, count as
  // 32 or less and be trimmed away.
  auto isControl = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  while (!aText.empty() && isControl(aText.front())) aText.remove_prefix(1);
  while (!aText.empty() && isControl(aText.back())) aText.remove_suffix(1);
  return aText;
}

}  // namespace gx

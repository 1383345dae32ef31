// The one pair of text-file helpers: every text file the program writes (log, version record, patch
// script) has CR LF after every line and no byte-order mark; readers accept what other tools write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gx {

// The bytes of a text file: every line followed by CR LF, no byte-order mark.
std::string EncodeTextLines(const std::vector<std::string>& aLines);
void WriteTextFile(const std::filesystem::path& aFileName, const std::vector<std::string>& aLines);

// Turns file bytes into UTF-8: a UTF-8 byte-order mark is dropped, UTF-16LE and UTF-16BE (with their
// marks) are converted; without a mark the bytes are taken as they are (UTF-8 on this platform).
std::string DecodeText(std::span<const std::uint8_t> aBytes);

// Calls aLine for every line of aText, split at CR LF, LF or CR, without copying the lines. A line break at
// the end does not make an extra, empty line.
void ForEachLine(std::string_view aText, const std::function<void(std::string_view)>& aLine);
// The same lines, copied.
std::vector<std::string> SplitLines(std::string_view aText);

std::vector<std::string> ReadTextLines(std::span<const std::uint8_t> aBytes);
std::vector<std::string> ReadTextFile(const std::filesystem::path& aFileName);

// Removes leading and trailing characters with codes 0 to 32.
std::string_view TrimControl(std::string_view aText);

}  // namespace gx

// Small file and text utilities shared by the whole program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "GX_Stream.h"
#include "platform/GX_Platform.h"

namespace gx {

using platform::TGXProcessHandle;

// Starts a program from an argument vector (aArguments[0] is searched on PATH), never through a shell,
// so no path in the arguments can change what runs. Without aWait the caller owns the returned handle
// (see WaitForProcess); with aWait the call blocks until the program ends and returns 0. A program that
// cannot be started gives 0 without an error. aExitCode, when given, receives the exit code after a wait,
// or -1 when the program could not be started or was not waited for. aShow is kept for the window
// systems that have it; there is none to show on POSIX.
TGXProcessHandle RunCommandLine(const std::vector<std::string>& aArguments, bool aShow, bool aWait,
                                bool aBelowNormalPriority, int* aExitCode = nullptr);
using platform::WaitForProcess;

// The 7-Zip command-line program: "7zz" (or "7z") on PATH; only absolute PATH entries count, so the
// working folder can never supply it. Raises a text that says how to install it when it is missing.
std::string FindSevenZip();

// The size of a file; raises "<name> could not be found. Check that data.pack exists" when it is
// missing; -1 when it exists but cannot be looked up.
std::int64_t GetFileSizeChecked(const std::filesystem::path& aFileName);

// Compares the two streams from their current positions, in blocks of 16384 bytes.
bool CompareStreams(TGXStream& aFirst, TGXStream& aSecond);
bool CompareFiles(const std::filesystem::path& aFirst, const std::filesystem::path& aSecond);
bool CompareFileWithStream(const std::filesystem::path& aFileName, TGXStream& aStream);

// Deletes a folder tree for good; a missing folder or a failure is silently ignored.
void DeleteFolder(const std::filesystem::path& aPath) noexcept;

// The MD5 digest of a file as 32 lowercase hexadecimal digits, read in blocks.
std::string GetFileMD5(const std::filesystem::path& aFileName);
// Hands the file's content to aBlock in order, in blocks of 1 MiB, so that digests of files of any size
// take bounded memory.
void ForEachFileBlock(const std::filesystem::path& aFileName,
                      const std::function<void(std::span<const std::uint8_t>)>& aBlock);
// The same of bytes in memory.
std::string GetBytesMD5(std::span<const std::uint8_t> aBytes);

std::string ToForwardSlashes(std::string_view aText);
// A script path ("\" between folders, UTF-8) as a relative path of this system.
std::filesystem::path ScriptPathToNative(std::string_view aScriptPath);

// Comparisons that fold only the ASCII letters: names and keywords of the program's own formats, which
// must not depend on the system's locale.
bool EqualsIgnoringAsciiCase(std::string_view aLeft, std::string_view aRight);
// The text with its ASCII capitals made small: the key under which names that differ only so meet.
std::string ToLowerAscii(std::string_view aText);
bool StartsWithIgnoringAsciiCase(std::string_view aText, std::string_view aPrefix);
bool EndsWithIgnoringAsciiCase(std::string_view aText, std::string_view aSuffix);

// "999b", "2kb", "1000mb", "2gb": decimal units, rounded half to even.
std::string BytesToText(std::int64_t aCount);
// A decimal number of at most 18 digits and nothing else (no sign, no blank), so it always fits.
bool ParseDecimal(std::string_view aText, std::int64_t& aValue);

// The length of the UTF-8 sequence that starts at aText[aAt] and its code point, or 0 when the bytes there
// are no valid, shortest-form sequence of a code point that is not a surrogate.
std::size_t Utf8SequenceAt(std::string_view aText, std::size_t aAt, std::uint32_t& aCodePoint);
// Text from outside (a request path, a name in an archive) as it may stand in a log line or a message:
// control characters (C0, DEL, C1), the backslash and bytes that are not UTF-8 become \xNN, the
// bidirectional controls and the line and paragraph separators \uXXXX, so it can neither forge a line nor
// reorder what a reader sees, nor make an escape of its own look like one of ours.
std::string PrintableForLog(std::string_view aText);

// Every byte outside A-Z, a-z, 0-9 and "-._~" as %XX: a name as one part of a URL.
std::string PercentEncode(std::string_view aText);

}  // namespace gx

// The seam to the operating system. One implementation per platform (GX_Platform_posix.cpp, ...); each
// turns the system's errors into TGXError in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace gx::platform {

using TGXFileHandle = int;

// Opens a file for reading and reports its size; raises "Cannot open file \"<name>\". <reason>".
TGXFileHandle OpenFileForReading(const std::filesystem::path& aFileName, std::int64_t& aSize);
// Reads up to aCount bytes; 0 at the end. Raises "Read error on \"<name>\". <reason>".
std::size_t ReadFile(TGXFileHandle aHandle, const std::filesystem::path& aFileName, void* aBuffer,
                     std::size_t aCount);
void CloseFile(TGXFileHandle aHandle) noexcept;
// Creates or truncates a file and writes all bytes. Raises "Cannot create file \"<name>\". <reason>".
void WriteWholeFile(const std::filesystem::path& aFileName, std::span<const std::uint8_t> aBytes);

// The system's text for the last error (errno on POSIX).
std::string LastErrorText();

// A started process: a pid on POSIX, a process handle on Windows; 0 when nothing was started.
using TGXProcessHandle = std::intptr_t;

// Starts aArguments[0] (searched on PATH when it has no folder) with the rest as its arguments, never
// through a shell. Returns 0 and fills aError when the program cannot be started.
TGXProcessHandle StartProcess(const std::vector<std::string>& aArguments, bool aBelowNormalPriority,
                              std::string& aError);
// Waits for a started process and returns its exit code (128 + signal number when a signal ended it).
int WaitForProcess(TGXProcessHandle aProcess);

// The folder that holds the running program's executable.
std::filesystem::path ProgramFolder();

// Names the calling thread for debuggers and system tools; systems with a short limit keep the start.
void SetCurrentThreadName(const std::string& aName) noexcept;

}  // namespace gx::platform

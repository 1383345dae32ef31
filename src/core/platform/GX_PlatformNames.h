// File names that differ between platforms. Messages that name one of these files name the platform's.
#pragma once

namespace gx::platform {

#ifdef _WIN32
inline constexpr const char* kLauncherExe = "Launcher.exe";
inline constexpr const char* kLauncherOldExe = "Launcher_old.exe";
inline constexpr const char* kDiffLibrary = "hdiffz.dll";
inline constexpr const char* kGameExe = "Veldmark.exe";
// What ends the folder part of a path given as text: either slash, or a drive's colon.
inline constexpr const char* kFolderSeparators = "\\/:";
#else
inline constexpr const char* kLauncherExe = "Launcher";
inline constexpr const char* kLauncherOldExe = "Launcher_old";
inline constexpr const char* kDiffLibrary = "libhdiffz.so";
inline constexpr const char* kGameExe = "Veldmark";
inline constexpr const char* kFolderSeparators = "/";
#endif

}  // namespace gx::platform

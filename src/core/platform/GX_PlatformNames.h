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
// Where the patch maker looks for 7-Zip, as its error tells the game maker.
inline constexpr const char* kSevenZipHint =
    "install it (from 7-zip.org) to C:\\Program Files\\7-Zip\\7z.exe, or put 7z.exe on PATH";
#else
inline constexpr const char* kLauncherExe = "Launcher";
inline constexpr const char* kLauncherOldExe = "Launcher_old";
inline constexpr const char* kDiffLibrary = "libhdiffz.so";
inline constexpr const char* kGameExe = "Veldmark";
inline constexpr const char* kFolderSeparators = "/";
inline constexpr const char* kSevenZipHint = "install it (Debian package 7zip) so that 7zz or 7z is on PATH";
#endif

}  // namespace gx::platform

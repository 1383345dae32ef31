// The single-instance lock: one running launcher per executable path. Copies in other folders have other
// names and run side by side.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/GX_Platform.h"

namespace gx {

// Empty while no lock is held.
using TGXMutexHandle = std::unique_ptr<platform::TGXNamedLock>;

// The lock's name for an executable path: every path separator becomes "-" and every ":" goes, so
// C:\Games\Launcher.exe gives C-Games-Launcher.exe and /opt/veldmark/Launcher gives -opt-veldmark-Launcher.
// A name too long for the file system keeps its end, where the executable and its folders are named.
std::string MutexLockName(std::string_view aName);

// Takes the lock named after aName and stores its handle in aHandle, also when another process holds it.
// True when this process is the first.
bool TryMutexLock(std::string_view aName, TGXMutexHandle& aHandle);
// Releases the lock when aHandle holds one, and empties aHandle.
void MutexUnlock(TGXMutexHandle& aHandle) noexcept;

}  // namespace gx

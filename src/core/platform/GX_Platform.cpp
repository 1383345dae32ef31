// The parts of the seam that are the same on every system, built only on what each system's file provides.
#include "GX_Platform.h"
#include "GX_PlatformNames.h"

namespace gx::platform {

void TGXFolder::RemoveTree(const std::string& aName) const noexcept {
  try {
    if (std::optional<TGXFolder> child = Child(aName, false)) {
      for (const std::string& name : child->List()) {
        if (child->Kind(name) == TGXEntryKind::ekFolder) {
          child->RemoveTree(name);
        } else {
          child->Remove(name);
        }
      }
    }
  } catch (const std::exception&) {
    // A link of that name, or a folder that cannot be listed: what can be removed is removed below.
  }
  Remove(aName);
}

void RemoveOldProgram(const std::filesystem::path& aRoot) noexcept {
  try {
    const TGXFolder root(aRoot);
    root.Remove(kLauncherOldExe);
    // The hidden names ReplaceRunningProgram gives an old program that was still running.
    const std::string leftover = std::string(".") + kLauncherOldExe + ".";
    for (const std::string& name : root.List()) {
      if (name.starts_with(leftover) && name.ends_with(kPartialSuffix)) root.Remove(name);
    }
  } catch (const std::exception&) {
    // A folder that cannot be read: the old program waits for the next start.
  }
}

void TGXNewFile::Write(const void* aData, std::size_t aCount) {
  // Below the allocator's threshold for mapping fresh memory: the buffer of the file before is reused, with
  // no page to fault in.
  constexpr std::size_t kBufferSize = 64 << 10;
  if (fBuffer.size() + aCount > kBufferSize) FlushBuffer();
  if (aCount >= kBufferSize) {
    WriteThrough(aData, aCount);
    return;
  }
  if (fBuffer.capacity() < kBufferSize) fBuffer.reserve(kBufferSize);
  const auto* bytes = static_cast<const std::uint8_t*>(aData);
  fBuffer.insert(fBuffer.end(), bytes, bytes + aCount);
}

void TGXNewFile::FlushBuffer() {
  if (fBuffer.empty()) return;
  WriteThrough(fBuffer.data(), fBuffer.size());
  fBuffer.clear();
}

}  // namespace gx::platform

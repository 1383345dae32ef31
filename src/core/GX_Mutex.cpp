#include "GX_Mutex.h"

namespace gx {

namespace {

// The longest file name that common Linux and Windows file systems take.
constexpr std::size_t kMaxNameLength = 255;

}  // namespace

std::string MutexLockName(std::string_view aName) {
  std::string name;
  name.reserve(aName.size());
  for (const char c : aName) {
    if (c == ':') continue;
    name.push_back(c == '\\' || c == '/' ? '-' : c);
  }
  if (name.size() > kMaxNameLength) name.erase(0, name.size() - kMaxNameLength);
  return name;
}

bool TryMutexLock(std::string_view aName, TGXMutexHandle& aHandle) {
  aHandle = std::make_unique<platform::TGXNamedLock>(MutexLockName(aName));
  return aHandle->Held();
}

void MutexUnlock(TGXMutexHandle& aHandle) noexcept {
  aHandle.reset();
}

}  // namespace gx

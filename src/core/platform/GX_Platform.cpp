// The parts of the seam that are the same on every system, built only on what each system's file provides.
#include "GX_Platform.h"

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

}  // namespace gx::platform

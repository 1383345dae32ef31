#include "GX_InstallPlan.h"

namespace gx {

bool IsWithin(const std::filesystem::path& aRoot, const std::filesystem::path& aPath) {
  auto root = aRoot.begin();
  auto path = aPath.begin();
  for (; root != aRoot.end(); ++root, ++path) {
    if (root->empty()) continue;  // the empty element of a trailing separator
    if (path == aPath.end() || *root != *path) return false;
  }
  // The root itself is no target: deleting or replacing it is never a game file's business.
  for (; path != aPath.end(); ++path) {
    if (!path->empty()) return true;
  }
  return false;
}

}  // namespace gx

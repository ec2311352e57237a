#include "primitives/path_identity.h"

#include <optional>

#include "common/preflight_error.h"
#include "platform/host/path_identity.h"

namespace installer {

std::string TargetLockIdentity(const std::filesystem::path& path) {
  // weakly_canonical keeps a relative path relative when nothing of it exists.
  const std::filesystem::path canonical =
      std::filesystem::weakly_canonical(std::filesystem::absolute(path));
  std::optional<std::string> identity = host::FoldedPathText(canonical.native());
  if (!identity) {
    throw PreflightError("path-invalid", "安装目录不是有效的 UTF-8 路径。", false);
  }
  while (identity->size() > 1 && identity->back() == '/') identity->pop_back();
  return *identity;
}

}  // namespace installer

#include "platform/macos/transaction_context.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/preflight_error.h"
#include "install_rules/preinstall_verification.h"
#include "platform/macos/held_directory.h"
#include "primitives/install_path.h"

namespace installer {
namespace {

[[noreturn]] void Fail(const char* code, const char* message) {
  throw PreflightError(code, message, true);
}

UniqueFd OpenParentChain(const std::filesystem::path& parent) {
  UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) Fail("install-path", "安装路径含链接、非目录或不可访问组件。");
  for (const std::filesystem::path& part : parent.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == "." || name == "..") Fail("install-path", "目录组件无效。");
    UniqueFd next(OpenFolderAt(current.get(), name.c_str()));
    if (!next.valid() && errno == ENOENT) {
      if (::mkdirat(current.get(), name.c_str(), 0755) != 0) {
        Fail("install-path", "无法创建安装容器目录。");
      }
      next = UniqueFd(OpenFolderAt(current.get(), name.c_str()));
      // The umask must not narrow the new level.
      if (next.valid() && ::fchmod(next.get(), 0755) != 0) next = UniqueFd();
    }
    if (!next.valid()) Fail("install-path", "安装路径含链接、非目录或不可访问组件。");
    current = std::move(next);
  }
  return current;
}

}  // namespace

TransactionContext::TransactionContext(const std::filesystem::path& target_path,
                                       const MacPolicy& mac_policy)
    : target(target_path), policy(mac_policy) {
  ValidateInstallPath(target.string(), "macos");
  ValidateProductTarget(policy.product_id, target);
  if (target.filename() != policy.BundleName()) {
    Fail("install-target", "helper 只允许操作本产品固定 bundle。");
  }
  const std::filesystem::path parent = target.parent_path();
  if (!parent.has_root_directory()) Fail("install-path", "安装目录必须为绝对路径。");
  parent_fd = OpenParentChain(parent);
  workspace_name = InstallWorkspace(target, policy.product_id).filename().string();
}

}  // namespace installer

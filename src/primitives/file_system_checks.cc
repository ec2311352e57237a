#include "primitives/file_system_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/preflight_error.h"

namespace installer {
namespace {

bool NotFound(int error) { return error == ENOENT || error == ENOTDIR; }

[[noreturn]] void ThrowInaccessible() {
  throw PreflightError("path-inaccessible", "无法读取目录属性。", false);
}

}  // namespace

bool IsLinkOrReparse(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (NotFound(errno)) return false;
    ThrowInaccessible();
  }
  return S_ISLNK(status.st_mode);
}

bool PathContainsLinkOrReparse(const std::filesystem::path& path) {
  std::filesystem::path prefix = path.root_path();
  if (!prefix.empty() && IsLinkOrReparse(prefix)) return true;
  for (const std::filesystem::path& element : path.relative_path()) {
    prefix /= element;
    if (IsLinkOrReparse(prefix)) return true;
  }
  return false;
}

bool CanWriteDirectory(const std::filesystem::path& path) {
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

void CheckCacheMember(const std::filesystem::path& path) {
  if (PathContainsLinkOrReparse(path)) {
    throw PreflightError("cache-invalid", "缓存路径含链接或重解析点。", false);
  }
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (NotFound(errno)) return;
    ThrowInaccessible();
  }
  if (!S_ISREG(status.st_mode) || status.st_nlink != 1) {
    throw PreflightError("cache-invalid", "缓存成员不是独立的普通文件。", false);
  }
}

}  // namespace installer

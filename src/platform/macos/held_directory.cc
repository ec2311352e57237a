#include "platform/macos/held_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "common/preflight_error.h"
#include "common/unique_fd.h"
#include "platform/host/held_path.h"

namespace installer {
namespace {

[[noreturn]] void Fail(const char* code, const char* message) {
  throw PreflightError(code, message, true);
}

}  // namespace

std::string DirectoryIdentity(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return "";
    throw std::runtime_error("lstat");
  }
  if (!S_ISDIR(status.st_mode)) Fail("install-path", "应用或事务必须为真实目录。");
  return std::to_string(static_cast<std::int32_t>(status.st_dev)) + ":" +
         std::to_string(static_cast<std::uint64_t>(status.st_ino));
}

std::vector<std::string> ListDirectory(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  std::unique_ptr<DIR, int (*)(DIR*)> folder(copy >= 0 ? ::fdopendir(copy) : nullptr, ::closedir);
  if (!folder) {
    if (copy >= 0) ::close(copy);
    Fail("install-path", "无法枚举目录。");
  }
  ::rewinddir(folder.get());
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(folder.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  if (errno != 0) Fail("install-path", "无法枚举目录。");
  return names;
}

void RemoveTreeAt(int dir_fd, const std::string& name) {
  // Folders still to empty, deepest last: an explicit stack instead of recursion, so a
  // deep tree cannot exhaust the call stack.
  struct Level {
    int parent;  // the folder below it on the stack, or the caller's
    std::string name;
    UniqueFd fd;
    bool listed = false;
  };
  std::vector<Level> stack;
  const auto visit = [&](int parent, const std::string& entry) {
    struct stat status {};
    if (::fstatat(parent, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return;
      Fail("cleanup-failed", "读取清理目标失败。");
    }
    if (!S_ISDIR(status.st_mode)) {
      if (::unlinkat(parent, entry.c_str(), 0) != 0) Fail("cleanup-failed", "无法清理暂存文件。");
      return;
    }
    UniqueFd fd(OpenFolderAt(parent, entry.c_str()));
    if (!fd.valid()) Fail("cleanup-failed", "无法打开清理目录。");
    stack.push_back({parent, entry, std::move(fd)});
  };
  visit(dir_fd, name);
  while (!stack.empty()) {
    if (!stack.back().listed) {
      stack.back().listed = true;
      const int fd = stack.back().fd.get();
      for (const std::string& entry : ListDirectory(fd)) {
        const size_t depth = stack.size();
        visit(fd, entry);
        if (stack.size() > depth) break;  // descend first; this folder is listed again later
      }
      if (stack.back().fd.get() != fd) {
        // Came back to a child: this folder must be listed again after it is done.
        stack[stack.size() - 2].listed = false;
        continue;
      }
    }
    Level done = std::move(stack.back());
    stack.pop_back();
    if (::unlinkat(done.parent, done.name.c_str(), AT_REMOVEDIR) != 0) {
      Fail("cleanup-failed", "无法移除私有暂存目录。");
    }
  }
}

std::filesystem::path HeldFolderPath(int fd) {
  std::optional<std::filesystem::path> path = host::HeldDescriptorPath(fd);
  if (!path) Fail("install-path", "无法解析持有的目录。");
  return *path;
}

int OpenFolderAt(int dir_fd, const char* name) {
  return ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
}

}  // namespace installer

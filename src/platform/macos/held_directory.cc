#include "platform/macos/held_directory.h"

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
#include "platform/host/held_tree.h"
#include "platform/host/inode_incarnation.h"

namespace installer {
namespace {

[[noreturn]] void Fail(const char* code, const char* message) {
  throw PreflightError(code, message, true);
}

std::string NumberIdentity(const struct stat& status) {
  return std::to_string(static_cast<std::int32_t>(status.st_dev)) + ":" +
         std::to_string(static_cast<std::uint64_t>(status.st_ino));
}

// Opens the folder `name` of `parent` for emptying. A folder of the effective user whose mode
// keeps its owner from removing its members (a read-only folder in a bundle) gets the owner's
// bits first: it goes next, and only its owner could have changed it anyway.
UniqueFd OpenForEmptying(int parent, const char* name) {
  UniqueFd fd(OpenFolderAt(parent, name));
  constexpr mode_t kOwner = S_IRUSR | S_IWUSR | S_IXUSR;
  struct stat status {};
  if (!fd.valid() || ::fstat(fd.get(), &status) != 0) return UniqueFd();
  if (status.st_uid == ::geteuid() && (status.st_mode & kOwner) != kOwner &&
      ::fchmod(fd.get(), (status.st_mode & 07777) | kOwner) != 0) {
    return UniqueFd();
  }
  return fd;
}

}  // namespace

std::string FolderIdentity(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) throw std::runtime_error("lstat");
  std::string identity = NumberIdentity(status);
  const std::string incarnation = host::InodeIncarnation(fd);
  if (!incarnation.empty()) identity += ":" + incarnation;
  return identity;
}

std::string DirectoryIdentityAt(int dir_fd, const char* name) {
  struct stat status {};
  if (::fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return "";
    throw std::runtime_error("lstat");
  }
  if (!S_ISDIR(status.st_mode)) Fail("install-path", "应用或事务必须为真实目录。");
  const UniqueFd folder(OpenFolderAt(dir_fd, name));
  struct stat opened {};
  if (!folder.valid() || ::fstat(folder.get(), &opened) != 0 || opened.st_dev != status.st_dev ||
      opened.st_ino != status.st_ino) {
    // A folder this user may not open (or one replaced meanwhile) is named by its number
    // alone, which never equals an identity recorded with more.
    return NumberIdentity(status);
  }
  return FolderIdentity(folder.get());
}

bool SameIdentity(const std::string& recorded, const std::string& current) {
  if (recorded.empty()) return false;
  const std::size_t first = recorded.find(':');
  if (first != std::string::npos && recorded.find(':', first + 1) == std::string::npos) {
    // "<st_dev>:<st_ino>" alone, as journals of earlier installers have it.
    return current.starts_with(recorded) &&
           (current.size() == recorded.size() || current[recorded.size()] == ':');
  }
  return recorded == current;
}

bool NameHolds(int dir_fd, const char* name, int held_fd) {
  struct stat named {};
  struct stat held {};
  return ::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(held_fd, &held) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

std::vector<std::string> ListDirectory(int fd) {
  std::optional<std::vector<std::string>> names = host::ListFolderNames(fd);
  if (!names) Fail("install-path", "无法枚举目录。");
  return std::move(*names);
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
    UniqueFd fd(OpenForEmptying(parent, entry.c_str()));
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

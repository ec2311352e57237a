#include "platform/macos/copy_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "common/preflight_error.h"
#include "common/unique_fd.h"
#include "platform/host/file_copy.h"
#include "platform/macos/bundle_verification.h"
#include "platform/macos/held_directory.h"

namespace installer {
namespace {

[[noreturn]] void Fail(const char* message) { throw PreflightError("bundle-copy", message, true); }

// One folder being copied: its source, its copy, and the names still to copy.
struct Level {
  UniqueFd source;
  UniqueFd destination;
  std::vector<std::string> names;
  size_t next = 0;
};

Level OpenLevel(UniqueFd source, int destination_parent, const std::string& name) {
  if (::mkdirat(destination_parent, name.c_str(), 0700) != 0) Fail("无法创建暂存应用目录。");
  UniqueFd destination(OpenFolderAt(destination_parent, name.c_str()));
  if (!destination.valid()) Fail("无法打开暂存目录。");
  std::vector<std::string> names = ListDirectory(source.get());
  return {std::move(source), std::move(destination), std::move(names)};
}

void CopyLink(int source, int destination, const std::string& name, mode_t mode) {
  std::array<char, 1024> target{};
  const ssize_t length = ::readlinkat(source, name.c_str(), target.data(), target.size() - 1);
  if (length <= 0 || ::symlinkat(target.data(), destination, name.c_str()) != 0) {
    Fail("复制 bundle 内部链接失败。");
  }
  // Where links have no mode of their own the system refuses the change as unsupported; their
  // fixed bits stand.
  if (::fchmodat(destination, name.c_str(), mode & 0777, AT_SYMLINK_NOFOLLOW) != 0 &&
      errno != ENOTSUP && errno != EOPNOTSUPP) {
    Fail("保留 bundle 内部链接权限失败。");
  }
}

void CopyFile(int source_file, int destination, const std::string& name) {
  UniqueFd copy(::openat(destination, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!copy.valid() || !host::CopyFileWhole(source_file, copy.get())) Fail("应用文件复制失败。");
  if (::fchown(copy.get(), ::geteuid(), ::getegid()) != 0) Fail("设置新建成员所有者失败。");
  // Flushing file by file would wait for one journal commit per file; the data starts on its
  // way now and the whole copy is flushed in one pass at the end.
  if (!host::StartWriteback(copy.get()) && errno != EINVAL && errno != ESPIPE) {
    Fail("应用文件复制失败。");
  }
}

void FinishLevel(const Level& level) {
  if (!host::CopyAttributes(level.source.get(), level.destination.get()) ||
      ::fchown(level.destination.get(), ::geteuid(), ::getegid()) != 0) {
    Fail("复制应用目录属性失败。");
  }
}

}  // namespace

void CopyTree(int source, int destination_parent, const std::string& name,
              const FileCopiedCallback& file_copied) {
  UniqueFd root(::fcntl(source, F_DUPFD_CLOEXEC, 0));
  if (!root.valid()) Fail("读取应用成员失败。");
  // An explicit stack of open folders rather than recursion: a deep tree cannot exhaust
  // the call stack.
  std::vector<Level> stack;
  stack.push_back(OpenLevel(std::move(root), destination_parent, name));
  UniqueFd copy_root(::fcntl(stack.back().destination.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy_root.valid()) Fail("无法打开暂存目录。");
  std::uint64_t files = 0;
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.names.size()) {
      FinishLevel(level);
      stack.pop_back();
      continue;
    }
    const std::string& entry = level.names[level.next++];
    struct stat status {};
    if (::fstatat(level.source.get(), entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      Fail("读取应用成员失败。");
    }
    if (S_ISLNK(status.st_mode)) {
      CopyLink(level.source.get(), level.destination.get(), entry, status.st_mode);
      continue;
    }
    const bool folder = S_ISDIR(status.st_mode);
    if (!folder && !(S_ISREG(status.st_mode) && status.st_nlink == 1)) {
      Fail("应用包含特殊成员。");
    }
    // Non-blocking, and checked again once open: a member swapped for a pipe after it was
    // examined must neither hang the copy nor get in.
    UniqueFd member(::openat(level.source.get(), entry.c_str(),
                             O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat opened {};
    if (!member.valid() || ::fstat(member.get(), &opened) != 0 || opened.st_ino != status.st_ino ||
        opened.st_dev != status.st_dev) {
      Fail("读取应用成员失败。");
    }
    if (folder) {
      const int parent = level.destination.get();
      stack.push_back(OpenLevel(std::move(member), parent, entry));  // `level` is stale now
      continue;
    }
    CopyFile(member.get(), level.destination.get(), entry);
    ++files;
    if (file_copied) file_copied(files);
  }
  // Every file, folder and name of the copy reaches stable storage before it counts as staged.
  if (!host::FlushVolume(copy_root.get())) {
    throw PreflightError("install-sync", "无法同步应用成员。", true);
  }
  SyncDescriptor(copy_root.get());
}

}  // namespace installer

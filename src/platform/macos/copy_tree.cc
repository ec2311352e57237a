#include "platform/macos/copy_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <optional>
#include <vector>

#include "common/preflight_error.h"
#include "common/unique_fd.h"
#include "platform/host/file_copy.h"
#include "platform/macos/bundle_verification.h"
#include "platform/macos/flush_queue.h"
#include "platform/macos/held_directory.h"
#include "primitives/sha256_copy.h"

namespace installer {
namespace {

[[noreturn]] void Fail(const char* message) { throw PreflightError("bundle-copy", message, true); }

// One folder being copied: its source, its copy, its path below the copy ("" for the copy
// itself), and the names still to copy.
struct Level {
  UniqueFd source;
  UniqueFd destination;
  std::string relative;
  std::vector<std::string> names;
  size_t next = 0;
};

Level OpenLevel(UniqueFd source, int destination_parent, const std::string& name,
                std::string relative) {
  if (::mkdirat(destination_parent, name.c_str(), 0700) != 0) Fail("无法创建暂存应用目录。");
  UniqueFd destination(OpenFolderAt(destination_parent, name.c_str()));
  if (!destination.valid()) Fail("无法打开暂存目录。");
  std::vector<std::string> names = ListDirectory(source.get());
  return {std::move(source), std::move(destination), std::move(relative), std::move(names)};
}

// The image's extended attributes are not sealed: none is copied, and a member carrying one
// the system acts on (a file capability, a security label) is no member of ours.
void RefuseSystemAttributes(const std::optional<bool>& carries) {
  if (!carries) Fail("读取应用成员失败。");
  if (*carries) Fail("应用包含特殊成员。");
}

void CopyLink(int source, int destination, const std::string& name, mode_t mode) {
  RefuseSystemAttributes(host::HasSystemAttributeAt(source, name));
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

// Copies the file of `size` bytes and returns the digest of the bytes written: the stage is
// checked against the source's seal from them, without reading the copy again.
std::string CopyFile(int source_file, std::uint64_t size, int destination, const std::string& name,
                     FlushQueue& flushes) {
  UniqueFd copy(::openat(destination, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  const std::atomic<bool> never_cancelled{false};
  std::optional<std::string> digest;
  if (copy.valid())
    digest = CopyWithSha256(source_file, copy.get(), size, never_cancelled, {}, true);
  if (!digest || !host::CopyModeAndTimes(source_file, copy.get())) Fail("应用文件复制失败。");
  if (::fchown(copy.get(), ::geteuid(), ::getegid()) != 0) Fail("设置新建成员所有者失败。");
  // The data starts on its way now; the flush that waits for it runs beside the next copies.
  if (!host::StartWriteback(copy.get()) && errno != EINVAL && errno != ESPIPE) {
    Fail("应用文件复制失败。");
  }
  flushes.Add(std::move(copy));
  return std::move(*digest);
}

// The folder's own mode and times once its entries are in, then it is flushed so that its
// entries are durable.
void FinishLevel(Level& level, FlushQueue& flushes) {
  if (!host::CopyModeAndTimes(level.source.get(), level.destination.get()) ||
      ::fchown(level.destination.get(), ::geteuid(), ::getegid()) != 0) {
    Fail("复制应用目录属性失败。");
  }
  flushes.Add(std::move(level.destination));
}

}  // namespace

host::FileDigests CopyTree(int source, int destination_parent, const std::string& name,
                           const FileCopiedCallback& file_copied) {
  UniqueFd root(::fcntl(source, F_DUPFD_CLOEXEC, 0));
  if (!root.valid()) Fail("读取应用成员失败。");
  RefuseSystemAttributes(host::HasSystemAttribute(root.get()));
  // Each file and folder is flushed once, by itself: a flush of the whole volume would wait
  // for every other program's writes too.
  FlushQueue flushes;
  // An explicit stack of open folders rather than recursion: a deep tree cannot exhaust
  // the call stack.
  std::vector<Level> stack;
  stack.push_back(OpenLevel(std::move(root), destination_parent, name, ""));
  host::FileDigests digests;
  std::uint64_t files = 0;
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.names.size()) {
      FinishLevel(level, flushes);
      stack.pop_back();
      continue;
    }
    const std::string& entry = level.names[level.next++];
    std::string relative = level.relative.empty() ? entry : level.relative + "/" + entry;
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
    RefuseSystemAttributes(host::HasSystemAttribute(member.get()));
    if (folder) {
      const int parent = level.destination.get();
      // `level` is stale once the new one is in.
      stack.push_back(OpenLevel(std::move(member), parent, entry, std::move(relative)));
      continue;
    }
    digests[std::move(relative)] =
        CopyFile(member.get(), static_cast<std::uint64_t>(opened.st_size), level.destination.get(),
                 entry, flushes);
    ++files;
    if (file_copied) file_copied(files);
  }
  flushes.Finish();
  // The copy's own name in the destination.
  SyncDescriptor(destination_parent);
  return digests;
}

}  // namespace installer

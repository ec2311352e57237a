/*
 * Walks and opens entries relative to descriptors already held, using openat and fstatat and never
 * following links. ListFolderNames reads names through a duplicate, so the caller's descriptor
 * stays open. OpenBelow descends one element at a time. WalkHeldTree keeps one held descriptor and
 * one name snapshot per level. Before each descent it checks that the folder opened is the one
 * just examined.
 */
#include "platform/host/held_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/unique_fd.h"

namespace installer::host {
namespace {

int OpenFolder(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

std::optional<std::vector<std::string>> ListFolderNames(int fd) {
  // fdopendir takes over its descriptor and closedir closes it, so both get a duplicate and `fd`
  // stays with the caller.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  const std::unique_ptr<DIR, int (*)(DIR*)> folder(::fdopendir(copy), ::closedir);
  if (!folder) {
    ::close(copy);
    return std::nullopt;
  }
  // The duplicate shares its position with `fd`: start from the first entry.
  ::rewinddir(folder.get());
  std::vector<std::string> names;
  // readdir returns null both at the end and on error; clearing errno before each call tells the
  // two apart.
  errno = 0;
  while (const dirent* entry = ::readdir(folder.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return std::nullopt;
  return names;
}

int OpenBelow(int root, std::string_view relative, int flags) {
  UniqueFd current;
  int at = root;
  // For "a/b/c", a and b are opened as folders, each replacing the previously held one, then c is
  // opened with `flags`. "a//b" or a trailing '/' yields an empty element and EINVAL.
  for (;;) {
    const std::size_t slash = relative.find('/');
    const std::string name(relative.substr(0, slash));
    if (name.empty() || name == "." || name == "..") {
      errno = EINVAL;
      return -1;
    }
    if (slash == std::string_view::npos) {
      return ::openat(at, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    }
    UniqueFd next(OpenFolder(at, name.c_str()));
    if (!next.valid()) return -1;
    current = std::move(next);
    at = current.get();
    relative.remove_prefix(slash + 1);
  }
}

WalkEnd WalkHeldTree(int root, const std::function<bool(const TreeEntry&)>& visit) {
  // One level per folder being visited, deepest last: an explicit stack instead of recursion,
  // so that a deep tree cannot exhaust the call stack.
  struct Level {
    UniqueFd held;  // empty for the root, which the caller holds
    int fd;
    std::string relative;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::optional<std::vector<std::string>> names = ListFolderNames(root);
  if (!names) return WalkEnd::kUnreadable;
  std::vector<Level> levels;
  levels.push_back({UniqueFd(), root, "", std::move(*names)});
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.names.size()) {
      levels.pop_back();
      continue;
    }
    // The push_back below can invalidate `level`, so the name, its path and the folder descriptor
    // are copied out first.
    const std::string name = level.names[level.next++];
    const std::string relative = level.relative.empty() ? name : level.relative + "/" + name;
    const int folder = level.fd;
    struct stat status {};
    // The names are a snapshot taken when the folder was listed, so an entry removed since then
    // fails here and ends the walk.
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return WalkEnd::kUnreadable;
    }
    if (!visit(TreeEntry{folder, name, relative, status})) return WalkEnd::kStopped;
    if (!S_ISDIR(status.st_mode)) continue;
    // Checked before opening, so the stack, root level included, never holds more than the limit
    // plus one levels.
    if (levels.size() > kHeldTreeDepthLimit) return WalkEnd::kUnreadable;
    // The folder entered must be the one just examined and visited.
    UniqueFd child(OpenFolder(folder, name.c_str()));
    struct stat opened {};
    // A folder replaced between fstatat and openat has another device or inode number, and the
    // walk ends rather than enter it.
    if (!child.valid() || ::fstat(child.get(), &opened) != 0 || opened.st_dev != status.st_dev ||
        opened.st_ino != status.st_ino) {
      return WalkEnd::kUnreadable;
    }
    names = ListFolderNames(child.get());
    if (!names) return WalkEnd::kUnreadable;
    const int fd = child.get();
    levels.push_back({std::move(child), fd, relative, std::move(*names)});
  }
  return WalkEnd::kDone;
}

}  // namespace installer::host

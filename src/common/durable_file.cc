/*
 * Writes and renames files so that the change survives a crash, using descriptor-based functions
 * that do the work and path wrappers that open the parent folder and delegate. A replace creates a
 * temporary beside the name exclusively with a random suffix, writes it whole, flushes it, renames
 * it over the name and then flushes the folder. Folder creation flushes each new level's parent.
 * The cleanup functions scan a folder for entries that match the temporary naming pattern and
 * remove the regular files that belong to the effective user.
 */
#include "common/durable_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "common/unique_fd.h"

namespace installer {
namespace {

// IsDurableTemporaryFor checks suffix characters against this same alphabet, so the two must stay
// in step.
constexpr std::string_view kSuffixAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kSuffixLength = 6;

// Creates "." + name + ".XXXXXX" exclusively beside `name`; returns the descriptor.
UniqueFd CreateTemporary(int dir_fd, const std::string& name, mode_t mode, std::string& path) {
  // Only an EEXIST collision tries again; any other openat error returns at once with its errno,
  // and 100 collisions in a row end with EEXIST.
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[kSuffixLength];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      return UniqueFd();
    }
    // The path is relative to dir_fd, and each attempt builds it afresh, so a name "0.json" gives
    // something like ".0.json.aB3xQ9".
    path = "." + name + ".";
    for (unsigned char byte : random) path += kSuffixAlphabet[byte % kSuffixAlphabet.size()];
    // O_EXCL with O_NOFOLLOW fails on anything already at the path, a link included, so an
    // existing file is never opened.
    UniqueFd fd(
        ::openat(dir_fd, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.valid() || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return UniqueFd();
}

UniqueFd OpenFolder(const std::filesystem::path& folder) {
  // A bare file name has an empty parent path, which stands for the current directory.
  const std::string name = folder.empty() ? std::string(".") : folder.string();
  return UniqueFd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

bool WriteWhole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    // A write interrupted by a signal is asked again with the same bytes.
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return false;
    // A write that takes nothing would take nothing again: asking once more never ends.
    if (written == 0) {
      errno = EIO;
      return false;
    }
    // With 10 bytes and a write that takes 4, the next round offers the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool SyncDirectoryAt(int dir_fd) {
  if (::fsync(dir_fd) == 0) return true;
  // Some file systems cannot flush a folder descriptor; their entries are durable already.
  return errno == EINVAL || errno == ENOTSUP;
}

bool SyncDirectory(const std::filesystem::path& folder) {
  const UniqueFd fd = OpenFolder(folder);
  return fd.valid() && SyncDirectoryAt(fd.get());
}

bool CreateDirectoriesDurably(const std::filesystem::path& folder) {
  std::error_code error;
  // is_directory follows links, so an existing directory, or a link to one, succeeds without any
  // flush.
  if (std::filesystem::is_directory(folder, error)) return true;
  // The missing levels, outermost first.
  std::vector<std::filesystem::path> missing;
  // lstat walks upward until some level exists; for /a/b/c where only /a exists, missing holds
  // /a/b/c then /a/b, and the reverse loop below creates /a/b first.
  for (std::filesystem::path level = folder; !level.empty();) {
    struct stat status {};
    if (::lstat(level.c_str(), &status) == 0) break;
    if (errno != ENOENT) return false;
    missing.push_back(level);
    const std::filesystem::path parent = level.parent_path();
    // The parent of "/" is "/" itself, and a relative "a" has the parent "", which ends the loop.
    if (parent == level) break;
    level = parent;
  }
  for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
    // EEXIST is accepted so a level made meanwhile by someone else does not fail; the parent is
    // then flushed so the new entry is durable.
    if (::mkdir(level->c_str(), 0777) != 0 && errno != EEXIST) return false;
    if (!SyncDirectory(level->parent_path())) return false;
  }
  // This catches a level that exists but is not a folder, which stopped the walk above or made
  // mkdir report EEXIST.
  if (std::filesystem::is_directory(folder, error)) return true;
  errno = ENOTDIR;
  return false;
}

bool DurableReplaceAt(int dir_fd, const std::string& name, std::string_view bytes, mode_t mode) {
  // A single plain component keeps both the temporary and the rename inside dir_fd.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    errno = EINVAL;
    return false;
  }
  std::string temporary;
  UniqueFd file = CreateTemporary(dir_fd, name, mode, temporary);
  if (!file.valid()) return false;
  // The creation mode is filtered by the umask; the caller's mode is what is asked for.
  bool done =
      ::fchmod(file.get(), mode) == 0 && WriteWhole(file.get(), bytes) && ::fsync(file.get()) == 0;
  // Close comes first so the descriptor is released even after a failure, and a failed close
  // counts as a failed write.
  done = file.Close() && done;
  done = done && ::renameat(dir_fd, temporary.c_str(), dir_fd, name.c_str()) == 0;
  if (!done) {
    // The errno is saved because unlinkat could overwrite it.
    const int saved = errno;
    ::unlinkat(dir_fd, temporary.c_str(), 0);
    errno = saved;
    return false;
  }
  return SyncDirectoryAt(dir_fd);
}

bool DurableReplace(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  const UniqueFd folder = OpenFolder(path.parent_path());
  return folder.valid() && DurableReplaceAt(folder.get(), path.filename().string(), bytes, mode);
}

bool DurableRenameAt(int from_dir, const std::string& from, int to_dir, const std::string& to,
                     bool exclusive) {
  // RENAME_NOREPLACE makes an existing target fail with EEXIST atomically, not through a check
  // followed by the rename.
  const unsigned flags = exclusive ? RENAME_NOREPLACE : 0;
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), flags) != 0) return false;
  if (!SyncDirectoryAt(to_dir)) return false;
  // Device and inode identify the folders, so two different descriptors for one folder cause only
  // one flush.
  struct stat a {
  }, b{};
  // The source folder is flushed too unless it is the same folder.
  if (::fstat(from_dir, &a) == 0 && ::fstat(to_dir, &b) == 0 && a.st_dev == b.st_dev &&
      a.st_ino == b.st_ino) {
    return true;
  }
  return SyncDirectoryAt(from_dir);
}

bool DurableRename(const std::filesystem::path& from, const std::filesystem::path& to,
                   bool exclusive) {
  const UniqueFd from_dir = OpenFolder(from.parent_path());
  const UniqueFd to_dir = OpenFolder(to.parent_path());
  return from_dir.valid() && to_dir.valid() &&
         DurableRenameAt(from_dir.get(), from.filename().string(), to_dir.get(),
                         to.filename().string(), exclusive);
}

// For the name "0.json" (6 characters), the entry must be 6 + 2 + 6 = 14 characters long.
bool IsDurableTemporaryFor(std::string_view entry, std::string_view name) {
  // "." + name + "." + six characters of the alphabet.
  if (entry.size() != name.size() + 2 + kSuffixLength) return false;
  if (entry[0] != '.' || entry.substr(1, name.size()) != name || entry[name.size() + 1] != '.') {
    return false;
  }
  for (char c : entry.substr(name.size() + 2)) {
    if (kSuffixAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

void RemoveDurableTemporariesAt(int dir_fd,
                                const std::function<bool(std::string_view)>& is_member) {
  // The stream gets a descriptor of its own: closing it must not close the caller's.
  const int own = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return;
  DIR* const folder = ::fdopendir(own);
  if (folder == nullptr) {
    ::close(own);
    return;
  }
  struct CloseFolder {
    void operator()(DIR* stream) const { ::closedir(stream); }
  };
  const std::unique_ptr<DIR, CloseFolder> owner(folder);
  const uid_t user = ::geteuid();
  bool removed = false;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view entry_name = entry->d_name;
    // "." + name + "." + suffix: the name lies between the first and the last dot.
    if (entry_name.size() < kSuffixLength + 3) continue;
    // For ".0.json.Ab12Cd" (14 characters), this takes substr(1, 14 - 6 - 2 = 6) = "0.json", and
    // IsDurableTemporaryFor then confirms the dots and the suffix.
    const std::string_view name = entry_name.substr(1, entry_name.size() - kSuffixLength - 2);
    if (!IsDurableTemporaryFor(entry_name, name) || !is_member(name)) continue;
    struct stat status {};
    // The entry is inspected without following a link; other users' files and anything but regular
    // files are left alone.
    if (::fstatat(dir_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode) || status.st_uid != user) {
      continue;
    }
    // Once any removal succeeds, removed stays true, and the folder is flushed a single time after
    // the scan.
    removed = ::unlinkat(dir_fd, entry->d_name, 0) == 0 || removed;
  }
  if (removed) SyncDirectoryAt(dir_fd);
}

void RemoveDurableTemporaries(const std::filesystem::path& folder,
                              const std::function<bool(std::string_view)>& is_member) {
  const UniqueFd fd = OpenFolder(folder);
  if (fd.valid()) RemoveDurableTemporariesAt(fd.get(), is_member);
}

}  // namespace installer

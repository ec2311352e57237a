#include "platform/host/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace installer::host {
namespace {

constexpr size_t kBlock = 256 * 1024;
constexpr size_t kMaxXattrList = 64 * 1024;  // the kernel's own limit for a name list
constexpr size_t kMaxXattrValue = 64 * 1024;

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Copies from the current offsets until the end of `from` or `limit` bytes, adding what
// went over to `copied`.
bool ReadWriteCopy(int from, int to, std::uint64_t limit, std::uint64_t& copied) {
  std::vector<char> buffer(kBlock);
  while (copied < limit) {
    const ssize_t got =
        ::read(from, buffer.data(), std::min<std::uint64_t>(buffer.size(), limit - copied));
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(to, buffer.data() + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      done += put;
    }
    copied += static_cast<std::uint64_t>(got);
  }
  return true;
}

bool CopyData(int from, int to, std::uint64_t limit, std::uint64_t& copied) {
  for (bool first = true; copied < limit; first = false) {
    const ssize_t count = ::copy_file_range(from, nullptr, to, nullptr,
                                            std::min<std::uint64_t>(1 << 30, limit - copied), 0);
    if (count == 0) return true;
    if (count > 0) {
      copied += static_cast<std::uint64_t>(count);
      continue;
    }
    if (errno == EINTR) continue;
    // Across file systems or on ones without support, copy through user space instead.
    if (first && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
      return ReadWriteCopy(from, to, limit, copied);
    }
    return false;
  }
  return true;
}

bool IsAclName(std::string_view name) { return name.starts_with("system.posix_acl_"); }

bool IsSystemName(std::string_view name) {
  return name.starts_with("security.") || name.starts_with("trusted.");
}

// The extended attribute names of the open `fd`, or with `path` of the member there (a final
// link not followed). Nothing, with errno set, when they cannot be listed.
std::optional<std::vector<std::string>> AttributeNames(int fd, const char* path = nullptr) {
  std::vector<char> list(kMaxXattrList);
  const ssize_t length = path != nullptr ? ::llistxattr(path, list.data(), list.size())
                                         : ::flistxattr(fd, list.data(), list.size());
  std::vector<std::string> names;
  if (length < 0) {
    // A volume without extended attributes has none to list.
    if (errno == ENOTSUP) return names;
    return std::nullopt;
  }
  for (ssize_t at = 0; at < length;) {
    names.emplace_back(list.data() + at);
    at += static_cast<ssize_t>(names.back().size()) + 1;
  }
  return names;
}

std::optional<bool> AnySystemName(const std::optional<std::vector<std::string>>& names) {
  if (!names) return std::nullopt;
  for (const std::string& name : *names) {
    if (IsSystemName(name)) return true;
  }
  return false;
}

bool CopyXattrs(int from, int to) {
  const std::optional<std::vector<std::string>> names = AttributeNames(from);
  if (!names) return false;
  std::vector<char> value(kMaxXattrValue);
  for (const std::string& name : *names) {
    if (IsAclName(name)) continue;
    const ssize_t size = ::fgetxattr(from, name.c_str(), value.data(), value.size());
    if (size < 0) return false;
    if (::fsetxattr(to, name.c_str(), value.data(), static_cast<size_t>(size), 0) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool CopyModeAndTimes(int from, int to) {
  struct stat status {};
  if (::fstat(from, &status) != 0 || ::fchmod(to, status.st_mode & 07777) != 0) return false;
  const struct timespec times[2] = {status.st_atim, status.st_mtim};
  return ::futimens(to, times) == 0;
}

bool CopyFileData(int from, int to) {
  std::uint64_t copied = 0;
  return CopyData(from, to, kNoLimit, copied);
}

bool CopyFileAttributes(int from, int to) {
  return CopyXattrs(from, to) && CopyModeAndTimes(from, to);
}

bool CopyFileWhole(int from, int to) {
  return CopyFileData(from, to) && CopyFileAttributes(from, to);
}

bool CopyFileExactly(int from, int to, std::uint64_t size) {
  std::uint64_t copied = 0;
  if (!CopyData(from, to, size, copied)) return false;
  char more = 0;
  const ssize_t beyond = ::pread(from, &more, 1, static_cast<off_t>(size));
  if (beyond < 0) return false;
  if (copied != size || beyond != 0) {
    errno = EIO;
    return false;
  }
  return CopyFileAttributes(from, to);
}

std::optional<bool> HasSystemAttribute(int fd) { return AnySystemName(AttributeNames(fd)); }

std::optional<bool> HasSystemAttributeAt(int dir_fd, const std::string& name) {
  // Through the held folder: the member is the one in that folder, whatever its path is now.
  const std::string path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + name;
  return AnySystemName(AttributeNames(-1, path.c_str()));
}

bool StartWriteback(int fd) { return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0; }

}  // namespace installer::host

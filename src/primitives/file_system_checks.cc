#include "primitives/file_system_checks.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "common/preflight_error.h"
#include "platform/host/folder_acl.h"

namespace installer {
namespace {

bool NotFound(int error) { return error == ENOENT || error == ENOTDIR; }

[[noreturn]] void ThrowInaccessible() {
  throw PreflightError("path-inaccessible", "无法读取目录属性。", false);
}

// True when `holds` is true of the path's root or of a prefix of it, one element longer each
// time.
bool AnyPrefix(const std::filesystem::path& path, bool (*holds)(const std::filesystem::path&)) {
  std::filesystem::path prefix = path.root_path();
  if (!prefix.empty() && holds(prefix)) return true;
  for (const std::filesystem::path& element : path.relative_path()) {
    prefix /= element;
    if (holds(prefix)) return true;
  }
  return false;
}

// Buffers of the user and group databases grow up to this size.
constexpr std::size_t kDatabaseBufferLimit = 1 << 20;

// Runs a reentrant database lookup with a growing buffer; false when nothing was found.
template <typename Lookup>
bool LookUp(std::vector<char>& buffer, Lookup&& lookup) {
  for (buffer.resize(16384); buffer.size() <= kDatabaseBufferLimit;
       buffer.resize(buffer.size() * 2)) {
    const int error = lookup(buffer.data(), buffer.size());
    if (error != ERANGE) return error == 0;
  }
  return false;
}

// True when no user but this one can be in the group: it is this user's own primary group
// and lists no other member.
bool PrivateGroup(gid_t group) {
  passwd user{};
  passwd* found_user = nullptr;
  std::vector<char> user_buffer;
  if (!LookUp(user_buffer,
              [&](char* buffer, std::size_t size) {
                return ::getpwuid_r(::geteuid(), &user, buffer, size, &found_user);
              }) ||
      found_user == nullptr || user.pw_gid != group) {
    return false;
  }
  ::group entry{};
  ::group* found_group = nullptr;
  std::vector<char> group_buffer;
  if (!LookUp(group_buffer,
              [&](char* buffer, std::size_t size) {
                return ::getgrgid_r(group, &entry, buffer, size, &found_group);
              }) ||
      found_group == nullptr) {
    return false;
  }
  for (char** member = entry.gr_mem; *member != nullptr; ++member) {
    if (std::string(*member) != user.pw_name) return false;
  }
  return true;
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
  return AnyPrefix(path, IsLinkOrReparse);
}

bool CanWriteDirectory(const std::filesystem::path& path) {
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

bool OpenToOtherUsers(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (NotFound(errno)) return false;
    ThrowInaccessible();
  }
  if (status.st_uid != ::geteuid() && status.st_uid != 0) return true;
  // In a sticky folder others may add entries, but not rename or remove ours.
  if (S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0) return false;
  if ((status.st_mode & S_IWOTH) != 0) return true;
  if ((status.st_mode & S_IWGRP) != 0 && !PrivateGroup(status.st_gid)) return true;
  if (S_ISLNK(status.st_mode)) return false;
  const std::optional<host::AclWriters> writers = host::NamedAclWriters(path);
  if (!writers) ThrowInaccessible();
  const uid_t self = ::geteuid();
  return std::any_of(writers->users.begin(), writers->users.end(),
                     [&](uid_t user) { return user != self; }) ||
         !std::all_of(writers->groups.begin(), writers->groups.end(), PrivateGroup);
}

bool PathOpenToOtherUsers(const std::filesystem::path& path) {
  return AnyPrefix(path, OpenToOtherUsers);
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

#include "platform/host/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"

namespace installer::host {
namespace {

// Largest attribute list and value copied; larger ones fail the copy.
constexpr std::size_t kAttributeLimit = 65536;

bool CopyData(int from, int to) {
  bool kernel_copy = true;
  std::vector<char> buffer;
  while (true) {
    if (kernel_copy) {
      const ssize_t count = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
      if (count > 0) continue;
      if (count == 0) return true;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
      kernel_copy = false;
      buffer.resize(262144);
    }
    const ssize_t count = ::read(from, buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (count == 0) return true;
    for (ssize_t done = 0; done < count;) {
      const ssize_t written =
          ::write(to, buffer.data() + done, static_cast<std::size_t>(count - done));
      if (written < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += written;
    }
  }
}

bool CopyAttributes(int from, int to) {
  std::vector<char> names(kAttributeLimit);
  const ssize_t length = ::flistxattr(from, names.data(), names.size());
  if (length < 0) return errno == ENOTSUP;
  std::vector<char> value(kAttributeLimit);
  for (std::size_t start = 0; start < static_cast<std::size_t>(length);) {
    const std::string name(names.data() + start);
    start += name.size() + 1;
    if (std::string_view(name).substr(0, 5) != "user.") continue;
    const ssize_t size = ::fgetxattr(from, name.c_str(), value.data(), value.size());
    if (size < 0 ||
        ::fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(size), 0) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool CopyFileExclusive(const std::string& from, const std::string& to, bool attributes) {
  const UniqueFd source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat status {};
  if (!source.valid() || ::fstat(source.get(), &status) != 0) return false;
  if (!S_ISREG(status.st_mode)) {
    errno = EINVAL;
    return false;
  }
  UniqueFd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!target.valid()) return false;
  if (CopyData(source.get(), target.get()) &&
      (!attributes || CopyAttributes(source.get(), target.get())) && target.Close()) {
    return true;
  }
  const int error = errno;
  ::unlink(to.c_str());
  errno = error;
  return false;
}

}  // namespace installer::host

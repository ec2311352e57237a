#include "primitives/inspection_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/preflight_error.h"
#include "common/unique_fd.h"

namespace installer {
void ThrowIfInspectionCancelled(const std::atomic<bool>& cancel) {
  if (cancel.load()) throw PreflightError("cancelled", "已取消预检。", false);
}

std::optional<std::string> ReadBoundedRegularFile(const std::filesystem::path& path,
                                                  std::uint64_t limit) {
  // O_NONBLOCK: a pipe planted under the expected name must not stall the worker.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  return ReadBoundedOpenFile(file.get(), limit);
}

std::optional<std::string> ReadBoundedOpenFile(int fd, std::uint64_t limit) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0 ||
      static_cast<std::uint64_t>(status.st_size) > limit) {
    return std::nullopt;
  }
  std::string bytes;
  char block[16384];
  for (;;) {
    const ssize_t count = ::read(fd, block, sizeof block);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    bytes.append(block, static_cast<std::size_t>(count));
    // The file grew after fstat: it is no longer the file that passed the size check.
    if (bytes.size() > limit) return std::nullopt;
  }
  return bytes;
}

}  // namespace installer

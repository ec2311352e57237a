/*
 * Reads the /proc/self/fd link of a descriptor to give the kernel's current path for it, and
 * refuses anything that is not an absolute, live path.
 */
#include "platform/host/held_path.h"

#include <limits.h>
#include <unistd.h>

#include <array>
#include <string>
#include <string_view>

namespace installer::host {

std::optional<std::filesystem::path> HeldDescriptorPath(int fd) {
  if (fd < 0) return std::nullopt;
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::array<char, PATH_MAX> buffer{};
  const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
  // readlink neither terminates the text nor reports truncation, so a result that fills the whole
  // buffer is refused as possibly cut short.
  if (length <= 0 || static_cast<size_t>(length) >= buffer.size()) return std::nullopt;
  const std::string_view text(buffer.data(), static_cast<size_t>(length));
  // Removed objects and anonymous ones have no path to give.
  if (text.front() != '/' || text.ends_with(" (deleted)")) return std::nullopt;
  return std::filesystem::path(std::string(text));
}

}  // namespace installer::host

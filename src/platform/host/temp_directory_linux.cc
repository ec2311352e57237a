#include "platform/host/temp_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace installer::host {
namespace {

// A folder (not a link to one) of this user that nobody else may enter.
bool IsPrivateFolder(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
         status.st_uid == ::geteuid() && (status.st_mode & 07777) == 0700;
}

std::string WithTrailingSlash(std::string path) {
  if (path.back() != '/') path += '/';
  return path;
}

}  // namespace

std::optional<std::string> UserTemporaryDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' && IsPrivateFolder(runtime)) {
    return WithTrailingSlash(runtime);
  }
  const std::string folder =
      std::string(kSystemTemporaryDirectory) + "/ordane-morvel-user-" + std::to_string(::geteuid());
  if (::mkdir(folder.c_str(), 0700) == 0) {
    // The umask may have narrowed the mode; the sticky /tmp keeps others from swapping it.
    if (::chmod(folder.c_str(), 0700) != 0) return std::nullopt;
  } else if (errno != EEXIST) {
    return std::nullopt;
  }
  if (!IsPrivateFolder(folder)) return std::nullopt;
  return folder + "/";
}

}  // namespace installer::host

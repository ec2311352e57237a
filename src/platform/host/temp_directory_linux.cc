#include "platform/host/temp_directory.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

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

// The folder `path`, made now or by this user before, unless it is not private.
bool MadePrivate(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) {
    // The umask may have narrowed the mode; the sticky /tmp keeps others from swapping it.
    return ::chmod(path.c_str(), 0700) == 0;
  }
  return errno == EEXIST && IsPrivateFolder(path);
}

// A private folder whose name starts with `prefix` and ends in six characters nobody can
// guess: the one made on an earlier run when it is still there, else a new one.
std::optional<std::string> UnguessableFolder(const std::string& prefix) {
  namespace fs = std::filesystem;
  const std::string name_prefix = fs::path(prefix).filename().string();
  std::error_code error;
  for (fs::directory_iterator entry(kSystemTemporaryDirectory, error), end; !error && entry != end;
       entry.increment(error)) {
    if (entry->path().filename().string().starts_with(name_prefix) &&
        IsPrivateFolder(entry->path().string())) {
      return entry->path().string();
    }
  }
  std::string made = prefix + "XXXXXX";
  if (::mkdtemp(made.data()) == nullptr || ::chmod(made.c_str(), 0700) != 0) return std::nullopt;
  return made;
}

}  // namespace

std::optional<std::string> UserTemporaryDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' && IsPrivateFolder(runtime)) {
    return WithTrailingSlash(runtime);
  }
  const std::string folder =
      std::string(kSystemTemporaryDirectory) + "/ordane-morvel-user-" + std::to_string(::geteuid());
  if (MadePrivate(folder)) return folder + "/";
  // Any local user can take that name first: then one of this user's own, under a name that
  // cannot be taken first.
  const std::optional<std::string> own = UnguessableFolder(folder + "-");
  if (!own) return std::nullopt;
  return *own + "/";
}

}  // namespace installer::host

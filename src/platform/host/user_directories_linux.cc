/*
 * Resolves the user's home, per-user data and default install folders; HomeDirectory reads $HOME
 * or the password database, and the other two build on its result, so all three follow the same
 * fallback chain down to "/".
 */
#include "platform/host/user_directories.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace installer::host {
namespace {

std::string AbsoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  // Unset and relative values both read as empty, which every caller treats as absent and falls
  // back from.
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string HomeDirectory() {
  std::string home = AbsoluteEnv("HOME");
  if (home.empty()) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/') {
      home = found->pw_dir;
    } else {
      home = "/";
    }
  }
  return WithoutTrailingSlash(home);
}

std::string UserDataDirectory(const std::string& app_name) {
  std::string base = AbsoluteEnv("XDG_DATA_HOME");
  if (base.empty()) {
    const std::string home = HomeDirectory();
    // A home of "/" becomes empty here, so the result is "/.local/share" rather than
    // "//.local/share".
    base = (home == "/" ? std::string() : home) + "/.local/share";
  }
  return WithoutTrailingSlash(base) + "/" + app_name;
}

std::string DefaultInstallDirectory() {
  const std::string home = HomeDirectory();
  return (home == "/" ? std::string() : home) + "/Applications/";
}

}  // namespace installer::host

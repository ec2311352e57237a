#pragma once

#include <string>

namespace installer::host {

// The user's home folder: $HOME when it is an absolute path, else the password database.
std::string HomeDirectory();

// The per-user data folder of the application named `app_name` (XDG data home).
std::string UserDataDirectory(const std::string& app_name);

// The folder offered as install location; ends with "/".
std::string DefaultInstallDirectory();

}  // namespace installer::host

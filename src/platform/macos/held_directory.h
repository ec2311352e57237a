#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace installer {

// "<st_dev>:<st_ino>" of the directory at `path` (not following a final link), "" when
// nothing is there. A rename keeps it, a copy does not. Raises "install-path" for anything
// but a directory, and a plain runtime error "lstat" when the path cannot be examined.
std::string DirectoryIdentity(const std::filesystem::path& path);

// The names in the open folder `fd`, without "." and "..". Raises "install-path".
std::vector<std::string> ListDirectory(int fd);

// Removes `name` under the folder `dir_fd`, a whole tree for a folder; links are removed,
// never followed. Nothing there is not an error. Raises "cleanup-failed".
void RemoveTreeAt(int dir_fd, const std::string& name);

// The real path of a held folder. Raises "install-path".
std::filesystem::path HeldFolderPath(int fd);

// Opens `name` under `dir_fd` as a folder without following a link; -1 on failure.
int OpenFolderAt(int dir_fd, const char* name);

}  // namespace installer

#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace installer {

// The identity of the folder held open as `fd`: "<st_dev>:<st_ino>", followed by what tells it
// apart from a later folder given the same number (":g<generation>", ":b<birth time>") where
// the file system records it. A rename keeps it, a copy does not.
std::string FolderIdentity(int fd);

// The identity of the folder `name` in the held folder `dir_fd` (a final link is not
// followed), "" when nothing is there. Raises "install-path" for anything but a folder, and a
// plain runtime error "lstat" when it cannot be examined.
std::string DirectoryIdentityAt(int dir_fd, const char* name);

// Whether `recorded` names the folder whose identity is `current`. Journals written before
// identities carried more than "<st_dev>:<st_ino>" are still read: such a record is compared by
// number alone. An empty record names nothing.
bool SameIdentity(const std::string& recorded, const std::string& current);

// Whether `name` in the held folder `dir_fd` (a final link not followed) is the object held
// open as `held_fd`.
bool NameHolds(int dir_fd, const char* name, int held_fd);

// The names in the open folder `fd`, without "." and "..". Raises "install-path".
std::vector<std::string> ListDirectory(int fd);

// Removes `name` under the folder `dir_fd`, a whole tree for a folder; links are removed,
// never followed. Folders of the effective user that it may not write are opened up first.
// Nothing there is not an error. Raises "cleanup-failed".
void RemoveTreeAt(int dir_fd, const std::string& name);

// The real path of a held folder. Raises "install-path".
std::filesystem::path HeldFolderPath(int fd);

// Opens `name` under `dir_fd` as a folder without following a link; -1 on failure.
int OpenFolderAt(int dir_fd, const char* name);

}  // namespace installer

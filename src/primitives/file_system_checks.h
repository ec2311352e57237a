#pragma once

#include <filesystem>

namespace installer {

// True when the path itself is a symbolic link; false when it, or a folder above it, does
// not exist. Raises "path-inaccessible" when its status cannot be read otherwise.
bool IsLinkOrReparse(const std::filesystem::path& path);

// True when the root or any existing prefix of the path is a symbolic link. Missing
// elements are fine.
bool PathContainsLinkOrReparse(const std::filesystem::path& path);

// True when this process may write to and search the folder.
bool CanWriteDirectory(const std::filesystem::path& path);

// True when a user other than this one and root may change the object at `path` or what it
// holds: it belongs to another user than root, or another user may write to it (through the
// others' bits, a group that may hold other users, or an access list) and no sticky bit keeps
// them from renaming our entries. False when nothing is there. Raises "path-inaccessible"
// when it cannot be examined.
bool OpenToOtherUsers(const std::filesystem::path& path);

// True when the root or any existing prefix of the path is open to other users.
bool PathOpenToOtherUsers(const std::filesystem::path& path);

// Applied to every cache path before it is read, written, moved or removed: no link on the
// way, and an existing member is a regular file with exactly one link. Raises
// "cache-invalid"; a missing path passes.
void CheckCacheMember(const std::filesystem::path& path);

}  // namespace installer

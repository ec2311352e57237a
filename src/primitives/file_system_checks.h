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

// Applied to every cache path before it is read, written, moved or removed: no link on the
// way, and an existing member is a regular file with exactly one link. Raises
// "cache-invalid"; a missing path passes.
void CheckCacheMember(const std::filesystem::path& path);

}  // namespace installer

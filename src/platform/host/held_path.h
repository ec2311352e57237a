#pragma once

#include <filesystem>
#include <optional>

namespace installer::host {

// The real path of the folder or file an open descriptor refers to, as the kernel names it
// now (a rename since opening shows). Nothing when it cannot be read or the object was
// removed.
std::optional<std::filesystem::path> HeldDescriptorPath(int fd);

}  // namespace installer::host

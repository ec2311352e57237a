#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Work on a tree through folders held open: nothing below a held folder is looked up from the
// root again, so a rename above it cannot redirect the work, and the length of its path does
// not matter.
namespace installer::host {

// Folders nested deeper than this below a walked root end the walk: every level holds a
// descriptor while its contents are visited.
inline constexpr std::size_t kHeldTreeDepthLimit = 512;

// The names in the open folder `fd`, without "." and ".."; nothing when it cannot be read.
std::optional<std::vector<std::string>> ListFolderNames(int fd);

// Opens `relative` ("a/b/c") below the held folder `root`, every element without following a
// link; `flags` apply to the last element, which is never followed either. -1 with errno set on
// failure (EINVAL for an empty, "." or ".." element).
int OpenBelow(int root, std::string_view relative, int flags);

// One entry met by WalkHeldTree.
struct TreeEntry {
  int folder;                   // held descriptor of the folder the entry is in
  const std::string& name;      // its name in that folder
  const std::string& relative;  // its path below the root, '/' separated
  const struct stat& status;    // the entry itself (a link is not followed)
};

enum class WalkEnd { kDone, kStopped, kUnreadable };

// Visits every entry below the held folder `root` depth first, a folder before its contents,
// never following a link. `visit` returns false to stop the walk (kStopped). A folder that
// cannot be examined, opened as the entry that was examined, or listed, or one deeper than
// kHeldTreeDepthLimit, ends the walk with kUnreadable.
WalkEnd WalkHeldTree(int root, const std::function<bool(const TreeEntry&)>& visit);

}  // namespace installer::host

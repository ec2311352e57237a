#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <vector>

namespace installer::host {

// Leaves the folder with access rights from its mode bits alone: no extended access entries
// and no inherited default entries. Returns false with errno set.
bool ResetFolderAcl(int fd);

// True when the folder's access is exactly its mode bits (no extended entries, no default
// entries for new members); false also when the ACL cannot be read.
bool FolderAclIsModeOnly(int fd);

// The users and groups an access list names beside the owner with write permission left by
// its mask.
struct AclWriters {
  std::vector<uid_t> users;
  std::vector<gid_t> groups;
};

// The named writers of what `path` names (a final link is followed; the caller has ruled
// links out). None on a file system without access lists; nothing when the list cannot be
// read.
std::optional<AclWriters> NamedAclWriters(const std::filesystem::path& path);

}  // namespace installer::host

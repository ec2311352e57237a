#pragma once

namespace installer::host {

// Leaves the folder with access rights from its mode bits alone: no extended access entries
// and no inherited default entries. Returns false with errno set.
bool ResetFolderAcl(int fd);

// True when the folder's access is exactly its mode bits (no extended entries, no default
// entries for new members); false also when the ACL cannot be read.
bool FolderAclIsModeOnly(int fd);

}  // namespace installer::host

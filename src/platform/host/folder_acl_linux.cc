/*
 * Linux access-list helpers built on libacl. Access lists are read or written through the open
 * descriptor where libacl allows it. Default entries go through the descriptor's /proc/self/fd
 * link instead. Every acl_t is held in an AclPtr, so each early return frees it. ResetFolderAcl
 * writes the state that FolderAclIsModeOnly accepts: an access list equivalent to the mode bits
 * and an empty default list.
 */
#include "platform/host/folder_acl.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>

namespace installer::host {
namespace {

// Lets unique_ptr release an acl_t through acl_free instead of delete.
struct AclFree {
  void operator()(void* acl) const { acl_free(acl); }
};
using AclPtr = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// True only when the entry's permission set could be read and grants write; failing to read it
// counts as no write.
bool Writes(acl_entry_t entry) {
  acl_permset_t permissions = nullptr;
  return acl_get_permset(entry, &permissions) == 0 && acl_get_perm(permissions, ACL_WRITE) == 1;
}

}  // namespace

bool ResetFolderAcl(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  // Only the permission bits go in: a mode of 040755 yields owner rwx, group r-x and other r-x
  // entries, and setting that list drops any named entries and the mask.
  AclPtr access(acl_from_mode(status.st_mode & 0777));
  if (!access || acl_set_fd(fd, access.get()) != 0) return false;
  // Default entries can only be reached by path; the descriptor's own link is that path.
  if (acl_delete_def_file(ProcPath(fd).c_str()) != 0 && errno != ENOTSUP) return false;
  return true;
}

bool FolderAclIsModeOnly(int fd) {
  AclPtr access(acl_get_fd(fd));
  if (!access) return errno == ENOTSUP;  // a file system without ACLs has only mode bits
  // acl_equiv_mode gives 0 only when the list holds nothing beyond the owner, group and other
  // entries.
  if (acl_equiv_mode(access.get(), nullptr) != 0) return false;
  AclPtr inherited(acl_get_file(ProcPath(fd).c_str(), ACL_TYPE_DEFAULT));
  if (!inherited) return errno == ENOTSUP;
  acl_entry_t entry;
  // acl_get_entry gives 0 when there is no first entry, 1 when there is one and -1 on error, so
  // only an empty default list counts as mode-only.
  return acl_get_entry(inherited.get(), ACL_FIRST_ENTRY, &entry) == 0;
}

std::optional<AclWriters> NamedAclWriters(const std::filesystem::path& path) {
  AclPtr access(acl_get_file(path.c_str(), ACL_TYPE_ACCESS));
  if (!access) {
    if (errno == ENOTSUP) return AclWriters{};
    return std::nullopt;
  }
  AclWriters writers;
  bool mask_writes = true;  // without a mask the named entries' own permissions count
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(access.get(), which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    if (acl_get_tag_type(entry, &tag) != 0) return std::nullopt;
    // The mask may come before or after the named entries, so it is only recorded here and applied
    // after the loop.
    if (tag == ACL_MASK) mask_writes = Writes(entry);
    if ((tag != ACL_USER && tag != ACL_GROUP) || !Writes(entry)) continue;
    void* qualifier = acl_get_qualifier(entry);
    if (qualifier == nullptr) return std::nullopt;
    if (tag == ACL_USER) writers.users.push_back(*static_cast<uid_t*>(qualifier));
    if (tag == ACL_GROUP) writers.groups.push_back(*static_cast<gid_t*>(qualifier));
    // Each qualifier is an allocation of its own and is freed once its id is copied.
    acl_free(qualifier);
  }
  // A mask without write removes write from every named entry, so none of them is reported.
  if (!mask_writes) return AclWriters{};
  return writers;
}

}  // namespace installer::host

/*
 * Linux versions of the disk-image calls. Attaching and detaching run external FUSE tools and
 * return their exit status. The mount report combines a statvfs probe with the mount table.
 */
#include "platform/host/disk_image.h"

#include <sys/statvfs.h>

#include <cerrno>

#include "platform/host/mount_table.h"
#include "platform/host/process.h"

namespace installer::host {

int AttachDiskImage(const std::string& image, const std::string& mount_point) {
  return RunProcess("/usr/bin/squashfuse", {"-o", "ro", image, mount_point}).status;
}

int DetachDiskImage(const std::string& mount_point) {
  return RunProcess("/usr/bin/fusermount3", {"-u", mount_point}).status;
}

std::optional<MountReport> ReadMountReport(const std::string& path) {
  struct statvfs volume {};
  const bool readable = ::statvfs(path.c_str(), &volume) == 0;
  // A FUSE volume whose server died answers ENOTCONN but is still mounted there.
  if (!readable && errno != ENOTCONN) return std::nullopt;
  const std::optional<std::vector<MountEntry>> table = ReadMountTable();
  if (!table) return std::nullopt;
  const std::optional<MountEntry> mount = FindMount(*table, path);
  if (!mount) return std::nullopt;
  // When statvfs failed with ENOTCONN its flags are meaningless, so read-only comes from the mount
  // table's entry instead.
  return MountReport{mount->mount_point,
                     readable ? (volume.f_flag & ST_RDONLY) != 0 : mount->read_only};
}

}  // namespace installer::host

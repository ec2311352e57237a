/*
 * Fills a VolumeReport from stat and statvfs on the path, then takes the mount point and
 * permission support from the mount table entry for the path's resolved form, when one is found.
 */
#include "platform/host/volume.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdlib>

#include "platform/host/mount_table.h"

namespace installer::host {
namespace {

bool StoresPermissions(const std::string& fs_type) {
  // Only these FAT-family types count as unable to store owners and mode bits; any other type
  // keeps the default of true.
  return fs_type != "vfat" && fs_type != "msdos" && fs_type != "exfat";
}

}  // namespace

std::optional<VolumeReport> ReadVolumeReport(const std::string& path) {
  struct stat status {};
  struct statvfs volume {};
  if (::stat(path.c_str(), &status) != 0 || ::statvfs(path.c_str(), &volume) != 0) {
    return std::nullopt;
  }
  VolumeReport report;
  report.device = static_cast<std::uint64_t>(status.st_dev);
  // f_frsize is the unit f_bavail counts in; f_bsize is used only when f_frsize reports zero.
  report.block_size = volume.f_frsize != 0 ? volume.f_frsize : volume.f_bsize;
  report.available_blocks = volume.f_bavail;
  report.read_only = (volume.f_flag & ST_RDONLY) != 0;

  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved != nullptr) {
    const std::optional<std::vector<MountEntry>> table = ReadMountTable();
    const std::optional<MountEntry> mount =
        table ? FindMount(*table, resolved) : std::optional<MountEntry>();
    std::free(resolved);
    // With no matching entry, mount_point stays empty and keeps_permissions stays true.
    if (mount) {
      report.mount_point = mount->mount_point;
      report.keeps_permissions = StoresPermissions(mount->fs_type);
    }
  }
  return report;
}

}  // namespace installer::host

#include "platform/host/inode_incarnation.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

namespace installer::host {

std::string InodeIncarnation(int fd) {
  std::string incarnation;
  // The generation is handed out anew each time an inode is allocated (ext4, XFS, btrfs).
  int generation = 0;
  if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) {
    incarnation = "g" + std::to_string(static_cast<unsigned int>(generation));
  }
  struct statx status {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BTIME, &status) == 0 &&
      (status.stx_mask & STATX_BTIME) != 0) {
    if (!incarnation.empty()) incarnation += ":";
    incarnation += "b" + std::to_string(status.stx_btime.tv_sec) + "." +
                   std::to_string(status.stx_btime.tv_nsec);
  }
  return incarnation;
}

}  // namespace installer::host

#include "platform/host/volume.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace installer::host {
namespace {

// Fields of /proc/self/mountinfo escape blank, tab, line feed and backslash as \ooo.
std::string Unescape(const std::string& field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '7' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                (field[i + 3] - '0'));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

// True when `mount` is `path` or one of its folders.
bool Contains(const std::string& mount, const std::string& path) {
  if (mount == "/") return true;
  return path.compare(0, mount.size(), mount) == 0 &&
         (path.size() == mount.size() || path[mount.size()] == '/');
}

struct MountEntry {
  std::string mount_point;
  std::string fs_type;
};

// The mount that holds `resolved` (an absolute path without links): the longest containing
// mount point, the later line winning, since a later mount hides an earlier one there.
std::optional<MountEntry> FindMount(const std::string& resolved) {
  std::ifstream table("/proc/self/mountinfo");
  std::optional<MountEntry> best;
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, mount_point, field;
    if (!(fields >> id >> parent >> numbers >> root >> mount_point)) continue;
    // Optional fields run up to a lone "-"; the file-system type follows it.
    while (fields >> field && field != "-") {
    }
    std::string fs_type;
    fields >> fs_type;
    mount_point = Unescape(mount_point);
    if (!Contains(mount_point, resolved)) continue;
    if (!best || mount_point.size() >= best->mount_point.size()) {
      best = MountEntry{mount_point, fs_type};
    }
  }
  return best;
}

bool StoresPermissions(const std::string& fs_type) {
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
  report.block_size = volume.f_frsize != 0 ? volume.f_frsize : volume.f_bsize;
  report.available_blocks = volume.f_bavail;
  report.read_only = (volume.f_flag & ST_RDONLY) != 0;

  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved != nullptr) {
    const std::optional<MountEntry> mount = FindMount(resolved);
    std::free(resolved);
    if (mount) {
      report.mount_point = mount->mount_point;
      report.keeps_permissions = StoresPermissions(mount->fs_type);
    }
  }
  return report;
}

}  // namespace installer::host

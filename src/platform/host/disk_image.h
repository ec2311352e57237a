#pragma once

#include <optional>
#include <string>

namespace installer::host {

// Mounts the disk image `image` read-only and hidden at the existing folder `mount_point`,
// without opening it or repairing its file system. Returns the attach tool's exit status.
// Raises "process-start" or "path-invalid".
int AttachDiskImage(const std::string& image, const std::string& mount_point);

// Unmounts the volume at `mount_point`; a volume in use stays. Returns the tool's exit status.
// Raises "process-start" or "path-invalid".
int DetachDiskImage(const std::string& mount_point);

// The file system that holds a path, as the system reports it.
struct MountReport {
  std::string mount_point;
  bool read_only = false;
};

// The mount that holds the absolute, link-free `path`; nothing when the path or the mount
// table cannot be read. A volume whose server has gone still reports its mount point, so it
// can be detached.
std::optional<MountReport> ReadMountReport(const std::string& path);

// The extended attribute that marks a file as downloaded from the internet.
inline constexpr const char* kQuarantineAttribute = "user.com.apple.quarantine";

}  // namespace installer::host

#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace installer::host {

// What the system reports about the volume that holds a path.
struct VolumeReport {
  std::uint64_t device = 0;            // device number of the path itself
  std::uint64_t block_size = 0;        // unit of available_blocks
  std::uint64_t available_blocks = 0;  // blocks available to an ordinary user
  bool read_only = false;
  bool keeps_permissions = true;  // stores owners and mode bits
  std::string mount_point;        // empty when it cannot be determined
};

// Nothing when the path's status or its volume's statistics cannot be read.
std::optional<VolumeReport> ReadVolumeReport(const std::string& path);

}  // namespace installer::host

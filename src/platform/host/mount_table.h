#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace installer::host {

// Limits of the mount table reader: a longer table or line is refused.
inline constexpr std::size_t kMountTableLimit = 4 << 20;
inline constexpr std::size_t kMountLineLimit = 16384;

struct MountEntry {
  std::string mount_point;  // unescaped
  std::string fs_type;
  bool read_only = false;  // mount options say "ro"
};

// Parses /proc/self/mountinfo text line by line; malformed lines are skipped. Nothing when
// the text or one line exceeds its limit.
std::optional<std::vector<MountEntry>> ParseMountTable(std::string_view text);

// Reads and parses this process's mount table. Nothing when it cannot be read or is too long.
std::optional<std::vector<MountEntry>> ReadMountTable();

// The mount holding the absolute, link-free path `path`: the longest containing mount point,
// the later line winning, since a later mount hides an earlier one there.
std::optional<MountEntry> FindMount(const std::vector<MountEntry>& table, const std::string& path);

}  // namespace installer::host

/*
 * Reads /proc/self/mountinfo in full, then splits it into lines and blank-separated fields. From
 * each well-formed line it keeps the unescaped mount point, the file-system type and whether the
 * options hold ro. FindMount picks the mount covering a path by plain text comparison of mount
 * points. The path must therefore already be absolute and free of links.
 */
#include "platform/host/mount_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.h"

namespace installer::host {
namespace {

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// Fields of the mount table escape blank, tab, line feed and backslash as \ooo.
std::string Unescape(std::string_view field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Only a backslash followed by three octal digits is decoded: "\040" becomes 0*64 + 4*8 + 0 =
    // 32, a blank. Any other backslash is kept as written.
    if (field[i] == '\\' && i + 3 < field.size() && IsOctal(field[i + 1]) &&
        IsOctal(field[i + 2]) && IsOctal(field[i + 3])) {
      text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                (field[i + 3] - '0'));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

std::vector<std::string_view> SplitBlanks(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start < line.size()) {
    const std::size_t end = line.find(' ', start);
    const std::size_t stop = end == std::string_view::npos ? line.size() : end;
    // Runs of blanks yield no empty fields.
    if (stop > start) fields.push_back(line.substr(start, stop - start));
    start = stop + 1;
  }
  return fields;
}

bool HasOption(std::string_view options, std::string_view wanted) {
  std::size_t start = 0;
  // Looping up to options.size() inclusive also checks the empty field after a trailing comma. A
  // field must match whole: "rw,relatime" holds no "ro".
  while (start <= options.size()) {
    const std::size_t end = options.find(',', start);
    const std::size_t stop = end == std::string_view::npos ? options.size() : end;
    if (options.substr(start, stop - start) == wanted) return true;
    start = stop + 1;
  }
  return false;
}

// id parent major:minor root mount-point options [optional fields...] - type source super
std::optional<MountEntry> ParseLine(std::string_view line) {
  const std::vector<std::string_view> fields = SplitBlanks(line);
  if (fields.size() < 6) return std::nullopt;
  // The optional fields vary in number, so the type is the field after the first "-" from index 6
  // on. A line with no "-" or nothing after it is dropped.
  std::size_t separator = 6;
  while (separator < fields.size() && fields[separator] != "-") ++separator;
  if (separator + 1 >= fields.size()) return std::nullopt;
  MountEntry entry;
  entry.mount_point = Unescape(fields[4]);
  entry.fs_type = Unescape(fields[separator + 1]);
  entry.read_only = HasOption(fields[5], "ro");
  return entry;
}

// True when `mount` is `path` or one of its folders.
bool Contains(const std::string& mount, const std::string& path) {
  // The root holds every absolute path. Otherwise the match must end at a '/', so "/mnt" holds
  // "/mnt/x" but not "/mntx".
  if (mount == "/") return !path.empty() && path.front() == '/';
  return path.compare(0, mount.size(), mount) == 0 &&
         (path.size() == mount.size() || path[mount.size()] == '/');
}

}  // namespace

std::optional<std::vector<MountEntry>> ParseMountTable(std::string_view text) {
  if (text.size() > kMountTableLimit) return std::nullopt;
  std::vector<MountEntry> table;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    // A final line feed leaves start equal to the size, so no empty last line is parsed; empty
    // lines in between fail ParseLine and are skipped.
    if (stop - start > kMountLineLimit) return std::nullopt;
    if (std::optional<MountEntry> entry = ParseLine(text.substr(start, stop - start))) {
      table.push_back(std::move(*entry));
    }
    start = stop + 1;
  }
  return table;
}

std::optional<std::vector<MountEntry>> ReadMountTable() {
  const UniqueFd file(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (count == 0) break;
    // Checked before appending, so the collected text never grows past the limit.
    if (text.size() + static_cast<std::size_t>(count) > kMountTableLimit) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return ParseMountTable(text);
}

std::optional<MountEntry> FindMount(const std::vector<MountEntry>& table, const std::string& path) {
  const MountEntry* best = nullptr;
  for (const MountEntry& entry : table) {
    if (!Contains(entry.mount_point, path)) continue;
    // Using >= lets the later of two equal mount points replace the earlier one.
    if (best == nullptr || entry.mount_point.size() >= best->mount_point.size()) best = &entry;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace installer::host

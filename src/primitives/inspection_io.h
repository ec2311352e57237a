#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace installer {

// Raises "cancelled" ("已取消预检。") once the inspection's cancel flag is set.
void ThrowIfInspectionCancelled(const std::atomic<bool>& cancel);

// The whole content of a regular file of at most `limit` bytes, opened without following a
// link at its last element and without blocking on a pipe. Nothing when the file is missing,
// a link, not a regular file, larger than `limit`, or cannot be read.
std::optional<std::string> ReadBoundedRegularFile(const std::filesystem::path& path,
                                                  std::uint64_t limit);

// The same for the file held open as `fd`, read from its current position.
std::optional<std::string> ReadBoundedOpenFile(int fd, std::uint64_t limit);

}  // namespace installer

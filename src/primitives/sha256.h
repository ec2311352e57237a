#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace installer {

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string Sha256(std::string_view bytes);

// SHA-256 of a file, read in 256 KiB blocks. Checks the path as a cache member first,
// stops with "cancelled" when `cancel` is set before a block, and calls `progress` (when
// set) with the running byte total after each block. Raises "cache-invalid", "disk-read"
// or "cancelled".
std::string FileSha256(const std::filesystem::path& path, const std::atomic<bool>& cancel,
                       const std::function<void(std::uint64_t)>& progress);

// The same for the file held open as `fd`, read from its current position to its end: it
// must be a regular file with one link ("cache-invalid").
std::string DescriptorSha256(int fd, const std::atomic<bool>& cancel,
                             const std::function<void(std::uint64_t)>& progress);

}  // namespace installer

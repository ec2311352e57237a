#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The processor slices of an executable: Mach-O (thin or universal, 32- or 64-bit headers,
// either byte order) by the platform's architecture names ("arm64", "arm64e", "x86_64",
// "x86_64h", ...), and ELF, the host's own format, as one slice named from its machine.
namespace installer::host {

// A universal file with more slices than this is refused as malformed.
inline constexpr std::uint32_t kSliceLimit = 32;

// Reads exactly `size` bytes at `offset` into `out`; false when they are not all there.
using ReadBytes = std::function<bool(std::uint64_t offset, std::size_t size, unsigned char* out)>;

// The slice names of a file of `file_size` bytes, read only through `read`. Nothing when the
// file is neither format, is truncated or malformed.
std::optional<std::vector<std::string>> ReadSliceNames(const ReadBytes& read,
                                                       std::uint64_t file_size);

// The slice names of the file at `path` (not followed when a link); nothing when it cannot be
// read or is not an executable of either format.
std::optional<std::vector<std::string>> ReadExecutableSlices(const std::filesystem::path& path);
// The same for the file held open as `fd`.
std::optional<std::vector<std::string>> ReadExecutableSlicesAt(int fd);

}  // namespace installer::host

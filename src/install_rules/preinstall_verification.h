#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "primitives/download_result.h"

namespace installer {

// Re-establishes, from scratch, that the download set is what the pinned manifest promised:
// the package's contract, then every file's placement, name, size and SHA-256, in order.
// Reports the hashed share of all declared bytes through `progress` (may be empty). Never
// changes or removes a file. Raises "install-contract", "install-path", "artifact-changed",
// "cancelled" or "disk-read".
void VerifyDownloadSet(const DownloadResult& download, const std::atomic<bool>& cancel,
                       const std::function<void(double)>& progress);

// Reads file `index` of a download set whose placement and size were checked, reporting the
// bytes read so far, and returns the SHA-256 of the bytes it read; nothing when it could not,
// and the file is then hashed as usual. Lets a caller that must read the file anyway (to copy
// it) serve the check with that same read.
using DownloadDigester = std::function<std::optional<std::string>(
    std::size_t index, const std::function<void(std::uint64_t)>& progress)>;

// The same, with the digests taken by `digester` where it gives one.
void VerifyDownloadSet(const DownloadResult& download, const std::atomic<bool>& cancel,
                       const std::function<void(double)>& progress,
                       const DownloadDigester& digester);

// The product may go to `target`: only the two known products, and the test product only
// below a folder named exactly "OrdaneInstallerTest". Raises "install-contract" or
// "test-isolation".
void ValidateProductTarget(const std::string& product, const std::filesystem::path& target);

// A path that may be used as an install input: no link on the way and, when asked, a regular
// file with a single link. Raises "install-path".
void SafePath(const std::filesystem::path& path, bool require_regular_file);

}  // namespace installer

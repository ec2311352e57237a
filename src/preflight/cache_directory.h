#pragma once

#include <filesystem>

namespace installer {

// "installer-cache" in the per-user data folder of the application (named at start-up).
std::filesystem::path DefaultCacheDirectory();

// The path made weakly canonical when that works and gives an absolute path; else unchanged.
std::filesystem::path ResolveCacheDirectory(const std::filesystem::path& path);

// The cache directory remembered in the location file, or `fallback` when the file is
// missing, oversized, damaged or names no absolute path on an existing root. Never raises.
std::filesystem::path StoredCacheDirectory(const std::filesystem::path& location_file,
                                           const std::filesystem::path& fallback);

// Remembers `directory` in the location file. The file is replaced whole, so it holds either
// the previous or the new path whatever happens. Failures are swallowed.
void StoreCacheDirectory(const std::filesystem::path& location_file,
                         const std::filesystem::path& directory);

}  // namespace installer

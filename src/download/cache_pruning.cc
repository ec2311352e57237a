#include "download/cache_pruning.h"

namespace installer {

void RemoveSnapshotDownloads(const std::filesystem::path&, const std::filesystem::path&,
                             const std::string&, const ReleasePackage&) noexcept {}

void RemoveInstalledDownload(const PreflightResult&) noexcept {}

void PruneObsoleteDownloads(const PathInspection&, const std::string&, const std::atomic<bool>&,
                            const std::string&) {}

}  // namespace installer

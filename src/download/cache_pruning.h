#pragma once

#include <atomic>
#include <filesystem>
#include <string>

#include "manifest/release_manifest.h"
#include "primitives/preflight_records.h"

namespace installer {

// Removes the artifacts one release downloaded for one target, and the snapshot folder when it
// is left empty. Does nothing unless both paths are absolute and the manifest text is not
// empty; never throws: whatever cannot be checked or removed stays on disk.
void RemoveSnapshotDownloads(const std::filesystem::path& cache_root,
                             const std::filesystem::path& target, const std::string& manifest_text,
                             const ReleasePackage& package) noexcept;

// After a successful install: the download of that install is no longer needed.
void RemoveInstalledDownload(const PreflightResult& result) noexcept;

// Walks the whole cache: removes artifacts of other releases, moves artifacts of the current
// release downloaded for another target into the current target's folder, and leaves alone
// the live snapshot, snapshots whose target another installer holds locked and snapshots
// whose target has an unfinished install. Throws only "cancelled".
void PruneObsoleteDownloads(const PathInspection& inspection, const std::string& manifest_text,
                            const std::atomic<bool>& cancel, const std::string& product);

}  // namespace installer

#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "manifest/host.h"
#include "primitives/installed_version.h"
#include "primitives/preflight_records.h"

namespace installer {

// Examines everything on disk the download and installation will touch: the install target
// and the folders above it, the cache directory, an installation or unfinished install
// already at the target, and the install, cache and temporary volumes. Prunes downloads of
// other releases when `manifest_text` is not empty. Refuses links on the way, nesting of
// cache and product, foreign content and damaged records; a target that needs administrator
// rights is reported in `needs_elevation`, not refused. Runs on a worker; checks `cancel`
// between steps and before every entry of a walk.
PathInspection InspectPaths(const std::string& location,
                            const std::filesystem::path& cache_directory, const Host& host,
                            const std::atomic<bool>& cancel, const std::string& product,
                            const std::string& manifest_text);

}  // namespace installer

#pragma once

#include <atomic>
#include <filesystem>
#include <string>

#include "primitives/preflight_records.h"

namespace installer {

// Reads an install workspace that the platform reader did not recognise: the version that
// was installed before comes from its journal (schema 1, naming the target by identity), and
// every file in it counts into `existing_bytes`. Raises "path-link" (a link on the way to the
// workspace or journal), "installed-unknown" (a bad journal), "cache-invalid" (a link or
// special file inside) or "cancelled".
void ReadWorkspaceJournal(PathInspection& inspection, const std::filesystem::path& workspace,
                          const std::string& target_identity, const std::atomic<bool>& cancel);

}  // namespace installer

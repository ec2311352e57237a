#pragma once

#include <filesystem>

#include "app/entry_config.h"
#include "primitives/preflight_records.h"

namespace installer {

// "installer-cache-location.txt" in the per-user data folder of the running application:
// where the user's choice of download-cache directory is remembered.
std::filesystem::path CacheLocationFile();

// The preflight configuration of an entry: its feed, mode and product, and this
// installer's compiled-in version, channel and request time-out, the running host and the
// remembered (or default) cache directory. Raises "platform-unsupported" when the host's
// OS version cannot be read.
PreflightOptions MakePreflightOptions(const EntryConfig& entry);

}  // namespace installer

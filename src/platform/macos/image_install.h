#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "primitives/mac_policy.h"

namespace installer {

// Installs the product's bundle from the disk image `image` (its SHA-256 `digest`, lower-case
// hexadecimal) at `target`, carrying the image's quarantine mark over to the staged bundle.
// `on_stage` (may be empty) hears "image-mounted" and then every stage of the transaction.
// The programs of `app_owner` that use the old bundle are asked to quit. Raises PreflightError.
void InstallMacImage(const std::filesystem::path& image, const std::filesystem::path& target,
                     const MacPolicy& policy, const std::string& version, const std::string& digest,
                     const std::function<void(const std::string&)>& on_stage,
                     uid_t app_owner = ::getuid());

}  // namespace installer

#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/macos/bundle_verification.h"
#include "platform/macos/image_mount.h"
#include "primitives/mac_policy.h"

namespace installer {

// The bundle an install put at the target, as the install's last check found it: the identity
// of its folder (FolderIdentity) and its seal.
struct InstalledMacBundle {
  std::string folder;
  std::string seal;
};

// Installs the product's bundle from the disk image `image` (its SHA-256 `digest`, lower-case
// hexadecimal) at `target`, carrying the image's quarantine mark over to the staged bundle.
// `on_stage` (may be empty) hears "image-mounted" and then every stage of the transaction.
// The programs of `app_owner` that use the old bundle are asked to quit. Raises PreflightError.
InstalledMacBundle InstallMacImage(const std::filesystem::path& image,
                                   const std::filesystem::path& target, const MacPolicy& policy,
                                   const std::string& version, const std::string& digest,
                                   const std::function<void(const std::string&)>& on_stage,
                                   uid_t app_owner = ::getuid());

// A mounted image snapshot and its product bundle, verified and held open. The bundle is
// declared last so that it is closed before the volume is detached.
struct PreparedMacImage {
  ImageMount mount;
  VerifiedMacBundle bundle;
};

// Mounts the snapshot SnapshotImage took, whose bytes had the SHA-256 `written`, once that
// equals `digest`, and verifies the product's bundle on it. Raises PreflightError.
PreparedMacImage PrepareMacImage(ImageMount snapshot, const std::string& written,
                                 const std::string& digest, const MacPolicy& policy,
                                 const std::string& version);

// Installs the bundle of `prepared` at `target` as InstallMacImage does, without taking a
// snapshot again, then detaches the volume. Raises PreflightError.
InstalledMacBundle InstallPreparedMacImage(PreparedMacImage& prepared,
                                           const std::filesystem::path& target,
                                           const MacPolicy& policy, const std::string& version,
                                           const std::function<void(const std::string&)>& on_stage,
                                           uid_t app_owner = ::getuid());

}  // namespace installer

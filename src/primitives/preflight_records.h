#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "manifest/host.h"
#include "manifest/release_manifest.h"

namespace installer {

// Given to the preflight service; the application fills it.
struct PreflightOptions {
  std::string feed_url;  // manifest URL; empty means not configured
  bool test_mode = false;
  std::string installer_version;
  Host host;
  std::filesystem::path cache_directory;
  std::int32_t timeout_ms = 15000;
  std::string product = vendor::kProduct;
  std::string channel;  // empty skips the channel check
};

// The volume that holds a path.
struct VolumeSpace {
  std::string id;  // decimal device number; empty when unknown
  std::uint64_t available_bytes = 0;
  bool keeps_permissions = true;
  std::string mount_point;  // for messages; may be empty
};

// What the path inspection found on disk.
struct PathInspection {
  std::filesystem::path target;           // install target, weakly canonical
  std::filesystem::path cache_directory;  // weakly canonical
  VolumeSpace install_volume;
  VolumeSpace cache_volume;
  VolumeSpace temp_volume;
  std::uint64_t existing_bytes = 0;
  std::optional<std::string> installed_version;
  bool needs_elevation = false;
};

// Bytes the selected package needs.
struct SpaceNeeds {
  std::uint64_t install_bytes = 0;
  std::uint64_t download_bytes = 0;
  bool same_volume = false;
};

// The complete, immutable outcome of a preflight; later steps all work from this snapshot.
struct PreflightResult {
  ReleaseManifest manifest;
  ReleasePackage package;
  std::string manifest_text;  // the exact bytes that were pinned
  PathInspection inspection;
  SpaceNeeds space;
  std::string install_kind;  // "fresh", "reinstall" or "upgrade"
};

}  // namespace installer

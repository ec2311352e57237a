#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "manifest/release_manifest.h"
#include "primitives/preflight_records.h"

namespace installer {

// Byte count for messages: "512 字节" below 1 MiB, else mebibytes with one decimal
// ("1536.0 MiB").
std::string ByteSizeText(std::uint64_t bytes);

// Describes the volume of an existing path. Raises "space-unknown", "volume-readonly" or
// "space-overflow".
VolumeSpace InspectVolume(const std::filesystem::path& path);

// Raises `code` (retryable) with the exact shortfall when the volume holds less than
// `needed` bytes; `label` says what the bytes are for.
void RequireVolumeSpace(const VolumeSpace& volume, std::uint64_t needed, const std::string& label,
                        const std::string& code);

// The bytes the package needs on the install, cache and temporary volumes, counted
// together where they share a volume, and checked against every involved volume.
// `download_bytes` is what is still missing from the cache (all files when absent).
SpaceNeeds CheckSpace(const ReleasePackage& package, const PathInspection& inspection,
                      std::optional<std::uint64_t> download_bytes);

}  // namespace installer

#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace installer::release {

// One macOS package of a release, as the vendor server's release folder lists it.
struct PackageEntry {
  std::string product;
  std::string version;
  std::string channel;  // "stable", "beta" or "alpha": the manifest is "<channel>.json"
  std::string arch;     // "x86_64" or "arm64"
  std::string minimum_os_version;
  std::string minimum_installer_version;
  std::string artifact_name;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::uint64_t installed_bytes = 0;
  std::uint64_t staging_bytes = 0;
};

// Largest manifest the tool reads back.
inline constexpr std::uintmax_t kManifestLimit = 1 << 20;

// The artifact name of a package: "Velmora-<version>-<arch>.dmg".
std::string ArtifactName(const std::string& version, const std::string& arch);

// Writes or updates "<channel>.json" in `folder`: the entry's package replaces the one of the
// same platform and architecture; a manifest of another version or product is replaced
// whole. The artifact must already be in the folder. Returns the manifest text. Throws
// std::runtime_error when the existing manifest is unreadable, too large or malformed (nested
// too deeply or with a key repeated within one object included).
std::string WriteManifestEntry(const std::filesystem::path& folder, const PackageEntry& entry);

// Throws as WriteManifestEntry would on the existing "<channel>.json": called before anything
// is put into the folder, so a refused manifest leaves no unlisted image behind.
void CheckManifest(const std::filesystem::path& folder, const std::string& channel);

}  // namespace installer::release

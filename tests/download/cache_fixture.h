#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/vendor.h"
#include "primitives/preflight_records.h"
#include "primitives/sha256.h"

namespace installer::test {

// Byte `i` of the artifact every cache test downloads; the same in the test and in the
// child process that writes into the cache.
inline char ArtifactByte(std::uint64_t i) { return static_cast<char>((i * 131 + 17) % 251); }

inline std::string ArtifactBytes(std::uint64_t begin, std::uint64_t end) {
  std::string bytes;
  bytes.reserve(end - begin);
  for (std::uint64_t i = begin; i < end; ++i) bytes += ArtifactByte(i);
  return bytes;
}

inline std::string ManifestText(const std::string& version) {
  return R"({"product":"ordane-morvel","schema_version":1,"version":")" + version + R"("})";
}

inline std::string ArtifactName(const std::string& version) {
  return "Velmora-" + version + ".dmg";
}

inline std::string ArtifactUrl(const std::string& version) {
  return "https://downloads.kestrana.com/releases/" + version + "/" + ArtifactName(version);
}

// The preflight of release `version` of a one-image macOS package of `size` bytes, to be
// installed at `target` with downloads cached below `root`.
inline PreflightResult MakePreflight(const std::filesystem::path& root,
                                     const std::filesystem::path& target,
                                     const std::string& version, std::uint64_t size) {
  PreflightResult preflight;
  preflight.manifest.version = version;
  preflight.manifest.minimum_installer_version = "0.4.0";
  preflight.manifest.product = vendor::kProduct;
  preflight.package.platform = "macos";
  preflight.package.arch = "arm64";
  preflight.package.minimum_os_version = "13.3";
  preflight.package.format = "dmg";
  preflight.package.installed_bytes = 4096;
  preflight.package.staging_bytes = 4096;
  preflight.package.files.push_back(ReleaseFile{
      ArtifactName(version), "image", ArtifactUrl(version), Sha256(ArtifactBytes(0, size)), size});
  preflight.manifest.packages.push_back(preflight.package);
  preflight.manifest_text = ManifestText(version);
  preflight.inspection.target = target;
  preflight.inspection.cache_directory = root;
  preflight.install_kind = "fresh";
  return preflight;
}

}  // namespace installer::test

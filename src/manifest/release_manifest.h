#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/vendor.h"

namespace installer {

// One artifact of a package.
struct ReleaseFile {
  std::string name;    // as written in the manifest, case kept
  std::string role;    // "installer" or "data" ("nsis"), "image" ("dmg")
  std::string url;     // immutable per-version HTTPS URL
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t bytes = 0;
};

// The package of one platform and architecture.
struct ReleasePackage {
  std::string platform;  // "windows" or "macos"
  std::string arch;      // "x64", "arm64" or "x86_64"
  std::string minimum_os_version;
  std::string format;  // "nsis" or "dmg"
  std::uint64_t installed_bytes = 0;
  std::uint64_t staging_bytes = 0;
  std::vector<ReleaseFile> files;  // document order
};

// A validated release manifest; never changed once parsed.
struct ReleaseManifest {
  std::string version;
  std::string minimum_installer_version;
  std::vector<ReleasePackage> packages;  // document order
  std::string product = vendor::kProduct;
};

// Turns the downloaded manifest body into a ReleaseManifest, or raises a "manifest-invalid"
// PreflightError; never a partial result and never another exception type. `test_mode`
// accepts only "http://127.0.0.1" artifact URLs; `expected_product` must equal the
// document's "product".
ReleaseManifest ParseManifest(std::string_view body, bool test_mode,
                              const std::string& expected_product);

}  // namespace installer

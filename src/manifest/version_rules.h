#pragma once

#include <string>
#include <string_view>

namespace installer {

// Version strings: a core of numeric parts ("1.4.0"; operating-system versions may also have
// two, "13.3") and an optional pre-release "-alpha.N" or "-beta.N". Every function raises a
// "manifest-invalid" PreflightError for a malformed version and keeps no state.

// Raises "版本号格式错误" or "预发布版本格式错误" unless `version` is well formed. A
// pre-release is never allowed together with two-part versions.
void ValidateVersion(std::string_view version, bool allow_two_parts);

// The text before the first "-", after validating with three parts required.
std::string VersionCore(std::string_view version);

// "stable" without a pre-release, else the pre-release channel ("alpha" or "beta").
std::string VersionChannel(std::string_view version);

// Raises "release-channel" when the channel of `version` differs from `channel`.
void CheckReleaseChannel(std::string_view version, std::string_view channel);

// -1, 0 or 1. Numeric parts of any length compare without integer conversion; a missing
// third part counts as "0"; a release is above its own pre-releases.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace installer

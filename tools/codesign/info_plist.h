#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace installer::codesign {

// The Info.plist of a product bundle declaring `identifier` and the release `version`: a
// stable version is its own short version and build number; a pre-release is declared with
// "QXReleaseVersion", its core as short version and build number 1. XML, written by libplist.
std::string ProductInfoPlist(const std::string& identifier, const std::string& version,
                             const std::string& executable, const std::string& display_name);

// "CFBundleExecutable" of the bundle's Info.plist (XML or binary), when it is a string; nothing
// when the file is a link, not a dictionary, or beyond the property-list reader's bounds.
std::optional<std::string> BundleExecutable(const std::filesystem::path& bundle);

}  // namespace installer::codesign

#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace installer::test {

// A value of an Info.plist entry. Numbers and booleans let a test plant the wrong type where
// a reader expects a string.
using PlistValue = std::variant<std::string, std::int64_t, bool>;
using PlistEntries = std::map<std::string, PlistValue>;

enum class PlistFormat { kXml, kBinary };

// The bytes of a property list whose top level is a dictionary of `entries`.
std::string InfoPlistBytes(const PlistEntries& entries, PlistFormat format);

// The Info.plist keys of an application bundle declaring `identifier` and the release
// `version`: a stable version is its own short version and build number; a pre-release is
// declared with "QXReleaseVersion", its core as short version and build number 1.
PlistEntries ProductInfoPlist(const std::string& identifier, const std::string& version,
                              const std::string& executable = "Velmora");

struct BundleLayout {
  PlistEntries info;
  PlistFormat format = PlistFormat::kXml;
  // Further members: path relative to the bundle, content.
  std::vector<std::pair<std::string, std::string>> files;
};

// Lays out an application bundle at `bundle` (created with its missing parents): the
// Info.plist, the executable named by "CFBundleExecutable" (when that is a string) under
// Contents/MacOS, and the further files. Folders get mode 0755, files 0644, the executable
// 0755. Returns the total size of the regular files written.
std::uint64_t MakeAppBundle(const std::filesystem::path& bundle, const BundleLayout& layout);

}  // namespace installer::test

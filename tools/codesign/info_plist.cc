/*
 * Builds and reads a bundle's Info.plist: ProductInfoPlist fills a libplist dictionary and
 * serialises it to XML, and BundleExecutable reads an existing bundle's Info.plist through the
 * shared property-list reader and returns only its executable name.
 */
#include "codesign/info_plist.h"

#include <plist/plist.h>

#include <cstdint>
#include <memory>

#include "platform/macos/property_list.h"

namespace installer::codesign {
namespace {

using PlistHandle = std::unique_ptr<void, decltype(&plist_free)>;

}  // namespace

std::string ProductInfoPlist(const std::string& identifier, const std::string& version,
                             const std::string& executable, const std::string& display_name) {
  // Freeing the dictionary also frees the string values stored into it, on every return path.
  const PlistHandle dictionary(plist_new_dict(), &plist_free);
  auto set = [&](const char* key, const std::string& value) {
    plist_dict_set_item(dictionary.get(), key, plist_new_string(value.c_str()));
  };
  set("CFBundleIdentifier", identifier);
  set("CFBundleExecutable", executable);
  set("CFBundleName", display_name);
  set("CFBundlePackageType", "APPL");
  // The version splits at its first dash: "2.1.0-beta.3" gives short version "2.1.0", build "1"
  // and the full text under QXReleaseVersion, while "2.1.0" is used as both short version and
  // build.
  const std::size_t dash = version.find('-');
  if (dash == std::string::npos) {
    set("CFBundleShortVersionString", version);
    set("CFBundleVersion", version);
  } else {
    set("QXReleaseVersion", version);
    set("CFBundleShortVersionString", version.substr(0, dash));
    set("CFBundleVersion", "1");
  }
  char* data = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(dictionary.get(), &data, &length);
  // The text is copied out before plist_to_xml_free releases the buffer libplist allocated.
  std::string bytes(data, length);
  plist_to_xml_free(data);
  return bytes;
}

std::optional<std::string> BundleExecutable(const std::filesystem::path& bundle) {
  // The bundle may come from anywhere: the same bounded reader the installer uses.
  const std::optional<PlistDictionary> info = ReadPropertyListFile(bundle / "Contents/Info.plist");
  if (!info) return std::nullopt;
  const auto found = info->find("CFBundleExecutable");
  return found == info->end() ? std::nullopt : found->second;
}

}  // namespace installer::codesign

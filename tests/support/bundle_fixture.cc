/*
 * Builds application bundles on disk for tests. An entry map becomes Info.plist bytes through
 * libplist, in XML or binary form. MakeAppBundle writes that plist, a stub shell executable and
 * any further files, then resets the folder modes. ProductInfoPlist supplies the entry map a
 * versioned product declares.
 */
#include "support/bundle_fixture.h"

#include <plist/plist.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace installer::test {
namespace {

namespace fs = std::filesystem;

plist_t NewValue(const PlistValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return plist_new_string(text->c_str());
  if (const auto* number = std::get_if<std::int64_t>(&value)) {
    // The cast keeps the bits, so a negative number such as -1 is stored as the unsigned integer
    // 18446744073709551615.
    return plist_new_uint(static_cast<std::uint64_t>(*number));
  }
  // Neither the string nor the number alternative matched, so the variant holds a bool.
  return plist_new_bool(std::get<bool>(value) ? 1 : 0);
}

void WriteMember(const fs::path& path, const std::string& bytes, mode_t mode) {
  // Creating the parents lets a member at any depth be written in any order; the first call also
  // creates the bundle folder itself.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Write errors surface at the flush. The chmod that follows sets the exact mode, which file
  // creation would otherwise have reduced by the umask.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.native());
  out.close();
  if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + path.native());
}

// Folders at mode 0755 whatever the umask, from `bundle` down.
void OpenFolders(const fs::path& bundle) {
  ::chmod(bundle.c_str(), 0755);
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(bundle)) {
    // A symlink to a folder also counts as a directory, so links are skipped and chmod never
    // reaches a folder outside the bundle.
    if (entry.is_directory() && !entry.is_symlink()) ::chmod(entry.path().c_str(), 0755);
  }
}

}  // namespace

std::string InfoPlistBytes(const PlistEntries& entries, PlistFormat format) {
  // The dictionary owns the values that plist_dict_set_item adds, so freeing it here releases
  // every node.
  const std::unique_ptr<void, decltype(&plist_free)> dictionary(plist_new_dict(), &plist_free);
  for (const auto& [key, value] : entries) {
    plist_dict_set_item(dictionary.get(), key.c_str(), NewValue(value));
  }
  char* data = nullptr;
  std::uint32_t length = 0;
  std::string bytes;
  if (format == PlistFormat::kXml) {
    plist_to_xml(dictionary.get(), &data, &length);
    bytes.assign(data, length);
    plist_to_xml_free(data);
  } else {
    plist_to_bin(dictionary.get(), &data, &length);
    bytes.assign(data, length);
    plist_to_bin_free(data);
  }
  return bytes;
}

PlistEntries ProductInfoPlist(const std::string& identifier, const std::string& version,
                              const std::string& executable) {
  PlistEntries entries{{"CFBundleIdentifier", identifier},
                       {"CFBundleExecutable", executable},
                       {"CFBundlePackageType", std::string("APPL")}};
  // "2.1.0-beta.3" gives QXReleaseVersion "2.1.0-beta.3", short version "2.1.0" and build "1",
  // while "2.1.0" is used as both short version and build.
  const std::size_t dash = version.find('-');
  if (dash == std::string::npos) {
    entries["CFBundleShortVersionString"] = version;
    entries["CFBundleVersion"] = version;
  } else {
    entries["QXReleaseVersion"] = version;
    entries["CFBundleShortVersionString"] = version.substr(0, dash);
    entries["CFBundleVersion"] = std::string("1");
  }
  return entries;
}

std::uint64_t MakeAppBundle(const fs::path& bundle, const BundleLayout& layout) {
  std::uint64_t total = 0;
  const std::string info = InfoPlistBytes(layout.info, layout.format);
  WriteMember(bundle / "Contents/Info.plist", info, 0644);
  total += info.size();
  const auto executable = layout.info.find("CFBundleExecutable");
  // A number or bool planted under CFBundleExecutable leaves the bundle without an executable.
  if (executable != layout.info.end() && std::holds_alternative<std::string>(executable->second)) {
    // These 17 bytes are counted into the returned total.
    const std::string program = "#!/bin/sh\nexit 0\n";
    WriteMember(bundle / "Contents/MacOS" / std::get<std::string>(executable->second), program,
                0755);
    total += program.size();
  }
  for (const auto& [name, content] : layout.files) {
    WriteMember(bundle / name, content, 0644);
    total += content.size();
  }
  // This runs last because create_directories made the folders with umask-reduced modes.
  OpenFolders(bundle);
  // The total is the sum of the content lengths, not the space used on disk.
  return total;
}

}  // namespace installer::test

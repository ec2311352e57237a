#include "codesign/info_plist.h"

#include <plist/plist.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>

namespace installer::codesign {
namespace {

using PlistHandle = std::unique_ptr<void, decltype(&plist_free)>;

constexpr std::uintmax_t kInfoPlistLimit = 1048576;

}  // namespace

std::string ProductInfoPlist(const std::string& identifier, const std::string& version,
                             const std::string& executable, const std::string& display_name) {
  const PlistHandle dictionary(plist_new_dict(), &plist_free);
  auto set = [&](const char* key, const std::string& value) {
    plist_dict_set_item(dictionary.get(), key, plist_new_string(value.c_str()));
  };
  set("CFBundleIdentifier", identifier);
  set("CFBundleExecutable", executable);
  set("CFBundleName", display_name);
  set("CFBundlePackageType", "APPL");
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
  std::string bytes(data, length);
  plist_to_xml_free(data);
  return bytes;
}

std::optional<std::string> BundleExecutable(const std::filesystem::path& bundle) {
  const std::filesystem::path path = bundle / "Contents/Info.plist";
  std::error_code error;
  if (std::filesystem::file_size(path, error) > kInfoPlistLimit || error) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  const PlistHandle owner(root, &plist_free);
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  const plist_t node = plist_dict_get_item(root, "CFBundleExecutable");
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  std::uint64_t size = 0;
  const char* text = plist_get_string_ptr(node, &size);
  if (text == nullptr) return std::nullopt;
  return std::string(text, size);
}

}  // namespace installer::codesign

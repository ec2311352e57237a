/*
 * Parses and validates a release manifest in two passes. First, a SAX builder turns the
 * size-bounded body into a JSON tree, refusing duplicate keys and deep nesting. Then ReadManifest
 * walks the tree top-down through ReadPackage and ReadFile. Each reader first demands exactly its
 * expected key set, then checks types, ranges and cross-field rules, throwing ManifestInvalid at
 * the first failure. Duplicate-tracking sets are passed by reference: one of platform/arch targets
 * per manifest and one of lower-cased file names per package. Any nlohmann exception from either
 * pass becomes ManifestInvalid with the JSON error text.
 */
#include "manifest/release_manifest.h"

#include <array>
#include <cstddef>
#include <set>
#include <span>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/preflight_error.h"
#include "manifest/artifact_rules.h"
#include "manifest/host_support.h"
#include "manifest/uri.h"
#include "manifest/url_rules.h"
#include "manifest/version_rules.h"

namespace installer {
namespace {

using Json = nlohmann::json;

// Larger bodies are refused before any parsing starts.
constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
constexpr int kMaxDepth = 16;
constexpr std::uint64_t kMaxByteCount = 9007199254740991;  // 2^53 - 1

constexpr const char* kJsonError = "JSON 语法、UTF-8 或字段类型错误";

// Expected keys, in the order a missing one is reported.
constexpr std::array<const char*, 5> kTopLevelKeys{"schema_version", "product", "version",
                                                   "minimum_installer_version", "packages"};
constexpr std::array<const char*, 7> kPackageKeys{
    "platform",      "arch", "minimum_os_version", "format", "installed_bytes",
    "staging_bytes", "files"};
constexpr std::array<const char*, 5> kFileKeys{"name", "role", "url", "bytes", "sha256"};

// Only these platform/arch pairs may appear, each at most once per manifest.
constexpr std::array<std::string_view, 3> kSupportedTargets{"windows/x64", "macos/arm64",
                                                            "macos/x86_64"};

// Builds the document from the parser's events and sees each event with its depth, the
// number of containers around it (a container's own start and end count at its position,
// its keys and values one deeper). Refuses nesting deeper than kMaxDepth and a key repeated
// within one object (the library would silently keep the last one); keeps every value.
// The library's callback parser has the same events but rescans the enclosing container at
// every object end, which makes a megabyte of small objects take minutes.
class DocumentBuilder final : public nlohmann::json_sax<Json> {
 public:
  Json TakeDocument() { return std::move(root_); }

  bool null() override { return Added(nullptr); }
  bool boolean(bool value) override { return Added(value); }
  bool number_integer(number_integer_t value) override { return Added(value); }
  bool number_unsigned(number_unsigned_t value) override { return Added(value); }
  bool number_float(number_float_t value, const string_t&) override { return Added(value); }
  bool string(string_t& value) override { return Added(std::move(value)); }
  bool binary(binary_t&) override { throw ManifestInvalid(kJsonError); }

  bool start_object(std::size_t) override {
    // Add places the new container in its parent and returns its address, which becomes the
    // innermost open container.
    open_.push_back(Add(Json::object()));
    return true;
  }
  bool key(string_t& name) override {
    CheckDepth(open_.size());
    Json::object_t& object = open_.back()->get_ref<Json::object_t&>();
    // try_emplace inserts a null slot only for a new key, so a second occurrence is caught here
    // instead of overwriting the first. The following value event fills the slot through
    // next_value_.
    const auto [slot, inserted] = object.try_emplace(std::move(name));
    if (!inserted) throw ManifestInvalid("重复字段");
    next_value_ = &slot->second;
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override {
    open_.push_back(Add(Json::array()));
    return true;
  }
  bool end_array() override { return Close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    throw ManifestInvalid(kJsonError);
  }

 private:
  static void CheckDepth(std::size_t depth) {
    // Depth is the number of open containers. A container's start is checked against the count
    // already open, so a 17th nested container may open, but any key or value inside it is
    // refused.
    if (depth > static_cast<std::size_t>(kMaxDepth)) throw ManifestInvalid("嵌套层级过深");
  }

  // Places a value (or a new container) where the document expects the next one.
  template <typename Value>
  Json* Add(Value&& value) {
    CheckDepth(open_.size());
    // With nothing open, the value is the whole document, possibly a scalar, which RequireKeys
    // later refuses.
    if (open_.empty()) {
      root_ = Json(std::forward<Value>(value));
      return &root_;
    }
    if (open_.back()->is_array()) {
      // The pointer to a child container kept in open_ stays valid because its parent array gets
      // no new element until that child closes.
      return &open_.back()->get_ref<Json::array_t&>().emplace_back(std::forward<Value>(value));
    }
    *next_value_ = Json(std::forward<Value>(value));
    return next_value_;
  }

  template <typename Value>
  bool Added(Value&& value) {
    Add(std::forward<Value>(value));
    return true;
  }

  bool Close() {
    open_.pop_back();
    return true;
  }

  Json root_;
  // Containers still open, innermost last; each address points into root_.
  std::vector<Json*> open_;
  // Slot of the most recent key; std::map keeps it in place while sibling keys are added.
  Json* next_value_ = nullptr;
};

// Exactly the expected keys: a wrong count is reported before a missing key.
void RequireKeys(const Json& value, std::span<const char* const> keys) {
  // A wrong count is reported first. Four keys where five are expected give the field-count
  // message, while five keys with one unknown name in place of an expected one name the missing
  // key.
  if (!value.is_object() || value.size() != keys.size()) {
    throw ManifestInvalid("字段缺失或存在未知字段");
  }
  for (const char* key : keys) {
    if (!value.contains(key)) throw ManifestInvalid(std::string("缺少字段 ") + key);
  }
}

const std::string& RequireString(const Json& object, const char* key) {
  const Json& value = object.at(key);
  if (!value.is_string()) throw ManifestInvalid(std::string(key) + " 必须为字符串");
  return value.get_ref<const std::string&>();
}

// A wrong type of an artifact's text field counts as a JSON type error.
const std::string& RequireFileString(const Json& object, const char* key) {
  const Json& value = object.at(key);
  if (!value.is_string()) throw ManifestInvalid(kJsonError);
  return value.get_ref<const std::string&>();
}

bool NonNegativeInteger(const Json& value) {
  // Integers parsed as signed must be non-negative, and floats such as 1.0 are refused.
  return value.is_number_unsigned() ||
         (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

std::uint64_t RequireByteCount(const Json& object, const char* key) {
  const Json& value = object.at(key);
  if (!NonNegativeInteger(value)) throw ManifestInvalid(std::string(key) + " 必须为正整数字节数");
  const std::uint64_t count = value.get<std::uint64_t>();
  // Zero and counts above 2^53 - 1 are both refused.
  if (count == 0 || count > kMaxByteCount) throw ManifestInvalid(std::string(key) + " 越界");
  return count;
}

// Only ASCII letters change; this gives the case-insensitive key for duplicate file names.
std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The URL path must name this version and this file, as written, with nothing that a
// server could resolve to another object.
bool ImmutablePath(std::string_view url, std::string_view version, std::string_view name) {
  const std::optional<UriComponents> uri = ParseUri(url);
  // A URL that ParseUri cannot split, or one with a query string, is refused.
  if (!uri || uri->query) return false;
  const std::string_view path = uri->path;
  // Any percent escape is refused, so an encoded dot or slash cannot add a path step.
  if (path.find('%') != std::string_view::npos) return false;
  if (path.find("/../") != std::string_view::npos || path.find("/./") != std::string_view::npos) {
    return false;
  }
  const std::string version_segment = "/" + std::string(version) + "/";
  // The version must appear as a whole segment somewhere in the path, and the path must end with
  // the file name as written. Example: version 2.1.0 and name setup.exe accept
  // "/r/2.1.0/setup.exe" but not "/r/latest/setup.exe".
  if (path.find(version_segment) == std::string_view::npos) return false;
  return path.ends_with("/" + std::string(name));
}

ReleaseFile ReadFile(const Json& object, const ReleasePackage& package, const std::string& version,
                     bool test_mode, std::set<std::string>& lower_names) {
  RequireKeys(object, kFileKeys);
  ReleaseFile file;
  file.name = RequireFileString(object, "name");
  file.role = RequireFileString(object, "role");
  file.url = RequireFileString(object, "url");
  file.sha256 = RequireFileString(object, "sha256");
  file.bytes = RequireByteCount(object, "bytes");
  // lower_names is kept per package, so "Data.7z" and "data.7Z" in one package collide.
  if (!ValidArtifactName(file.name, package.format, file.role) ||
      !lower_names.insert(AsciiLower(file.name)).second) {
    throw ManifestInvalid("制品文件名、角色或扩展名无效，或名称重复");
  }
  if (!ValidSha256(file.sha256)) throw ManifestInvalid("SHA-256 无效");
  // ValidateUrl runs before the path test, so its own error is reported for a URL that fails both.
  ValidateUrl(file.url, test_mode);
  if (!ImmutablePath(file.url, version, file.name)) {
    throw ManifestInvalid("制品 URL 不是对应版本及文件的不可变路径");
  }
  return file;
}

ReleasePackage ReadPackage(const Json& object, const std::string& version, bool test_mode,
                           std::set<std::string>& targets) {
  RequireKeys(object, kPackageKeys);
  ReleasePackage package;
  package.platform = RequireString(object, "platform");
  package.arch = RequireString(object, "arch");
  package.minimum_os_version = RequireString(object, "minimum_os_version");
  package.format = RequireString(object, "format");

  const std::string target = package.platform + "/" + package.arch;
  bool supported = false;
  // The pair is built as "platform/arch", e.g. "macos/arm64", and the shared targets set refuses a
  // second package for the same pair.
  for (std::string_view known : kSupportedTargets) supported = supported || target == known;
  if (!supported) throw ManifestInvalid("不支持的平台组合");
  if (!targets.insert(target).second) throw ManifestInvalid("重复平台组合");

  ValidateVersion(package.minimum_os_version, true);
  // A package may raise its platform's baseline from MinimumOsVersion but never lower it.
  if (CompareVersions(package.minimum_os_version, MinimumOsVersion(package.platform)) < 0) {
    throw ManifestInvalid("系统基线或包格式错误");
  }
  // Windows packages must be nsis and macOS packages dmg.
  const char* format = package.platform == "windows" ? "nsis" : "dmg";
  if (package.format != format) throw ManifestInvalid("系统基线或包格式错误");

  package.installed_bytes = RequireByteCount(object, "installed_bytes");
  package.staging_bytes = RequireByteCount(object, "staging_bytes");

  const Json& files = object.at("files");
  if (!files.is_array() || files.empty()) throw ManifestInvalid("制品列表为空");
  package.files.reserve(files.size());
  std::set<std::string> lower_names;
  std::size_t installers = 0;
  for (const Json& entry : files) {
    package.files.push_back(ReadFile(entry, package, version, test_mode, lower_names));
    if (package.files.back().role == "installer") ++installers;
  }
  // nsis needs exactly one file with role installer, whatever data files sit beside it; dmg needs
  // exactly one file in all.
  const bool one_main = package.format == "nsis" ? installers == 1 : package.files.size() == 1;
  if (!one_main) throw ManifestInvalid("安装主体必须唯一");
  return package;
}

ReleaseManifest ReadManifest(const Json& document, bool test_mode,
                             const std::string& expected_product) {
  RequireKeys(document, kTopLevelKeys);
  const Json& schema = document.at("schema_version");
  // Only the integer 1 is accepted; 1.0 and "1" both fail NonNegativeInteger.
  if (!NonNegativeInteger(schema) || schema.get<std::uint64_t>() != 1) {
    throw ManifestInvalid("协议或产品不匹配");
  }
  if (RequireString(document, "product") != expected_product) {
    throw ManifestInvalid("协议或产品不匹配");
  }

  ReleaseManifest manifest;
  manifest.product = expected_product;
  manifest.version = RequireString(document, "version");
  manifest.minimum_installer_version = RequireString(document, "minimum_installer_version");
  ValidateVersion(manifest.version, false);
  if (VersionChannel(manifest.minimum_installer_version) != "stable") {
    throw ManifestInvalid("最低安装器版本必须为三段数字");
  }

  const Json& packages = document.at("packages");
  if (!packages.is_array() || packages.empty()) throw ManifestInvalid("包列表为空");
  manifest.packages.reserve(packages.size());
  std::set<std::string> targets;
  // targets is shared by every package, so a duplicate platform/arch pair anywhere in the list is
  // refused.
  for (const Json& entry : packages) {
    manifest.packages.push_back(ReadPackage(entry, manifest.version, test_mode, targets));
  }
  return manifest;
}

}  // namespace

ReleaseManifest ParseManifest(std::string_view body, bool test_mode,
                              const std::string& expected_product) {
  if (body.empty() || body.size() > kMaxManifestBytes) {
    throw ManifestInvalid("空清单或清单超过 1 MiB");
  }
  DocumentBuilder builder;
  try {
    // strict rejects trailing content after the document, and ignore_comments set to false makes
    // comments a syntax error.
    if (!Json::sax_parse(body.begin(), body.end(), &builder, nlohmann::json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false)) {
      throw ManifestInvalid(kJsonError);
    }
  } catch (const Json::exception&) {
    throw ManifestInvalid(kJsonError);
  }
  const Json document = builder.TakeDocument();
  try {
    // Library exceptions from field access in the second pass, such as a failed get, also become
    // the JSON error.
    return ReadManifest(document, test_mode, expected_product);
  } catch (const Json::exception&) {
    throw ManifestInvalid(kJsonError);
  }
}

}  // namespace installer

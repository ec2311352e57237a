/*
 * Drives ParseManifest mostly through test::ManifestOutcome, which yields "ok" or the refusal
 * detail, so each case compares one string. Bodies derive from the sample manifest: With applies a
 * lambda, WithValue and WithoutKey edit by JSON pointer, Spliced edits the dumped text for input
 * the library would not write, and Nested builds deep arrays. Many cases plant two faults at once
 * to pin which check runs first: size, syntax and depth, duplicate keys, key sets, top-level
 * fields, packages in document order, their files, and last the one-main-file count.
 */
#include "manifest/release_manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/preflight_error.h"
#include "fuzz/manifest_outcome.h"
#include "manifest/manifest_samples.h"

namespace installer {
namespace {

using Json = nlohmann::json;
using test::SampleFile;
using test::SampleManifest;

// The product the parser expects when test mode is off.
constexpr const char* kProduct = "ordane-morvel";

std::string Outcome(const std::string& body, bool test_mode = false) {
  return test::ManifestOutcome(body, test_mode, kProduct);
}

// The sample manifest with `change` applied, as text.
std::string With(const std::function<void(Json&)>& change) {
  Json manifest = SampleManifest();
  change(manifest);
  return manifest.dump();
}

// The sample manifest with `value` at the JSON pointer `where`.
std::string WithValue(const std::string& where, Json value) {
  // operator[] with a json_pointer creates missing keys, so "/extra" or "/packages/1/extra" adds a
  // new field instead of failing.
  return With([&](Json& m) { m[Json::json_pointer(where)] = std::move(value); });
}

std::string WithoutKey(const std::string& where) {
  return With([&](Json& m) {
    const Json::json_pointer pointer(where);
    // Removes the pointer's last token from its parent object. Here it is used only on object
    // keys.
    m[pointer.parent_pointer()].erase(pointer.back());
  });
}

// Replaces the first occurrence of `from` in the sample's text (for raw JSON the library
// would never write, such as repeated keys or float literals).
std::string Spliced(const std::string& from, const std::string& to) {
  // dump() without indent writes compact text with no spaces after colons, so patterns like
  // "\"schema_version\":1" match literally. If nothing matches, the miss is flagged and the
  // unchanged sample is returned.
  std::string text = SampleManifest().dump();
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

std::string Nested(int arrays, const std::string& inner) {
  // For example, Nested(3, "1") gives "[[[1]]]", which is three nested containers.
  return std::string(arrays, '[') + inner + std::string(arrays, ']');
}

// Refusal details are compared verbatim, so any wording change in the parser breaks these cases.
const std::string kJson = "JSON 语法、UTF-8 或字段类型错误";
const std::string kKeys = "字段缺失或存在未知字段";
const std::string kMismatch = "协议或产品不匹配";
const std::string kBadVersion = "版本号格式错误";
const std::string kBadPre = "预发布版本格式错误";
const std::string kBaseline = "系统基线或包格式错误";
const std::string kBadName = "制品文件名、角色或扩展名无效，或名称重复";
const std::string kBadDigest = "SHA-256 无效";
const std::string kMutable = "制品 URL 不是对应版本及文件的不可变路径";
const std::string kOneMain = "安装主体必须唯一";

struct RefusalCase {
  const char* name;
  std::string body;
  // An empty detail means the body must be accepted.
  std::string detail;
};

TEST(ParseManifest, RefusesEachFaultWithItsDetail) {
  const std::string mac_file = "/packages/0/files/0";
  const std::string win = "/packages/2";
  // 1048577 bytes is one byte over 1 MiB. It gets the same detail as an empty body, without being
  // parsed. Depth allows 16 nested containers, and a 17th is refused. Repeated keys are refused
  // inside any one object, but the same key in sibling or nested objects is not a repeat.
  const RefusalCase cases[] = {
      // Size, then the JSON text itself.
      {"empty", "", "空清单或清单超过 1 MiB"},
      {"over_limit_before_parsing", std::string(1048577, ' '), "空清单或清单超过 1 MiB"},
      {"truncated", SampleManifest().dump().substr(0, 100), kJson},
      {"trailing_text", SampleManifest().dump() + "x", kJson},
      {"comment", "/* manifest */" + SampleManifest().dump(), kJson},
      {"invalid_utf8", Spliced("\"ordane-morvel\"", "\"ordane-morvel\xFF\""), kJson},
      {"nan", R"({"schema_version":NaN})", kJson},
      {"nested_17", Nested(17, "1"), "嵌套层级过深"},
      {"nested_16_passes_parser", Nested(16, "1"), kKeys},
      // A file's values sit at depth 5: eleven arrays keep a value at 16, twelve reach 17.
      {"deep_in_file", WithValue(mac_file + "/sha256", Json::parse(Nested(12, "1"))),
       "嵌套层级过深"},
      {"deep_in_file_16", WithValue(mac_file + "/sha256", Json::parse(Nested(11, "1"))), kJson},
      {"duplicate_top_key", Spliced("{", R"({"version":"1.4.0",)"), "重复字段"},
      {"duplicate_file_key", Spliced(R"("role":"image")", R"("role":"image","role":"image")"),
       "重复字段"},
      {"duplicate_after_nested", R"({"a":{"b":1},"a":2})", "重复字段"},
      {"same_key_in_siblings", R"([{"a":1},{"a":1}])", kKeys},
      {"same_key_in_parent_and_child", R"({"a":{"a":1}})", kKeys},
      // Top level key set.
      {"top_array", "[]", kKeys},
      {"top_string", R"("manifest")", kKeys},
      {"sixth_key", WithValue("/extra", 1), kKeys},
      {"four_keys", WithoutKey("/version"), kKeys},
      {"misspelled_product", With([](Json& m) {
         // Keeps the key count at five, so the detail names the missing field instead of the
         // generic key-set detail used for four or six keys.
         m["produkt"] = m["product"];
         m.erase("product");
       }),
       "缺少字段 product"},
      {"missing_reported_in_table_order", With([](Json& m) {
         // Two unknown keys replace schema_version and packages, so the count is still five. Only
         // the first missing key in the parser's order is named.
         m["a"] = m["packages"];
         m.erase("packages");
         m["b"] = 1;
         m.erase("schema_version");
       }),
       "缺少字段 schema_version"},
      // Schema, product, versions.
      {"schema_float", Spliced(R"("schema_version":1)", R"("schema_version":1.0)"), kMismatch},
      {"schema_string", WithValue("/schema_version", "1"), kMismatch},
      {"schema_two", WithValue("/schema_version", 2), kMismatch},
      {"schema_negative", WithValue("/schema_version", -1), kMismatch},
      {"schema_null", WithValue("/schema_version", nullptr), kMismatch},
      {"product_number", WithValue("/product", 5), "product 必须为字符串"},
      {"product_other", WithValue("/product", "ordane-morvel-installer-test"), kMismatch},
      {"product_case", WithValue("/product", "Ordane-morvel"), kMismatch},
      {"schema_before_product_type", With([](Json& m) {
         // The schema mismatch wins although product is a number, so schema_version is checked
         // before product's type.
         m["schema_version"] = 2;
         m["product"] = 5;
       }),
       kMismatch},
      {"product_before_version_type", With([](Json& m) {
         // The product mismatch is reported before version's wrong type.
         m["product"] = "x";
         m["version"] = 5;
       }),
       kMismatch},
      {"version_number", WithValue("/version", 140), "version 必须为字符串"},
      {"minimum_installer_null", WithValue("/minimum_installer_version", nullptr),
       "minimum_installer_version 必须为字符串"},
      {"types_before_grammar", With([](Json& m) {
         // "1.4" alone would be kBadVersion. Both version fields are type-checked before either
         // one's grammar.
         m["version"] = "1.4";
         m["minimum_installer_version"] = 4;
       }),
       "minimum_installer_version 必须为字符串"},
      {"version_two_parts", WithValue("/version", "1.4"), kBadVersion},
      {"version_rc", WithValue("/version", "1.4.0-rc.1"), kBadPre},
      {"minimum_installer_beta", WithValue("/minimum_installer_version", "0.4.0-beta.1"),
       "最低安装器版本必须为三段数字"},
      {"minimum_installer_two_parts", WithValue("/minimum_installer_version", "0.4"), kBadVersion},
      {"minimum_installer_rc", WithValue("/minimum_installer_version", "0.4.0-rc.1"), kBadPre},
      {"version_before_minimum_installer", With([](Json& m) {
         // The version grammar runs before the three-part rule for the installer minimum.
         m["version"] = "1.4";
         m["minimum_installer_version"] = "0.4.0-beta.1";
       }),
       kBadVersion},
      // Package list and package fields.
      {"packages_object", WithValue("/packages", Json::object()), "包列表为空"},
      {"packages_empty", WithValue("/packages", Json::array()), "包列表为空"},
      {"packages_string", WithValue("/packages", "x"), "包列表为空"},
      {"installer_version_before_packages", With([](Json& m) {
         // The installer-version rule runs before the package list is looked at.
         m["minimum_installer_version"] = "0.4.0-beta.1";
         m["packages"] = Json::array();
       }),
       "最低安装器版本必须为三段数字"},
      {"package_not_object", WithValue("/packages/1", 5), kKeys},
      {"package_extra_key", WithValue("/packages/1/extra", 1), kKeys},
      {"package_without_files", With([](Json& m) {
         // Same count trick as for product: the package keeps seven keys, and the detail names
         // "files".
         m["packages"][1]["filez"] = m["packages"][1]["files"];
         m["packages"][1].erase("files");
       }),
       "缺少字段 files"},
      {"platform_number", WithValue("/packages/0/platform", 1), "platform 必须为字符串"},
      {"minimum_os_number", WithValue("/packages/0/minimum_os_version", 13),
       "minimum_os_version 必须为字符串"},
      {"arch_before_format_type", With([](Json& m) {
         // Two type faults in one package: arch's is reported, not format's.
         m["packages"][0]["arch"] = nullptr;
         m["packages"][0]["format"] = Json::array();
       }),
       "arch 必须为字符串"},
      {"linux", WithValue("/packages/0/platform", "linux"), "不支持的平台组合"},
      {"macos_x64", WithValue("/packages/0/arch", "x64"), "不支持的平台组合"},
      {"windows_arm64", WithValue(win + "/arch", "arm64"), "不支持的平台组合"},
      {"platform_case", WithValue("/packages/0/platform", "MacOS"), "不支持的平台组合"},
      {"duplicate_target", WithValue("/packages/0/arch", "arm64"), "重复平台组合"},
      {"target_before_os_version", With([](Json& m) {
         // A duplicate platform/arch pair is reported before the one-part OS version.
         m["packages"][1]["arch"] = "x86_64";
         m["packages"][1]["minimum_os_version"] = "14";
       }),
       "重复平台组合"},
      {"earlier_package_first", With([](Json& m) {
         // Package 0 is checked in full before package 1, so its bad version wins over package 1's
         // unsupported platform.
         m["packages"][0]["minimum_os_version"] = "14";
         m["packages"][1]["platform"] = "linux";
       }),
       kBadVersion},
      {"os_one_part", WithValue("/packages/0/minimum_os_version", "14"), kBadVersion},
      {"os_pre_release", WithValue("/packages/0/minimum_os_version", "13.3-beta.1"), kBadPre},
      {"os_below_mac_baseline", WithValue("/packages/0/minimum_os_version", "13.2"), kBaseline},
      {"os_below_mac_baseline_3", WithValue("/packages/0/minimum_os_version", "13.2.9"), kBaseline},
      {"os_below_windows_baseline", WithValue(win + "/minimum_os_version", "10.0.17762"),
       kBaseline},
      {"windows_two_part_below", WithValue(win + "/minimum_os_version", "10.0"), kBaseline},
      {"windows_mac_baseline", WithValue(win + "/minimum_os_version", "13.3"), ""},
      {"mac_nsis", WithValue("/packages/0/format", "nsis"), kBaseline},
      {"windows_dmg", WithValue(win + "/format", "dmg"), kBaseline},
      {"format_case", WithValue("/packages/0/format", "DMG"), kBaseline},
      {"installed_zero", WithValue("/packages/0/installed_bytes", 0), "installed_bytes 越界"},
      {"installed_negative", WithValue("/packages/0/installed_bytes", -5),
       "installed_bytes 必须为正整数字节数"},
      {"installed_fraction", WithValue("/packages/0/installed_bytes", 1.5),
       "installed_bytes 必须为正整数字节数"},
      {"installed_float_literal",
       Spliced(R"("installed_bytes":209715200)", R"("installed_bytes":2e8)"),
       "installed_bytes 必须为正整数字节数"},
      {"installed_string", WithValue("/packages/0/installed_bytes", "5"),
       "installed_bytes 必须为正整数字节数"},
      {"installed_2_pow_53", WithValue("/packages/0/installed_bytes", 9007199254740992ULL),
       "installed_bytes 越界"},
      {"installed_uint64_max", WithValue("/packages/0/installed_bytes", 18446744073709551615ULL),
       "installed_bytes 越界"},
      {"staging_zero", WithValue("/packages/0/staging_bytes", 0), "staging_bytes 越界"},
      {"installed_before_staging", With([](Json& m) {
         // installed_bytes is checked before staging_bytes.
         m["packages"][0]["installed_bytes"] = 0;
         m["packages"][0]["staging_bytes"] = -1;
       }),
       "installed_bytes 越界"},
      {"format_before_sizes", With([](Json& m) {
         // The format/baseline check comes before the sizes.
         m["packages"][0]["format"] = "nsis";
         m["packages"][0]["installed_bytes"] = 0;
       }),
       kBaseline},
      {"files_empty", WithValue("/packages/0/files", Json::array()), "制品列表为空"},
      {"files_object", WithValue("/packages/0/files", Json::object()), "制品列表为空"},
      {"sizes_before_files", With([](Json& m) {
         // The sizes are checked before the files list.
         m["packages"][0]["staging_bytes"] = 0;
         m["packages"][0]["files"] = nullptr;
       }),
       "staging_bytes 越界"},
      // Files.
      {"file_not_object", WithValue(mac_file, "Velmora.dmg"), kKeys},
      {"file_extra_key", WithValue(mac_file + "/size", 1), kKeys},
      {"file_without_digest", With([&](Json& m) {
         // A file with the right key count but a renamed digest gets the named-missing-field
         // detail.
         Json& file = m[Json::json_pointer(mac_file)];
         file["sha"] = file["sha256"];
         file.erase("sha256");
       }),
       "缺少字段 sha256"},
      {"name_number", WithValue(mac_file + "/name", 5), kJson},
      {"role_null", WithValue(mac_file + "/role", nullptr), kJson},
      {"url_object", WithValue(mac_file + "/url", Json::object()), kJson},
      {"digest_number", WithValue(mac_file + "/sha256", 1), kJson},
      {"bytes_zero", WithValue(mac_file + "/bytes", 0), "bytes 越界"},
      {"bytes_negative", WithValue(mac_file + "/bytes", -1), "bytes 必须为正整数字节数"},
      {"strings_before_bytes", With([&](Json& m) {
         // String field types are checked before the bytes value.
         m[Json::json_pointer(mac_file + "/sha256")] = 1;
         m[Json::json_pointer(mac_file + "/bytes")] = 0;
       }),
       kJson},
      {"bytes_before_name", With([&](Json& m) {
         // The bytes range is checked before the name rules.
         m[Json::json_pointer(mac_file + "/bytes")] = 0;
         m[Json::json_pointer(mac_file + "/name")] = "nul.dmg";
       }),
       "bytes 越界"},
      {"name_extension", WithValue(mac_file + "/name", "Velmora.pkg"), kBadName},
      {"name_reserved", WithValue(mac_file + "/name", "nul.dmg"), kBadName},
      {"role_for_format", WithValue(mac_file + "/role", "installer"), kBadName},
      // Checked per file, so a repeated name is reported before the installer count.
      {"duplicate_name_any_case", WithValue(win + "/files/1", SampleFile("setup.EXE", "installer")),
       kBadName},
      {"digest_upper_case", WithValue(mac_file + "/sha256", std::string(64, 'A')), kBadDigest},
      {"digest_short", WithValue(mac_file + "/sha256", std::string(63, 'a')), kBadDigest},
      {"name_before_digest", With([&](Json& m) {
         // The name is checked before the digest.
         m[Json::json_pointer(mac_file + "/name")] = "a b.dmg";
         m[Json::json_pointer(mac_file + "/sha256")] = "x";
       }),
       kBadName},
      {"digest_before_url", With([&](Json& m) {
         // The digest is checked before the URL.
         m[Json::json_pointer(mac_file + "/sha256")] = "x";
         m[Json::json_pointer(mac_file + "/url")] = "http://h/1.4.0/Velmora-x86_64.dmg";
       }),
       kBadDigest},
      {"url_http", WithValue(mac_file + "/url", "http://h/1.4.0/Velmora-x86_64.dmg"),
       "URL 必须使用 HTTPS"},
      {"url_space", WithValue(mac_file + "/url", "https://h/1.4.0/x y/Velmora-x86_64.dmg"),
       "URL 含无效字符"},
      {"url_fragment", WithValue(mac_file + "/url", "https://h/1.4.0/Velmora-x86_64.dmg#a"),
       "URL 必须为无凭据、无片段的绝对地址"},
      {"url_rule_before_path_rule", WithValue(mac_file + "/url", "http://h/Velmora-x86_64.dmg?x"),
       "URL 必须使用 HTTPS"},
      {"url_query", WithValue(win + "/files/0/url", "https://h/1.4.0/Setup.exe?x=1"), kMutable},
      {"url_empty_query", WithValue(win + "/files/0/url", "https://h/1.4.0/Setup.exe?"), kMutable},
      {"url_escape", WithValue(win + "/files/0/url", "https://h/1.4.0/a%20b/Setup.exe"), kMutable},
      {"url_dot_segment", WithValue(win + "/files/0/url", "https://h/1.4.0/./Setup.exe"), kMutable},
      {"url_dot_dot_segment", WithValue(win + "/files/0/url", "https://h/x/../1.4.0/Setup.exe"),
       kMutable},
      {"url_name_case", WithValue(win + "/files/0/url", "https://h/1.4.0/setup.exe"), kMutable},
      {"url_name_suffix_only", WithValue(win + "/files/0/url", "https://h/1.4.0/MySetup.exe"),
       kMutable},
      {"url_without_version", WithValue(win + "/files/0/url", "https://h/1.4.1/Setup.exe"),
       kMutable},
      {"url_longer_version", WithValue(win + "/files/0/url", "https://h/1.4.0-beta.2/Setup.exe"),
       kMutable},
      {"url_version_as_name_prefix",
       WithValue(win + "/files/0/url", "https://h/x/1.4.0/a/1.4.0Setup.exe"), kMutable},
      {"url_version_missing", WithValue(win + "/files/0/url", "https://h/Setup.exe"), kMutable},
      // Exactly one main file per package.
      {"nsis_two_installers", WithValue(win + "/files/1", SampleFile("Setup2.exe", "installer")),
       kOneMain},
      {"nsis_no_installer", WithValue(win + "/files/0", SampleFile("payload0.7z", "data")),
       kOneMain},
      {"dmg_two_files",
       With([](Json& m) { m["packages"][0]["files"].push_back(SampleFile("Extra.dmg", "image")); }),
       kOneMain},
      {"file_faults_before_count", With([&](Json& m) {
         // A digest fault in the second installer file is reported before the two-installer count
         // fault.
         m[Json::json_pointer(win + "/files/1")] = SampleFile("Setup2.exe", "installer");
         m[Json::json_pointer(win + "/files/1/sha256")] = "x";
       }),
       kBadDigest},
  };
  for (const RefusalCase& c : cases) {
    // An empty detail maps to the expected outcome "ok".
    EXPECT_EQ(Outcome(c.body), c.detail.empty() ? "ok" : c.detail) << c.name;
  }
}

TEST(ParseManifest, RefusalIsManifestInvalid) {
  try {
    ParseManifest(WithValue("/packages/0/installed_bytes", 0), false, kProduct);
    FAIL() << "refused manifest accepted";
  } catch (const PreflightError& error) {
    EXPECT_EQ(error.code(), "manifest-invalid");
    EXPECT_FALSE(error.retryable());
    // The full message is a fixed prefix followed by the refusal detail that ManifestOutcome
    // returns.
    EXPECT_STREQ(error.what(), "版本清单无效：installed_bytes 越界");
  }
}

TEST(ParseManifest, KeepsValuesAndDocumentOrder) {
  // Indented text from dump(2) parses the same as compact text.
  const ReleaseManifest manifest = ParseManifest(SampleManifest().dump(2), false, kProduct);
  EXPECT_EQ(manifest.product, kProduct);
  EXPECT_EQ(manifest.version, "1.4.0");
  EXPECT_EQ(manifest.minimum_installer_version, "0.4.0");
  ASSERT_EQ(manifest.packages.size(), 3u);
  EXPECT_EQ(manifest.packages[0].arch, "x86_64");
  EXPECT_EQ(manifest.packages[1].arch, "arm64");
  const ReleasePackage& windows = manifest.packages[2];
  EXPECT_EQ(windows.platform, "windows");
  EXPECT_EQ(windows.minimum_os_version, "10.0.17763");
  EXPECT_EQ(windows.format, "nsis");
  EXPECT_EQ(windows.installed_bytes, 209715200u);
  EXPECT_EQ(windows.staging_bytes, 104857600u);
  ASSERT_EQ(windows.files.size(), 2u);
  EXPECT_EQ(windows.files[0].name, "Setup.exe");
  EXPECT_EQ(windows.files[0].role, "installer");
  EXPECT_EQ(windows.files[0].url, "https://downloads.example.com/releases/1.4.0/Setup.exe");
  EXPECT_EQ(windows.files[0].sha256, test::kDigest);
  EXPECT_EQ(windows.files[0].bytes, 52428800u);
  EXPECT_EQ(windows.files[1].name, "payload.7z");

  // A default-constructed ReleaseManifest already carries the production product string.
  EXPECT_EQ(ReleaseManifest{}.product, "ordane-morvel");
}

TEST(ParseManifest, AcceptsEdgesOfTheRules) {
  const std::string win = "/packages/2";
  const std::vector<std::pair<const char*, std::string>> accepted = {
      {"largest_size", WithValue("/packages/0/installed_bytes", 9007199254740991ULL)},
      {"smallest_size", WithValue(win + "/files/1/bytes", 1)},
      {"os_three_parts", WithValue("/packages/0/minimum_os_version", "13.3.0")},
      {"os_newer", WithValue("/packages/1/minimum_os_version", "14.0")},
      {"version_segment_anywhere",
       WithValue(win + "/files/0/url", "https://h/installer/releases/1.4.0/Setup.exe")},
      {"version_segment_deeper", WithValue(win + "/files/0/url", "https://h/1.4.0/a/b/Setup.exe")},
      {"url_with_port", WithValue(win + "/files/0/url", "https://h:8443/1.4.0/Setup.exe")},
      {"same_name_in_two_packages",
       WithValue("/packages/1/files/0", SampleFile("Velmora-x86_64.dmg", "image"))},
      {"beta_release", With([](Json& m) {
         // A beta pre-release is accepted, unlike "rc.1" above. Every file is rebuilt so its URL
         // carries the same version.
         m["version"] = "1.4.0-beta.2";
         for (Json& package : m["packages"]) {
           for (Json& file : package["files"]) {
             file = SampleFile(file["name"].get<std::string>(), file["role"].get<std::string>(),
                               "1.4.0-beta.2");
           }
         }
       })},
      {"one_package", With([](Json& m) { m["packages"].erase(0); })},
      {"whitespace_to_one_mib",
       [] {
         // The body is padded with spaces to exactly 1048576 bytes, and the whitespace counts
         // toward the limit.
         std::string text = test::ManifestWithDataFiles(3000).dump();
         EXPECT_LE(text.size(), 1048576u);
         text.append(1048576 - text.size(), ' ');
         return text;
       }()},
  };
  for (const auto& [name, body] : accepted) EXPECT_EQ(Outcome(body), "ok") << name;
}

TEST(ParseManifest, SizeLimitIsExactlyOneMebibyte) {
  // 3000 data files plus the sample's two give 3002. Padding to exactly 1 MiB parses, and one more
  // byte is refused by size.
  std::string text = test::ManifestWithDataFiles(3000).dump();
  ASSERT_LT(text.size(), 1048576u);
  text.append(1048576 - text.size(), '\n');
  const ReleaseManifest manifest = ParseManifest(text, false, kProduct);
  EXPECT_EQ(manifest.packages[2].files.size(), 3002u);
  EXPECT_EQ(Outcome(text + " "), "空清单或清单超过 1 MiB");
}

TEST(ParseManifest, TestModeTakesOnlyLoopbackHttp) {
  // Switches to the test product and rewrites every file URL to plain HTTP on a loopback address
  // and port.
  const auto loopback = [](Json& m) {
    m["product"] = "ordane-morvel-installer-test";
    for (Json& package : m["packages"]) {
      for (Json& file : package["files"]) {
        file["url"] = "http://127.0.0.1:47631/releases/1.4.0/" + file["name"].get<std::string>();
      }
    }
  };
  const std::string local = With(loopback);
  EXPECT_EQ(test::ManifestOutcome(local, true, "ordane-morvel-installer-test"), "ok");
  // Outside test mode, the test product's loopback URLs fail the HTTPS rule.
  EXPECT_EQ(test::ManifestOutcome(local, false, "ordane-morvel-installer-test"),
            "URL 必须使用 HTTPS");
  // In test mode, even the sample's HTTPS URLs are refused.
  EXPECT_EQ(Outcome(SampleManifest().dump(), true), "测试 URL 仅允许 http://127.0.0.1");
  // The expected product passed to the parser must match the manifest's product. That check runs
  // before any URL rule.
  EXPECT_EQ(test::ManifestOutcome(local, true, kProduct), kMismatch);
}

}  // namespace
}  // namespace installer

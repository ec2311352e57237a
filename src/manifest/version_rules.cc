/*
 * Validates version strings and derives their core, channel and order. Every public function
 * validates before it splits. CompareVersions can index fields[0] and fields[1] only because
 * exactly two pre-release fields were checked first. Split keeps empty fields, and CanonicalNumber
 * then refuses them.
 */
#include "manifest/version_rules.h"

#include <cstddef>
#include <vector>

#include "common/preflight_error.h"

namespace installer {
namespace {

constexpr std::size_t kMaxVersionBytes = 128;
constexpr const char* kBadVersion = "版本号格式错误";
constexpr const char* kBadPreRelease = "预发布版本格式错误";

// Always returns at least one field: "1..2" gives "1", "" and "2", and "" gives one empty field.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      fields.push_back(text.substr(start));
      return fields;
    }
    fields.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

bool AllDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Non-empty ASCII digits without a leading zero ("0" itself is fine).
bool CanonicalNumber(std::string_view text) {
  return !text.empty() && AllDigits(text) && (text.size() == 1 || text[0] != '0');
}

// Numeric order of canonical digit strings: the shorter is smaller, else byte order.
int CompareNumbers(std::string_view a, std::string_view b) {
  // Valid only for canonical numbers, where having no leading zeros makes the longer string
  // larger. "10" against "9" gives 1 without converting either.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int order = a.compare(b);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

std::string_view CoreOf(std::string_view version) { return version.substr(0, version.find('-')); }

}  // namespace

void ValidateVersion(std::string_view version, bool allow_two_parts) {
  if (version.empty() || version.size() > kMaxVersionBytes || version.back() == '.') {
    throw ManifestInvalid(kBadVersion);
  }
  const std::vector<std::string_view> parts = Split(CoreOf(version), '.');
  if (parts.size() != 3 && !(allow_two_parts && parts.size() == 2)) {
    throw ManifestInvalid(kBadVersion);
  }
  for (std::string_view part : parts) {
    if (!CanonicalNumber(part)) throw ManifestInvalid(kBadVersion);
  }
  const std::size_t dash = version.find('-');
  if (dash == std::string_view::npos) return;
  if (allow_two_parts) throw ManifestInvalid(kBadPreRelease);
  const std::vector<std::string_view> fields = Split(version.substr(dash + 1), '.');
  // Exactly "alpha.N" or "beta.N", with N canonical and at least 1. "beta.0", "beta.01", "alpha"
  // and "rc.1" are refused.
  if (fields.size() != 2 || (fields[0] != "alpha" && fields[0] != "beta") ||
      !CanonicalNumber(fields[1]) || fields[1] == "0") {
    throw ManifestInvalid(kBadPreRelease);
  }
}

std::string VersionCore(std::string_view version) {
  ValidateVersion(version, false);
  return std::string(CoreOf(version));
}

std::string VersionChannel(std::string_view version) {
  ValidateVersion(version, false);
  const std::size_t dash = version.find('-');
  if (dash == std::string_view::npos) return "stable";
  const std::string_view pre_release = version.substr(dash + 1);
  return std::string(pre_release.substr(0, pre_release.find('.')));
}

void CheckReleaseChannel(std::string_view version, std::string_view channel) {
  if (VersionChannel(version) != channel) {
    throw PreflightError("release-channel",
                         "版本清单与安装器发布渠道不一致，请下载对应渠道的安装器。");
  }
}

int CompareVersions(std::string_view a, std::string_view b) {
  const bool a_pre = a.find('-') != std::string_view::npos;
  const bool b_pre = b.find('-') != std::string_view::npos;
  // A two-part core is allowed only without a pre-release, so "13.3" compares but "13.3-beta.1"
  // throws.
  ValidateVersion(a, !a_pre);
  ValidateVersion(b, !b_pre);

  std::vector<std::string_view> a_parts = Split(CoreOf(a), '.');
  std::vector<std::string_view> b_parts = Split(CoreOf(b), '.');
  // Padding makes "13.3" equal to "13.3.0".
  a_parts.resize(3, "0");
  b_parts.resize(3, "0");
  for (std::size_t i = 0; i < 3; ++i) {
    if (const int order = CompareNumbers(a_parts[i], b_parts[i]); order != 0) return order;
  }

  if (!a_pre && !b_pre) return 0;
  // A release ranks above a pre-release of the same core: "1.0.0" against "1.0.0-beta.2" gives 1.
  if (!a_pre) return 1;
  if (!b_pre) return -1;
  const std::vector<std::string_view> a_fields = Split(a.substr(a.find('-') + 1), '.');
  const std::vector<std::string_view> b_fields = Split(b.substr(b.find('-') + 1), '.');
  // "alpha" sorts below "beta" by byte order. N then compares numerically, so beta.10 is above
  // beta.9.
  if (const int order = a_fields[0].compare(b_fields[0]); order != 0) return order < 0 ? -1 : 1;
  return CompareNumbers(a_fields[1], b_fields[1]);
}

}  // namespace installer

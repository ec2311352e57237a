/*
 * Decides in order whether a URL is acceptable: byte range and length first, then the URI grammar
 * through ParseUri, then policy on the parsed components. It throws ManifestInvalid with the
 * message of the first rule broken.
 */
#include "manifest/url_rules.h"

#include <cstddef>
#include <optional>

#include "common/preflight_error.h"
#include "manifest/uri.h"

namespace installer {
namespace {

constexpr std::size_t kMaxUrlBytes = 8192;

bool PrintableUrlByte(char c) { return c >= '!' && c <= '~' && c != '\\'; }

// A decimal number from 1 to 65535 (the parser already checked it is digits only).
bool ValidPort(std::string_view port) {
  if (port.empty()) return false;
  unsigned value = 0;
  for (char c : port) {
    // The check after each digit keeps value at or below 655359, so it cannot overflow. Leading
    // zeros pass, so "0080" is 80.
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return false;
  }
  return value >= 1;
}

}  // namespace

void ValidateUrl(std::string_view url, bool test_mode) {
  if (url.empty() || url.size() > kMaxUrlBytes) throw ManifestInvalid("URL 含无效字符");
  for (char c : url) {
    if (!PrintableUrlByte(c)) throw ManifestInvalid("URL 含无效字符");
  }

  const std::optional<UriComponents> uri = ParseUri(url);
  if (!uri || !uri->host || uri->host->empty() || !uri->path.starts_with('/') || uri->userinfo ||
      uri->fragment) {
    throw ManifestInvalid("URL 必须为无凭据、无片段的绝对地址");
  }
  if (uri->port && !ValidPort(*uri->port)) throw ManifestInvalid("URL 端口无效");

  // The scheme is compared as written: "HTTPS" is not "https".
  if (!test_mode) {
    if (uri->scheme != "https") throw ManifestInvalid("URL 必须使用 HTTPS");
  } else if (uri->scheme != "http" || *uri->host != "127.0.0.1") {
    throw ManifestInvalid("测试 URL 仅允许 http://127.0.0.1");
  }
}

}  // namespace installer

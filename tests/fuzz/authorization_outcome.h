#pragma once

// What the authorization answer parser made of a byte string, as one line: "ok", or the
// refusal message. Any other exception, code or message comes back starting with
// "UNEXPECTED" so callers can fail loudly.
#include <array>
#include <exception>
#include <string>
#include <string_view>

#include "common/preflight_error.h"
#include "download/download_authorizer.h"

namespace installer::test {

// The artifact every corpus answer is checked against.
inline constexpr char kAuthorizedArtifactUrl[] =
    "http://127.0.0.1:8080/installer/releases/1.5.0/OrdaneInstallerTest-1.5.0.dmg";

inline std::string AuthorizationOutcome(std::string_view body) {
  static constexpr std::array<std::string_view, 5> kRefusals{
      "下载授权响应超过 64 KiB。", "下载授权响应不是有效 JSON。", "下载授权响应缺少 data。",
      "下载授权响应字段不符合合同。", "下载授权地址与版本清单不一致，已拒绝。"};
  try {
    const AuthorizationGrant grant = ParseAuthorizationResponse(body, kAuthorizedArtifactUrl);
    if (grant.ttl_seconds < 1 || grant.ttl_seconds > 86400) return "UNEXPECTED ttl";
    CheckSignedUrl(kAuthorizedArtifactUrl, grant.url);
    return "ok";
  } catch (const PreflightError& error) {
    if (error.code() != "authorize-invalid" || error.retryable()) {
      return "UNEXPECTED " + error.code() + ": " + error.what();
    }
    for (std::string_view refusal : kRefusals) {
      if (refusal == error.what()) return error.what();
    }
    return std::string("UNEXPECTED message: ") + error.what();
  } catch (const std::exception& error) {
    return std::string("UNEXPECTED exception: ") + error.what();
  }
}

}  // namespace installer::test

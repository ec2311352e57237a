/*
 * Obtains a short-lived signed download URL for one artifact from the authorization API. Start
 * checks the origin and preview token, posts a JSON description of the artifact, and arms a
 * timeout. OnData collects the body under a cap, and OnNetwork refuses an insecure active request.
 * Abort records only the first failure in pending_ and cancels. Finish turns that failure, a
 * non-200 status or the body into exactly one outcome and hands it to on_outcome. The fresh
 * request_id_ and the in_flight_ flag let late or stale events fall through harmlessly.
 */
#include "download/download_authorizer.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <utility>
#include <vector>

#include "common/failure_row.h"
#include "common/strict_json.h"
#include "manifest/uri.h"
#include "manifest/url_rules.h"
#include "platform/macos/secure_manifest_request.h"
#include "primitives/sha256.h"

namespace installer {
namespace {

using net::WebRequest;
using nlohmann::json;

// The body cap is enforced twice: chunk by chunk in OnData and again in
// ParseAuthorizationResponse.
constexpr std::size_t kMaxBodyBytes = 65536;
constexpr std::size_t kMaxSignatureBytes = 256;
// One day; because of this bound, the later cast of the TTL to int32 cannot overflow.
constexpr std::int64_t kMaxTtlSeconds = 86400;
// The answer is two objects deep; anything deeper is not the contract.
constexpr int kRefusedDepth = 8;
constexpr char kEndpointPath[] = "/installer/v1/download-url";
// Each 'd' stands for one ASCII digit and every other character must match literally, so only this
// exact 20-character UTC form passes.
constexpr char kExpiresShape[] = "dddd-dd-ddTdd:dd:ddZ";

constexpr FailureRow kApiInvalid{"api-invalid", "下载授权地址无效，须为不带路径的 HTTPS 源地址。",
                                 false};
constexpr FailureRow kPreviewMissing{"preview-access",
                                     "内测访问凭证缺失，请联系团队获取新的安装器。", false};
constexpr FailureRow kNetworkUnavailable{"network-unavailable", "系统网络服务不可用。", true};
constexpr FailureRow kRequestUnavailable{"network-unavailable", "无法创建下载授权请求。", true};
constexpr FailureRow kNetworkPolicy{"network-policy", "无法启用安全的下载授权请求策略。", false};
constexpr FailureRow kTooLarge{"authorize-invalid", "下载授权响应超过 64 KiB。", false};
constexpr FailureRow kTimeout{"authorize-network", "申请下载地址超时，请检查网络后重试。", true};
constexpr FailureRow kUnreachable{"authorize-network", "无法连接下载授权服务，请检查网络。", true};
constexpr FailureRow kCancelled{"cancelled", "已取消申请下载地址。", false};
constexpr FailureRow kNotJson{"authorize-invalid", "下载授权响应不是有效 JSON。", false};
constexpr FailureRow kNoData{"authorize-invalid", "下载授权响应缺少 data。", false};
constexpr FailureRow kContract{"authorize-invalid", "下载授权响应字段不符合合同。", false};
constexpr FailureRow kForeignUrl{"authorize-invalid", "下载授权地址与版本清单不一致，已拒绝。",
                                 false};
constexpr FailureRow kPreviewRefused{"preview-access",
                                     "内测访问凭证无效或已撤销，请联系团队获取新的安装器。", false};
constexpr FailureRow kProxyAuth{"proxy-auth",
                                "公司代理要求认证，请登录系统代理或联系网络管理员后重试。", true};
constexpr FailureRow kClosed{"authorize-closed", "下载服务暂不可用，请稍后重试。", true};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Exactly 64 lowercase hexadecimal characters; an uppercase digit such as 'A' makes the token
// invalid.
bool ValidPreviewToken(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token) {
    if (!IsDigit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

// The signature alphabet has no '&', '=', '#', '.' or '_', so a signature cannot smuggle in
// another query parameter or a fragment.
bool SignatureByte(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool ExpiresShape(const json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  constexpr std::size_t length = sizeof(kExpiresShape) - 1;
  if (text.size() != length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (kExpiresShape[i] == 'd' ? !IsDigit(text[i]) : text[i] != kExpiresShape[i]) return false;
  }
  return true;
}

// The status table of a finished request that did not complete with 200.
PreflightError StatusFailure(int status, int retry_after) {
  // Status 200 never reaches this table. Only 429 uses retry_after: with 30 the message names 30
  // seconds, and with -1 it stays generic. An unlisted status such as 404 is not retryable.
  switch (status) {
    case 403:
      return kPreviewRefused();
    case 407:
      return kProxyAuth();
    case 429:
      if (retry_after >= 0) {
        return PreflightError("authorize-limited",
                              "下载请求过多，请约 " + std::to_string(retry_after) + " 秒后重试。",
                              true);
      }
      return PreflightError("authorize-limited", "下载请求过多，请稍后重试。", true);
    case 500:
    case 502:
    case 504:
      return PreflightError(
          "authorize-gateway",
          "下载授权服务暂时未响应（HTTP " + std::to_string(status) + "），可稍后重试。", true);
    case 503:
      return kClosed();
    default:
      return PreflightError("authorize-http",
                            "申请下载地址失败（HTTP " + std::to_string(status) + "）。", false);
  }
}

// Parses strictly (no comments), refusing deep nesting and repeated keys on the way.
json ParseBounded(std::string_view body) {
  bool repeated = false;
  json document;
  try {
    // The first callback turns a refusal into kNotJson. The second only notes a repeated key, so
    // that it is reported as a contract failure below.
    document = ParseStrictJson(
        body, kRefusedDepth, [] { throw kNotJson(); }, [&repeated] { repeated = true; });
  } catch (const json::exception&) {
    throw kNotJson();
  }
  // A repeated key would let two readers see different answers.
  if (repeated) throw kContract();
  return document;
}

}  // namespace

AuthorizationGrant ParseAuthorizationResponse(std::string_view body,
                                              const std::string& expected_url) {
  // An oversized body is refused before the parser ever sees it.
  if (body.size() > kMaxBodyBytes) throw kTooLarge();
  const json document = ParseBounded(body);
  if (!document.is_object()) throw kNoData();
  const auto data = document.find("data");
  if (data == document.end() || !data->is_object()) throw kNoData();

  // Three members plus the three required keys below means no extra key is accepted.
  if (data->size() != 3) throw kContract();
  const auto url = data->find("url");
  const auto expires = data->find("expires_at");
  const auto ttl = data->find("ttl_seconds");
  if (url == data->end() || !url->is_string()) throw kContract();
  if (expires == data->end() || !ExpiresShape(*expires)) throw kContract();
  // A negative number or a fraction such as 1.5 fails here; zero passes this check and is refused
  // on the next line.
  if (ttl == data->end() || !ttl->is_number_unsigned()) throw kContract();
  const std::uint64_t seconds = ttl->get<std::uint64_t>();
  if (seconds < 1 || seconds > kMaxTtlSeconds) throw kContract();

  AuthorizationGrant grant{url->get<std::string>(), static_cast<std::int32_t>(seconds)};
  // expires_at is only shape-checked; freshness is judged later from the TTL on the steady clock.
  CheckSignedUrl(expected_url, grant.url);
  return grant;
}

void CheckSignedUrl(const std::string& manifest_url, const std::string& signed_url) {
  // With a query or fragment already present, the appended "?sign=" could not mark where the
  // signature starts.
  if (manifest_url.find_first_of("?#") != std::string::npos) throw kForeignUrl();
  const std::string prefix = manifest_url + "?sign=";
  if (signed_url.size() <= prefix.size() || !signed_url.starts_with(prefix)) throw kForeignUrl();
  const std::string_view signature = std::string_view(signed_url).substr(prefix.size());
  if (signature.size() > kMaxSignatureBytes) throw kForeignUrl();
  for (char c : signature) {
    if (!SignatureByte(c)) throw kForeignUrl();
  }
}

bool Fresh(const SignedUrl& url, std::chrono::steady_clock::time_point now,
           std::int64_t margin_seconds) {
  // A default-constructed URL with TTL 0 is never fresh. With a TTL of 600 and a margin of 60, the
  // URL stays fresh for under 540 seconds after receipt.
  if (url.ttl_seconds <= 0) return false;
  return now + std::chrono::seconds(margin_seconds) <
         url.received + std::chrono::seconds(url.ttl_seconds);
}

int RetryAfterSeconds(std::string_view header) {
  // At most six digits keeps the value at or below 999999, so the int cannot overflow. The
  // HTTP-date form and "12a" both give -1, while "0" gives 0.
  if (header.empty() || header.size() > 6) return -1;
  int value = 0;
  for (char c : header) {
    if (!IsDigit(c)) return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// GUI thread.
DownloadAuthorizer::DownloadAuthorizer(std::string origin, bool local_test, int timeout_ms,
                                       std::string preview_token)
    : origin_(std::move(origin)),
      local_test_(local_test),
      timeout_ms_(timeout_ms),
      preview_token_(std::move(preview_token)),
      web_client_(net::WebSession::New()),
      timer_(this) {
  // The request is created with this handler and its own id, so its events arrive here.
  Bind(net::EVT_WEBREQUEST_STATE, &DownloadAuthorizer::OnNetwork, this);
  Bind(net::EVT_WEBREQUEST_DATA, &DownloadAuthorizer::OnData, this);
  Bind(wxEVT_TIMER, &DownloadAuthorizer::OnTimeout, this, timer_.GetId());
}

// GUI thread. Closing the session ends a running request without further events.
DownloadAuthorizer::~DownloadAuthorizer() {
  timer_.Stop();
  // The request is dropped before the session is closed.
  request_ = WebRequest();
  web_client_.Close();
  on_outcome = nullptr;
}

// GUI thread. Step 1: check the configuration, then send the request.
void DownloadAuthorizer::Start(const PreflightResult& preflight, const ReleaseFile& file) {
  std::string base = origin_;
  if (base.ends_with('/')) base.pop_back();
  const std::string endpoint = base + kEndpointPath;
  const std::optional<UriComponents> uri = ParseUri(origin_);
  if (!uri || uri->query || uri->fragment || (!uri->path.empty() && uri->path != "/")) {
    throw kApiInvalid();
  }
  try {
    // Any failure from ValidateUrl collapses into the single configuration error.
    ValidateUrl(endpoint, local_test_);
  } catch (const std::exception&) {
    throw kApiInvalid();
  }

  // A version containing '-' counts as a preview release; only then is the token required and
  // sent.
  const bool preview = preflight.manifest.version.find('-') != std::string::npos;
  if (preview && !ValidPreviewToken(preview_token_)) throw kPreviewMissing();
  if (!web_client_.IsOpened()) throw kNetworkUnavailable();

  // manifest_sha256 ties the request to the exact manifest text this installer read.
  const json body = {{"arch", preflight.package.arch},
                     {"manifest_sha256", Sha256(preflight.manifest_text)},
                     {"name", file.name},
                     {"platform", preflight.package.platform},
                     {"version", preflight.manifest.version}};
  const std::string text = body.dump();

  WebRequest request = web_client_.CreateRequest(
      this, wxString::FromUTF8(endpoint.data(), endpoint.size()), ++request_id_);
  if (!request.IsOk()) throw kRequestUnavailable();
  request.SetMethod("POST");
  request.SetData(wxString::FromUTF8(text.data(), text.size()), "application/json");
  // No storage is requested; the body reaches OnData in chunks.
  request.SetStorage(WebRequest::Storage_None);
  request.SetHeader("Accept", "application/json");
  if (preview) request.SetHeader("X-QX-Preview-Token", preview_token_);

  // State is reset before Start so that the first events already see in_flight_ and an empty body.
  expected_url_ = file.url;
  body_.clear();
  pending_.reset();
  in_flight_ = true;
  request_ = std::move(request);
  timer_.StartOnce(timeout_ms_);
  request_.Start();
}

void DownloadAuthorizer::Cancel() {
  // The first noted failure wins, so a cancel after a timeout keeps the timeout.
  if (in_flight_ && !pending_) Abort(kCancelled());
}

void DownloadAuthorizer::Abort(PreflightError error) {
  // Each call still cancels the request, but only the first error is kept.
  if (!pending_) pending_ = std::move(error);
  request_.Cancel();
}

// GUI thread. Active: refuse redirects before the transfer begins; a final state ends it.
void DownloadAuthorizer::OnNetwork(net::WebRequestEvent& event) {
  if (event.GetId() != request_id_) return;
  switch (event.GetState()) {
    case WebRequest::State_Active:
      if (!SecureManifestRequest(event.GetRequest()) && in_flight_ && !pending_) {
        Abort(kNetworkPolicy());
      }
      return;
    case WebRequest::State_Unauthorized:
    case WebRequest::State_Completed:
    case WebRequest::State_Failed:
    case WebRequest::State_Cancelled:
      // The in_flight_ guard stops a second final-state event from delivering a second outcome.
      if (in_flight_) Finish(event);
      return;
    case WebRequest::State_Idle:
      return;
  }
}

// GUI thread. One body chunk; the body never exceeds the cap.
void DownloadAuthorizer::OnData(net::WebRequestEvent& event) {
  if (event.GetId() != request_id_ || !in_flight_ || pending_) return;
  const std::size_t size = event.GetDataSize();
  // Written as a subtraction, the test cannot overflow; body_ never exceeds the cap, so it cannot
  // underflow either. With 65000 bytes held, a 600-byte chunk exceeds the 536 that remain and
  // aborts.
  if (size > kMaxBodyBytes - body_.size()) {
    Abort(kTooLarge());
    return;
  }
  body_.append(static_cast<const char*>(event.GetDataBuffer()), size);
}

// GUI thread. A late firing after the request ended changes nothing.
void DownloadAuthorizer::OnTimeout(wxTimerEvent&) {
  if (in_flight_ && !pending_) Abort(kTimeout());
}

// GUI thread. Step 2: the final state; judge it and hand the outcome over.
void DownloadAuthorizer::Finish(net::WebRequestEvent& event) {
  // Clearing in_flight_ first makes a late timer or data event a no-op.
  in_flight_ = false;
  timer_.Stop();
  request_ = WebRequest();

  AuthorizeOutcome outcome;
  try {
    // A noted failure outranks the final state, so a timeout or cancel is reported as itself
    // rather than as the state that followed.
    if (pending_) throw *pending_;
    const net::WebResponse& response = event.GetResponse();
    const int status = response.IsOk() ? response.GetStatus() : 0;
    if (status == 0) throw kUnreachable();
    if (status == 429) {
      outcome.retry_after = RetryAfterSeconds(response.GetHeader("Retry-After").utf8_string());
    }
    if (status != 200) throw StatusFailure(status, outcome.retry_after);
    // A 200 whose transfer did not complete is treated as unreachable instead of parsing a
    // truncated body.
    if (event.GetState() != WebRequest::State_Completed) throw kUnreachable();
    AuthorizationGrant grant = ParseAuthorizationResponse(body_, expected_url_);
    // The receipt time is stamped on the steady clock here, which is where Fresh starts counting.
    outcome.url = SignedUrl{expected_url_, std::move(grant.url), std::chrono::steady_clock::now(),
                            grant.ttl_seconds};
  } catch (const PreflightError& error) {
    outcome.error = error;
  }
  pending_.reset();
  body_.clear();
  // The outcome holds either a url or an error, never both.
  if (on_outcome) on_outcome(std::move(outcome));
}

}  // namespace installer

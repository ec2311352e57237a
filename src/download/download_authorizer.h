#pragma once

#include <wx/event.h>
#include <wx/timer.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/preflight_error.h"
#include "manifest/release_manifest.h"
#include "net/web_request.h"
#include "net/web_request_event.h"
#include "net/web_session.h"
#include "primitives/preflight_records.h"

namespace installer {

// A short-lived download URL issued by the authorization API for one artifact.
struct SignedUrl {
  std::string source;  // the manifest URL of the artifact it was issued for
  std::string url;
  std::chrono::steady_clock::time_point received;
  std::int32_t ttl_seconds = 0;  // 1..86400
};

// What one authorization exchange ended with: exactly one of url and error.
struct AuthorizeOutcome {
  std::optional<SignedUrl> url;
  std::optional<PreflightError> error;
  int retry_after = -1;  // seconds of a valid Retry-After of a 429 answer, else -1
};

// The accepted members of an authorization answer.
struct AuthorizationGrant {
  std::string url;
  std::int32_t ttl_seconds = 0;
};

// The body of a 200 answer, checked against the response contract and bound to
// `expected_url`. Bounded (at most 64 KiB, shallow nesting, no repeated keys); raises
// "authorize-invalid".
AuthorizationGrant ParseAuthorizationResponse(std::string_view body,
                                              const std::string& expected_url);

// The signed URL must be the manifest URL followed by "?sign=" and a signature of 1 to 256
// letters, digits or "-", and nothing else. Raises "authorize-invalid".
void CheckSignedUrl(const std::string& manifest_url, const std::string& signed_url);

// Whether `url` can still be used at `now` with `margin_seconds` to spare; judged on the
// steady clock from the moment of receipt.
bool Fresh(const SignedUrl& url, std::chrono::steady_clock::time_point now,
           std::int64_t margin_seconds);

// The value of a Retry-After header when it is 1 to 6 ASCII digits, else -1.
int RetryAfterSeconds(std::string_view header);

// The client of the download-authorization API: one POST per Start, the answer checked and
// handed to on_outcome. GUI thread only.
class DownloadAuthorizer : public wxEvtHandler {
 public:
  DownloadAuthorizer(std::string origin, bool local_test, int timeout_ms,
                     std::string preview_token);
  ~DownloadAuthorizer() override;

  DownloadAuthorizer(const DownloadAuthorizer&) = delete;
  DownloadAuthorizer& operator=(const DownloadAuthorizer&) = delete;

  // Called once per finished request; may be empty.
  std::function<void(AuthorizeOutcome)> on_outcome;

  // Sends the request for `file`. Raises what is wrong before anything is sent; otherwise
  // the answer arrives through on_outcome. Call only while no request is in flight.
  void Start(const PreflightResult& preflight, const ReleaseFile& file);
  // The running request ends with "cancelled"; nothing happens without one or when a
  // failure is already noted.
  void Cancel();
  bool in_flight() const { return in_flight_; }

  void OnNetwork(net::WebRequestEvent& event);
  void OnData(net::WebRequestEvent& event);

 private:
  void OnTimeout(wxTimerEvent& event);
  void Finish(net::WebRequestEvent& event);
  // Notes the first failure and cancels the request.
  void Abort(PreflightError error);

  std::string origin_;
  bool local_test_;
  int timeout_ms_;
  std::string preview_token_;
  net::WebSession web_client_;
  net::WebRequest request_;
  int request_id_ = 0;
  wxTimer timer_;
  std::string expected_url_;
  std::string body_;
  std::optional<PreflightError> pending_;
  bool in_flight_ = false;
};

}  // namespace installer

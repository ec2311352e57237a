#include "preflight/preflight_service.h"

#include <wx/any.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "common/failure_row.h"
#include "download/cache_pruning.h"
#include "download/download_cache.h"
#include "manifest/artifact_rules.h"
#include "manifest/host_support.h"
#include "manifest/url_rules.h"
#include "manifest/version_rules.h"
#include "platform/macos/secure_manifest_request.h"
#include "preflight/path_inspection.h"
#include "primitives/install_path.h"
#include "primitives/volume_space.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using net::WebRequest;

// The body never grows beyond this while it is received.
constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

using Failure = FailureRow;

// The service's own failures; everything else passes through from the rules it applies.
constexpr Failure kFeedUnconfigured{"feed-unconfigured",
                                    "正式版本地址尚未配置，请使用本地测试入口。", false};
constexpr Failure kNetworkUnavailable{"network-unavailable", "系统网络服务不可用。", true};
constexpr Failure kRequestUnavailable{"network-unavailable", "无法创建版本请求。", true};
constexpr Failure kNetworkPolicy{"network-policy", "无法启用安全的版本请求策略。", false};
constexpr Failure kNetworkTimeout{"network-timeout", "获取版本超时，请检查网络后重试。", true};
constexpr Failure kManifestTooLarge{"manifest-invalid", "版本清单超过 1 MiB。", false};
constexpr Failure kFetchCancelled{"cancelled", "已取消获取版本。", false};
constexpr Failure kProxyAuth{"proxy-auth",
                             "公司代理要求认证，请登录系统代理或联系网络管理员后重试。", true};
constexpr Failure kNetworkAuth{"network-auth", "版本地址要求认证；仅支持公开读取的清单。", true};
constexpr Failure kNoVersion{"no-version", "当前没有可安装的发布版本。", true};
constexpr Failure kRedirect{"manifest-redirect", "版本地址发生重定向，拒绝使用。", false};
constexpr Failure kNetworkError{"network-error", "获取版本失败，请检查网络后重试。", true};
constexpr Failure kTargetIdentity{"path-inaccessible", "无法取得安装目标身份。", false};
constexpr Failure kInspectionFailed{"preflight-error", "读取预检信息失败。", false};
// A worker thread that cannot be started is a passing shortage of the system.
constexpr Failure kWorkerUnavailable{"preflight-error", "无法启动预检，请重试。", true};

// How a finished manifest request ended, by final state and HTTP status (0 without a
// response). The first matching row wins; nothing means the body may be read.
std::optional<PreflightError> ResponseFailure(WebRequest::State state, int status) {
  if (status == 407) return kProxyAuth();
  if (state == WebRequest::State_Unauthorized || status == 401) return kNetworkAuth();
  if (status == 204 || status == 404) return kNoVersion();
  if (status >= 300 && status <= 399) return kRedirect();
  if (state != WebRequest::State_Completed || status != 200) return kNetworkError();
  return std::nullopt;
}

wxString Wide(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }

// What the worker needs, copied on the GUI thread so that it shares nothing but the cancel
// flag with the service.
struct InspectionJob {
  std::string location;
  fs::path cache_directory;
  Host host;
  std::string product;
  ReleaseManifest manifest;
  std::string manifest_text;
  ReleasePackage package;
  std::vector<fs::path> previous_cache_directories;
};

// Carried from the worker to the GUI thread inside the thread event.
struct Outcome {
  std::shared_ptr<const PreflightResult> result;  // empty on failure
  std::optional<PreflightError> error;
};

// Worker thread: the path inspection and the figures of the result.
std::shared_ptr<const PreflightResult> RunInspection(const InspectionJob& job,
                                                     const std::atomic<bool>& cancel) {
  auto result = std::make_shared<PreflightResult>();
  result->manifest = job.manifest;
  result->package = job.package;
  result->manifest_text = job.manifest_text;
  const auto inspect = [&] {
    return InspectPaths(job.location, job.cache_directory, job.host, cancel, job.product,
                        job.manifest_text);
  };
  result->inspection = inspect();

  if (!job.previous_cache_directories.empty()) {
    for (const fs::path& previous : job.previous_cache_directories) {
      std::error_code error;
      const fs::path resolved = fs::weakly_canonical(previous, error);
      if (error || resolved == result->inspection.cache_directory) continue;
      RemoveSnapshotDownloads(resolved, result->inspection.target, job.manifest_text, job.package);
    }
    // Space may have been freed.
    result->inspection = inspect();
  }

  result->install_kind =
      CheckInstalledVersion(result->manifest.version, result->inspection.installed_version);

  std::uint64_t download_bytes = 0;
  for (std::size_t index = 0; index < result->package.files.size(); ++index) {
    const std::uint64_t bytes = result->package.files[index].bytes;
    const std::uint64_t reusable = DownloadCache(*result, index).ReusableBytes();
    download_bytes = CheckedAdd(download_bytes, bytes - std::min(bytes, reusable));
  }
  result->space = CheckSpace(result->package, result->inspection, download_bytes);
  return result;
}

Outcome InspectGuarded(const InspectionJob& job, const std::atomic<bool>& cancel) {
  Outcome outcome;
  try {
    outcome.result = RunInspection(job, cancel);
  } catch (const PreflightError& error) {
    outcome.error = error;
  } catch (const std::exception&) {
    outcome.error = kInspectionFailed();
  }
  return outcome;
}

}  // namespace

// GUI thread.
PreflightService::PreflightService(InstallerState& state, PreflightOptions options)
    : state_(state), options_(std::move(options)), session_(net::WebSession::New()), timer_(this) {
  Bind(net::EVT_WEBREQUEST_STATE, &PreflightService::OnNetwork, this);
  Bind(net::EVT_WEBREQUEST_DATA, &PreflightService::OnData, this);
  Bind(wxEVT_TIMER, &PreflightService::OnTimeout, this, timer_.GetId());
  Bind(wxEVT_THREAD, &PreflightService::OnInspected, this);
}

// GUI thread. Closing the session ends the request without further events; events already
// queued are dropped with the handler.
PreflightService::~PreflightService() {
  cancel_ = true;
  if (worker_.joinable()) worker_.join();
  timer_.Stop();
  lock_.reset();
  session_.Close();
}

bool PreflightService::IsBusy() const { return request_active_ || worker_.joinable(); }

// GUI thread. Step 1 of a fetch: validate the feed and send the request.
void PreflightService::Refresh() {
  if (request_active_ || worker_.joinable() || pinned_manifest_) return;
  fetch_finished_ = false;
  stored_failure_.reset();
  request_error_.reset();
  body_.clear();
  try {
    CheckHostSupported(options_.host);
    if (options_.feed_url.empty()) throw kFeedUnconfigured();
    ValidateUrl(options_.feed_url, options_.test_mode);
    if (!session_.IsOpened()) throw kNetworkUnavailable();
    WebRequest request = session_.CreateRequest(this, Wide(options_.feed_url), ++request_id_);
    if (!request.IsOk()) throw kRequestUnavailable();
    request.SetStorage(WebRequest::Storage_None);
    request.SetHeader("Accept", "application/json");
    request.SetHeader("Cache-Control", "no-cache, no-store");
    request.SetHeader("Pragma", "no-cache");
    request_ = std::move(request);
    request_active_ = true;
    timer_.StartOnce(options_.timeout_ms);
    request_.Start();
  } catch (const PreflightError& error) {
    StoreFailure(error);
  }
}

// GUI thread. Events of an earlier request are ignored.
void PreflightService::OnNetwork(net::WebRequestEvent& event) {
  if (event.GetId() != request_id_) return;
  switch (event.GetState()) {
    case WebRequest::State_Active:
      OnRequestActive(event);
      return;
    case WebRequest::State_Unauthorized:
    case WebRequest::State_Completed:
    case WebRequest::State_Failed:
    case WebRequest::State_Cancelled:
      if (request_active_) OnRequestFinished(event);
      return;
    case WebRequest::State_Idle:
      return;
  }
}

// GUI thread. Step 2: the transfer has not begun yet; refuse redirects before it does.
void PreflightService::OnRequestActive(net::WebRequestEvent& event) {
  if (SecureManifestRequest(event.GetRequest())) return;
  if (request_active_) AbortRequest(kNetworkPolicy());
}

// GUI thread. Step 3: one body chunk; the buffer never exceeds the limit.
void PreflightService::OnData(net::WebRequestEvent& event) {
  if (event.GetId() != request_id_ || !request_active_ || request_error_) return;
  const std::size_t size = event.GetDataSize();
  if (size > kMaxManifestBytes - body_.size()) {
    AbortRequest(kManifestTooLarge());
    return;
  }
  body_.append(static_cast<const char*>(event.GetDataBuffer()), size);
}

// GUI thread. A late firing after the request ended changes nothing.
void PreflightService::OnTimeout(wxTimerEvent&) {
  if (request_active_ && !request_error_) AbortRequest(kNetworkTimeout());
}

void PreflightService::AbortRequest(PreflightError error) {
  if (!request_error_) request_error_ = std::move(error);
  request_.Cancel();
}

// GUI thread. Step 4: the request reached its final state; judge it, then parse and pin.
void PreflightService::OnRequestFinished(net::WebRequestEvent& event) {
  request_active_ = false;
  fetch_finished_ = true;
  timer_.Stop();
  request_ = WebRequest();

  if (cancel_) {
    lock_.reset();
    Publish(Stage::Cancelled);
    Changed();
    return;
  }
  try {
    // A policy, size, time-out or cancel error wins over whatever the request reported.
    if (request_error_) throw *request_error_;
    const net::WebResponse& response = event.GetResponse();
    const int status = response.IsOk() ? response.GetStatus() : 0;
    if (auto failure = ResponseFailure(event.GetState(), status)) throw *failure;
    ValidateUrl(response.GetURL().utf8_string(), options_.test_mode);
    ReleaseManifest manifest = ParseManifest(body_, options_.test_mode, options_.product);
    if (!options_.channel.empty()) CheckReleaseChannel(manifest.version, options_.channel);
    pinned_manifest_ = std::move(manifest);
    pinned_text_ = std::move(body_);
    body_.clear();
    if (started_) Inspect();
  } catch (const PreflightError& error) {
    StoreFailure(error);
  }
  if (!request_active_ && !worker_.joinable()) Changed();
}

void PreflightService::StoreFailure(const PreflightError& error) {
  fetch_finished_ = true;
  stored_failure_ = error;
  if (started_) Fail(error);
}

// GUI thread.
void PreflightService::Start(const wxString& location) {
  if (worker_.joinable() || lock_) return;
  started_ = true;
  cancel_ = false;
  requested_path_ = location.utf8_string();
  Publish(Stage::Fetching);
  if (pinned_manifest_) {
    Inspect();
  } else if (!request_active_) {
    // A failed start-up fetch is shown at once; Retry fetches again.
    if (fetch_finished_ && stored_failure_) {
      Fail(*stored_failure_);
    } else {
      Refresh();
    }
  }
  // Otherwise the running request continues with Inspect when it completes.
}

// GUI thread. Step 5: select the package, lock the target and hand the rest to a worker.
void PreflightService::Inspect() {
  Publish(Stage::Preparing);
  try {
    const ReleasePackage& package =
        SelectPackage(*pinned_manifest_, options_.host, options_.installer_version);
    ValidateInstallPath(requested_path_, options_.host.platform);
    const fs::path target =
        InstallTarget(requested_path_, options_.host.platform, options_.product);
    // Released first: this process's registry would refuse a second lock on the same target.
    lock_.reset();
    lock_ = std::make_unique<TargetLock>(target);

    InspectionJob job{requested_path_,  options_.cache_directory,   options_.host,
                      options_.product, *pinned_manifest_,          pinned_text_,
                      package,          previous_cache_directories_};
    try {
      // Worker thread: inspects, then posts its outcome to OnInspected.
      worker_ = std::thread([this, job = std::move(job)] {
        auto* event = new wxThreadEvent(wxEVT_THREAD);
        event->SetPayload(InspectGuarded(job, cancel_));
        wxQueueEvent(this, event);
      });
    } catch (const std::system_error&) {
      lock_.reset();
      throw kWorkerUnavailable();
    }
  } catch (const PreflightError& error) {
    // The release has nothing for this host (any more): the next attempt fetches again.
    if (error.code() == "no-version") {
      pinned_manifest_.reset();
      pinned_text_.clear();
    }
    Fail(error);
  } catch (const fs::filesystem_error&) {
    Fail(kTargetIdentity());
  }
}

// GUI thread. Step 6: the worker has posted its outcome.
void PreflightService::OnInspected(wxThreadEvent& event) {
  if (worker_.joinable()) worker_.join();
  const Outcome outcome = event.GetPayload<Outcome>();
  if (cancel_) {
    lock_.reset();
    Publish(Stage::Cancelled);
  } else if (outcome.error) {
    Fail(*outcome.error);
  } else {
    previous_cache_directories_.clear();
    const std::shared_ptr<const PreflightResult>& result = outcome.result;
    InstallStatus status;
    status.stage = Stage::PreflightReady;
    status.preflight = result;
    status.message = Wide("预检完成，已固定版本 " + result->manifest.version +
                          (result->inspection.needs_elevation ? "；安装时需要系统授权。" : "。"));
    state_.SetStatus(std::move(status));
    if (on_ready && !cancel_) on_ready(result);
  }
  Changed();
}

// GUI thread.
void PreflightService::Fail(const PreflightError& error) {
  lock_.reset();
  InstallStatus status;
  status.stage = Stage::Error;
  status.message = Wide(error.what());
  status.code = error.code();
  status.retryable = error.retryable() || NeedsPathSelection(error.code());
  state_.SetStatus(std::move(status));
}

// GUI thread. Routed by the code of the failure the state shows.
void PreflightService::Retry() {
  if (request_active_ || worker_.joinable()) return;
  cancel_ = false;
  const std::string code = state_.status().code;
  if (code == "download-missing") {
    // The pinned release is gone from the server: start over with a fresh manifest.
    lock_.reset();
    pinned_manifest_.reset();
    pinned_text_.clear();
    started_ = true;
    Publish(Stage::Fetching);
    Refresh();
  } else if (!NeedsPathSelection(code)) {
    if (pinned_manifest_) {
      Inspect();
    } else {
      Publish(Stage::Fetching);
      Refresh();
    }
  } else {
    // The user must choose another place.
    lock_.reset();
    if (options_.host.platform == "windows" && code == "installed-unknown" && on_suggest_path) {
      const fs::path location = fs::path(requested_path_).lexically_normal();
      const fs::path product_directory = ProductDirectory(location);
      const fs::path suggestion = SuggestedWindowsDirectory(product_directory, options_.product,
                                                            product_directory == location);
      on_suggest_path(Wide(suggestion.string()));
    }
    Publish(Stage::Location);
  }
}

// GUI thread. A running request or worker reports Cancelled when it ends.
void PreflightService::Cancel() {
  cancel_ = true;
  if (request_active_) {
    if (!request_error_) AbortRequest(kFetchCancelled());
    return;
  }
  if (worker_.joinable()) return;
  lock_.reset();
  Publish(Stage::Cancelled);
  Changed();
}

// GUI thread.
bool PreflightService::ChangeCacheDirectory(std::filesystem::path directory) {
  if (worker_.joinable()) return false;
  previous_cache_directories_.push_back(std::move(options_.cache_directory));
  options_.cache_directory = std::move(directory);
  return true;
}

// GUI thread.
bool PreflightService::RestartForSameLocation() {
  if (request_active_ || worker_.joinable()) return false;
  lock_.reset();
  Start(Wide(requested_path_));
  return true;
}

void PreflightService::Publish(Stage stage) {
  InstallStatus status;
  status.stage = stage;
  state_.SetStatus(std::move(status));
}

void PreflightService::Changed() {
  if (on_changed) on_changed();
}

}  // namespace installer

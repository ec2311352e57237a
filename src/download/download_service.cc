#include "download/download_service.h"

#include <wx/any.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <system_error>
#include <utility>

#include "common/failure_row.h"
#include "manifest/artifact_rules.h"
#include "manifest/url_rules.h"
#include "platform/host/thread_priority.h"
#include "platform/macos/secure_manifest_request.h"

namespace installer {
namespace {

using net::WebRequest;
using Clock = std::chrono::steady_clock;

constexpr int kPollTimerId = 1;
constexpr int kRetryTimerId = 2;
constexpr int kPollIntervalMs = 100;
constexpr int kAuthorizeTimeoutMs = 15000;
constexpr std::int64_t kFreshMarginSeconds = 30;
constexpr int kRateWaitBudgetMs = 60000;
constexpr int kMaxAttempts = 3;

constexpr FailureRow kApiUnconfigured{"api-unconfigured",
                                      "正式下载授权地址尚未配置，请使用本地测试入口。", false};
constexpr FailureRow kNetworkUnavailable{"network-unavailable", "系统网络服务不可用。", true};
constexpr FailureRow kRequestUnavailable{"network-unavailable", "无法创建下载请求。", true};
constexpr FailureRow kNetworkPolicy{"network-policy", "无法启用安全下载策略。", false};
constexpr FailureRow kUnreachable{"download-network", "无法连接下载服务器，请检查网络。", true};
constexpr FailureRow kInterrupted{"download-network", "下载连接已中断，请检查网络。", true};
constexpr FailureRow kEndedEarly{"download-network", "下载连接提前结束，正在保留断点。", true};
constexpr FailureRow kStalled{"download-timeout", "下载连接超时，请检查网络。", true};
constexpr FailureRow kCacheInvalid{"cache-invalid", "无法准备下载缓存。", true};
constexpr FailureRow kWorkFailed{"disk-write", "读取或保存下载缓存失败。", true};
constexpr FailureRow kWriteFailed{"disk-write", "写入下载缓存失败。", true};
constexpr FailureRow kSaveFailed{"disk-write", "保存下载文件失败。", true};
constexpr FailureRow kResetFailed{"disk-write", "无法清理无效下载断点。", true};

constexpr char kReadyMessage[] = "安装包已下载并通过大小和 SHA-256 校验。";

// The failures that end the current attempt but may pass with the next one.
bool RetriedAutomatically(const std::string& code) {
  return code == "download-network" || code == "download-timeout" || code == "download-http" ||
         code == "authorize-gateway" || code == "download-range" || code == "download-identity" ||
         code == "download-size";
}

// The failures after which the partial bytes cannot be trusted.
bool InvalidatesPartial(const std::string& code) {
  return code == "download-range" || code == "download-identity" || code == "download-size";
}

wxString Wide(const char* text) { return wxString::FromUTF8(text); }

std::string Header(const net::WebResponse& response, const char* name) {
  return response.GetHeader(name).utf8_string();
}

}  // namespace

wxDEFINE_EVENT(EVT_DOWNLOAD_WORK, wxThreadEvent);

// Carried from the worker to the GUI thread.
struct DownloadService::WorkResult {
  bool complete = false;
  std::optional<PreflightError> error;
};

void SpeedMeter::Reset(TimePoint now) {
  samples_.clear();
  samples_.push_back({now, 0});
  computed_.reset();
  speed_ = 0.0;
}

double SpeedMeter::Measure(TimePoint now, std::uint64_t bytes) {
  using Seconds = std::chrono::duration<double>;
  constexpr auto kWindow = std::chrono::seconds(3);
  if (samples_.empty()) samples_.push_back({now, 0});
  if (samples_.back().time >= now) return speed_;
  samples_.push_back({now, bytes});
  const TimePoint window_start = now - kWindow;
  while (samples_.size() > 2 && samples_[1].time <= window_start) samples_.pop_front();
  if (!computed_ || now - *computed_ >= std::chrono::seconds(1)) {
    const Sample& oldest = samples_.front();
    if (oldest.time < window_start) {
      const Sample& next = samples_[1];
      const double share = Seconds(window_start - oldest.time) / Seconds(next.time - oldest.time);
      const double at_start = static_cast<double>(oldest.bytes) +
                              (static_cast<double>(next.bytes) - oldest.bytes) * share;
      speed_ = (static_cast<double>(bytes) - at_start) / Seconds(kWindow).count();
    } else {
      speed_ = static_cast<double>(bytes - oldest.bytes) / Seconds(now - oldest.time).count();
    }
    computed_ = now;
  }
  return speed_;
}

// GUI thread.
DownloadService::DownloadService(InstallerState& state, DownloadOptions options)
    : state_(state),
      options_(std::move(options)),
      web_client_(net::WebSession::New()),
      poll_timer_(this, kPollTimerId),
      retry_timer_(this, kRetryTimerId) {
  if (!options_.api_origin.empty()) {
    authorizer_ = std::make_unique<DownloadAuthorizer>(options_.api_origin, options_.local_test,
                                                       kAuthorizeTimeoutMs, options_.preview_token);
    authorizer_->on_outcome = [this](AuthorizeOutcome outcome) { Authorized(std::move(outcome)); };
  }
  Bind(net::EVT_WEBREQUEST_STATE, &DownloadService::OnNetwork, this);
  Bind(wxEVT_TIMER, &DownloadService::OnTimer, this);
  Bind(EVT_DOWNLOAD_WORK, &DownloadService::OnWorkResult, this);
}

// GUI thread. Closing the session first stops the delivery thread, so no chunk reaches the
// cache while it goes away.
DownloadService::~DownloadService() {
  cancel_ = true;
  web_client_.Close();
  if (worker_.joinable()) worker_.join();
  poll_timer_.Stop();
  retry_timer_.Stop();
  authorizer_.reset();
}

DownloadService::TimePoint DownloadService::Now() const {
  return options_.clock ? options_.clock() : Clock::now();
}

// GUI thread.
void DownloadService::Start(std::shared_ptr<const PreflightResult> preflight) {
  if (running_ || !preflight) return;
  preflight_ = std::move(preflight);
  result_ = std::make_shared<DownloadResult>();
  result_->preflight = preflight_;
  attempts_ = 0;
  index_ = 0;
  received_ = 0;
  hashed_ = 0;
  completed_ = 0;
  total_ = 0;
  signed_.reset();
  reauthorized_ = false;
  rate_wait_ms_ = 0;
  cache_.reset();
  cancel_ = false;
  running_ = true;
  try {
    for (const ReleaseFile& file : preflight_->package.files) {
      total_ = CheckedAdd(total_, file.bytes);
    }
  } catch (const PreflightError& error) {
    Failed(error, false);
    return;
  }
  Prepare();
}

// GUI thread.
void DownloadService::Retry() {
  if (!running_ && preflight_) Start(preflight_);
}

// GUI thread. Also the target of the retry timer: the next step of the current artifact.
void DownloadService::Prepare() {
  if (cancel_) {
    FinishCancelled();
    return;
  }
  const std::vector<ReleaseFile>& files = preflight_->package.files;
  if (index_ == files.size()) {
    running_ = false;
    received_ = 0;
    Publish(Stage::DownloadReady, Wide(kReadyMessage));
    if (on_complete) on_complete(result_);
    Idle();
    return;
  }
  if (!cache_) {
    try {
      cache_ = std::make_unique<DownloadCache>(*preflight_, index_);
    } catch (const PreflightError& error) {
      Failed(error, false);
      return;
    } catch (const std::exception&) {
      Failed(kCacheInvalid(), false);
      return;
    }
  }
  cache_->write_override = options_.write_override;
  const std::uint64_t size = files[index_].bytes;
  cache_->progress = [this, size](std::uint64_t bytes) { hashed_ = std::min(bytes, size); };
  Publish(Stage::Preparing, wxString());
  Worker(false);
}

// GUI thread. Prepares or verifies the cache on a thread of its own.
void DownloadService::Worker(bool verify) {
  hashed_ = 0;
  // Hashing what the cache already holds counts once the bytes are accepted: a payload that
  // is refused and downloaded again must not have moved the bar.
  hash_counts_ = verify;
  poll_timer_.Start(kPollIntervalMs);
  DownloadCache* cache = cache_.get();
  try {
    worker_ = std::thread([this, cache, verify] {
      host::LowerThreadPriority();
      WorkResult work;
      try {
        if (verify) {
          cache->Verify(cancel_);
          work.complete = true;
        } else {
          work.complete = cache->Prepare(cancel_);
        }
      } catch (const PreflightError& error) {
        work.error = error;
      } catch (const std::exception&) {
        work.error = kWorkFailed();
      }
      auto* event = new wxThreadEvent(EVT_DOWNLOAD_WORK);
      event->SetPayload(work);
      wxQueueEvent(this, event);
    });
  } catch (const std::system_error&) {
    poll_timer_.Stop();
    FlushLater();
    Failed(kWorkFailed(), false);
  }
}

// GUI thread. The partial of an attempt that stopped short goes to the medium on the flush
// thread: its flush may take long on a slow volume, and the next attempt's preparation and
// the digest before promotion find a torn tail anyway.
void DownloadService::FlushLater() {
  if (cache_) flushes_.Hand(cache_->DetachPartial());
}

// GUI thread.
void DownloadService::OnWorkResult(wxThreadEvent& event) {
  if (worker_.joinable()) worker_.join();
  poll_timer_.Stop();
  const WorkResult work = event.GetPayload<WorkResult>();
  if (cancel_) {
    FinishCancelled();
    return;
  }
  if (work.error) {
    Failed(*work.error, false);
    return;
  }
  received_ = cache_->written();
  if (!work.complete) {
    Request();
    return;
  }
  try {
    completed_ = CheckedAdd(completed_, cache_->file().bytes);
  } catch (const PreflightError& error) {
    Failed(error, false);
    return;
  }
  result_->files.push_back(cache_->payload_path());
  received_ = 0;
  hashed_ = 0;
  ++index_;
  attempts_ = 0;
  reauthorized_ = false;
  rate_wait_ms_ = 0;
  cache_.reset();
  Prepare();
}

// GUI thread. A signed URL unless a fresh one is at hand.
void DownloadService::Request() {
  const ReleaseFile& file = cache_->file();
  try {
    ValidateUrl(file.url, options_.local_test);
    if (authorizer_) {
      if (signed_ && signed_->source == file.url && Fresh(*signed_, Now(), kFreshMarginSeconds)) {
        Send(signed_->url);
        return;
      }
      signed_.reset();
      authorizer_->Start(*preflight_, file);
    } else if (options_.local_test) {
      Send(file.url);
    } else {
      throw kApiUnconfigured();
    }
  } catch (const PreflightError& error) {
    Failed(error, false);
  }
}

// GUI thread. The ranged GET bound to the cached entity tag.
void DownloadService::Send(const std::string& url) {
  try {
    if (!web_client_.IsOpened()) throw kNetworkUnavailable();
    ++request_id_;
    WebRequest request =
        web_client_.CreateRequest(this, wxString::FromUTF8(url.data(), url.size()), request_id_);
    if (!request.IsOk()) throw kRequestUnavailable();
    request.SetStorage(WebRequest::Storage_None);
    request.ConsumeDataOnDeliveryThread();  // QueueEvent writes each chunk before it returns
    request.SetHeader("Accept-Encoding", "identity");
    const std::uint64_t offset = received_;
    if (offset > 0) {
      request.SetHeader("Range", "bytes=" + std::to_string(offset) + "-");
      // The tag's bytes as the server sent them: it compares them byte for byte.
      request.SetHeaderBytes("If-Match", cache_->etag());
    }
    {
      std::lock_guard lock(mutex_);
      pending_.reset();
      accepted_ = false;
      request_bytes_ = 0;
      current_url_ = url;
      last_data_ = Now();
      meter_.Reset(last_data_);
      delivering_id_ = request_id_;
    }
    request_ = std::move(request);
    in_flight_ = true;
    stopping_ = false;
    speed_ = 0.0;
    ++attempts_;
    poll_timer_.Start(kPollIntervalMs);
    Publish(Stage::Downloading, wxString());
    request_.Start();
  } catch (const PreflightError& error) {
    Failed(error, false);
  }
}

// GUI thread.
void DownloadService::Authorized(AuthorizeOutcome outcome) {
  if (cancel_) {
    FinishCancelled();
    return;
  }
  if (outcome.url) {
    signed_ = std::move(outcome.url);
    Send(signed_->url);
    return;
  }
  const PreflightError& error = *outcome.error;
  const int wait_ms = outcome.retry_after > 0 ? outcome.retry_after * 1000 : 0;
  const bool limited = error.code() == "authorize-limited" && wait_ms > 0 &&
                       rate_wait_ms_ + wait_ms <= kRateWaitBudgetMs;
  if (limited || error.code() == "authorize-gateway") FlushLater();
  if (limited) {
    rate_wait_ms_ += wait_ms;
    ScheduleRetry(wait_ms);
    Publish(Stage::RetryWaiting,
            wxString::Format(Wide("下载请求较多，%d 秒后重新申请..."), outcome.retry_after));
  } else if (error.code() == "authorize-gateway") {
    ++attempts_;
    Failed(error, true);
  } else {
    Failed(error, false);
  }
}

// Under mutex_, on whichever thread meets the response first.
void DownloadService::Accepted(const net::WebResponse& response) {
  if (accepted_) return;
  if (!response.IsOk() || response.GetStatus() == 0) throw kUnreachable();
  DownloadResponse answer;
  answer.status = response.GetStatus();
  answer.url = response.GetURL().utf8_string();
  answer.content_range = Header(response, "Content-Range");
  answer.content_length = Header(response, "Content-Length");
  answer.etag = response.GetHeaderBytes("ETag");
  answer.content_encoding = Header(response, "Content-Encoding");
  cache_->Accept(answer, current_url_);
  received_ = cache_->written();
  accepted_ = true;
}

// Delivery thread, under mutex_: the response is judged before its first byte is written.
void DownloadService::Chunk(const net::WebRequestEvent& event) {
  if (cancel_ || pending_ || event.GetId() != delivering_id_ || !cache_) return;
  try {
    Accepted(event.GetResponse());
    const std::size_t size = event.GetDataSize();
    cache_->Write(static_cast<const char*>(event.GetDataBuffer()), size);
    received_ = cache_->written();
    request_bytes_ += size;
    last_data_ = Now();
  } catch (const PreflightError& error) {
    pending_ = error;
  } catch (const std::exception&) {
    pending_ = kWriteFailed();
  }
}

// Delivery thread for data events, which never reach the GUI thread; any thread otherwise.
void DownloadService::QueueEvent(wxEvent* event) {
  if (event->GetEventType() != net::EVT_WEBREQUEST_DATA) {
    wxEvtHandler::QueueEvent(event);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    Chunk(*static_cast<net::WebRequestEvent*>(event));
  }
  // The chunk lives in the client's receive buffer only until this returns.
  delete event;
}

// GUI thread.
void DownloadService::OnNetwork(net::WebRequestEvent& event) {
  if (event.GetId() != request_id_) return;
  const WebRequest::State state = event.GetState();
  if (state == WebRequest::State_Active) {
    if (!SecureManifestRequest(event.GetRequest())) {
      {
        std::lock_guard lock(mutex_);
        if (!pending_) pending_ = kNetworkPolicy();
      }
      StopRequest();
    }
    return;
  }
  if (state == WebRequest::State_Idle || !in_flight_) return;

  in_flight_ = false;
  poll_timer_.Stop();
  request_ = WebRequest();
  std::optional<PreflightError> error;
  {
    std::lock_guard lock(mutex_);
    delivering_id_ = 0;
    try {
      if (pending_) {
        error = pending_;
      } else if (!cancel_) {
        Accepted(event.GetResponse());
        if (state != WebRequest::State_Completed) throw kInterrupted();
        if (cache_->written() != cache_->file().bytes) throw kEndedEarly();
      }
    } catch (const PreflightError& failure) {
      error = failure;
    } catch (const std::exception&) {
      error = kSaveFailed();
    }
    // A complete artifact is flushed by the verification worker, what stops short by the
    // flush thread: waiting here for the data to reach the disk would freeze the window.
    if (error || cancel_) FlushLater();
  }
  if (cancel_) {
    FinishCancelled();
  } else if (error && error->code() == "download-forbidden" && authorizer_ && !reauthorized_) {
    // The signed URL was refused: one new authorization, not counted as an attempt.
    reauthorized_ = true;
    signed_.reset();
    --attempts_;
    Prepare();
  } else if (error) {
    Failed(*error, true);
  } else {
    Publish(Stage::Verifying, wxString());
    Worker(true);
  }
}

// GUI thread.
void DownloadService::OnTimer(wxTimerEvent& event) {
  if (event.GetId() == kPollTimerId) {
    Poll();
  } else if (event.GetId() == kRetryTimerId) {
    Prepare();
  }
}

// GUI thread, every 100 ms: progress, speed and the stall watch. Never waits on mutex_:
// progress and speed come from atomics, so every tick reports them; a pending failure and
// the stall watch wait for a tick that finds the lock free.
void DownloadService::Poll() {
  if (worker_.joinable()) {
    if (!cancel_) Publish(hashed_ > 0 ? Stage::Verifying : state_.status().stage, wxString());
    return;
  }
  bool failing = false;
  {
    std::unique_lock lock(mutex_, std::try_to_lock);
    const TimePoint now = Now();
    speed_ = meter_.Measure(now, request_bytes_);
    if (lock.owns_lock()) {
      if (!pending_ && now - last_data_ > std::chrono::milliseconds(options_.stall_timeout_ms)) {
        pending_ = kStalled();
      }
      failing = pending_.has_value();
    }
  }
  if (failing) {
    StopRequest();
    return;
  }
  if (cancel_) return;
  Publish(Stage::Downloading, wxString());
}

void DownloadService::StopRequest() {
  if (in_flight_ && !stopping_) {
    stopping_ = true;
    request_.Cancel();
  }
}

void DownloadService::ScheduleRetry(int wait_ms) {
  retry_wait_ms_ = wait_ms;
  const double scaled = std::max(0.0, wait_ms * options_.timer_scale);
  retry_timer_.StartOnce(std::max(1, static_cast<int>(std::lround(scaled))));
}

// GUI thread.
void DownloadService::Failed(const PreflightError& error, bool allow_retry) {
  poll_timer_.Stop();
  if (InvalidatesPartial(error.code()) && cache_) {
    try {
      cache_->Reset();
      received_ = 0;
    } catch (const std::exception&) {
      Failed(kResetFailed(), false);
      return;
    }
  }
  if (allow_retry && RetriedAutomatically(error.code()) && error.retryable() &&
      attempts_ <= kMaxAttempts - 1) {
    ScheduleRetry(options_.retry_delay_ms << std::max(0, attempts_ - 1));
    Publish(Stage::RetryWaiting, wxString::Format(Wide("连接中断，正在重试（%u/%u）..."),
                                                  static_cast<unsigned>(attempts_ + 1),
                                                  static_cast<unsigned>(kMaxAttempts)));
    return;
  }
  running_ = false;
  InstallStatus status;
  status.stage = Stage::Error;
  status.message = wxString::FromUTF8(error.what());
  status.code = error.code();
  status.retryable = error.retryable();
  status.preflight = preflight_;
  state_.SetStatus(std::move(status));
  Idle();
}

// GUI thread.
void DownloadService::Cancel() {
  if (!running_) {
    InstallStatus status;
    status.stage = Stage::Cancelled;
    state_.SetStatus(std::move(status));
    Idle();
    return;
  }
  cancel_ = true;
  retry_timer_.Stop();
  if (in_flight_ && !stopping_) {
    StopRequest();
  } else if (in_flight_) {
    // The request is already stopping; its final state finishes.
  } else if (authorizer_ && authorizer_->in_flight()) {
    authorizer_->Cancel();
  } else if (!worker_.joinable()) {
    FinishCancelled();
  }
}

// GUI thread.
void DownloadService::FinishCancelled() {
  if (cache_) {
    std::lock_guard lock(mutex_);
    FlushLater();
  }
  running_ = false;
  poll_timer_.Stop();
  retry_timer_.Stop();
  Publish(Stage::Cancelled, wxString());
  Idle();
}

// GUI thread. One complete snapshot of the run.
void DownloadService::Publish(Stage stage, const wxString& message) {
  InstallStatus status;
  status.stage = stage;
  const std::uint64_t received = received_;
  const std::uint64_t hashed = hash_counts_ ? hashed_.load() : 0;
  status.received_bytes = completed_ + received;
  status.total_bytes = total_;
  status.speed = stage == Stage::Downloading ? speed_ : 0.0;
  status.message = message;
  status.preflight = preflight_;
  if (stage == Stage::DownloadReady) status.download = result_;
  if (total_ == 0) {
    status.fraction = -1.0;
  } else if (stage == Stage::DownloadReady) {
    status.fraction = 0.8;
  } else {
    const double total = static_cast<double>(total_);
    status.fraction = 0.02 +
                      0.70 * static_cast<double>(completed_ + std::max(received, hashed)) / total +
                      0.08 * static_cast<double>(completed_ + hashed) / total;
  }
  state_.SetStatus(std::move(status));
}

void DownloadService::Idle() {
  if (on_idle) on_idle();
}

}  // namespace installer

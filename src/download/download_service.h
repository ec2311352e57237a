#pragma once

#include <wx/event.h>
#include <wx/timer.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/preflight_error.h"
#include "download/background_flush.h"
#include "download/download_authorizer.h"
#include "download/download_cache.h"
#include "net/web_request.h"
#include "net/web_request_event.h"
#include "net/web_response.h"
#include "net/web_session.h"
#include "primitives/download_result.h"
#include "primitives/preflight_records.h"
#include "state/installer_state.h"

namespace installer {

struct DownloadOptions {
  bool local_test = false;
  std::string api_origin;  // empty: no authorizer
  std::string preview_token;
  int stall_timeout_ms = 15000;
  int retry_delay_ms = 1000;
  // When set, the cache writes body chunks through it (the application leaves it empty).
  CacheWriteFunction write_override;
  // The time the service reads; empty means the steady clock. Must be callable from any
  // thread.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Every wait of the retry timer lasts this fraction of the time it announces and counts
  // (1 in the application), so a run can be replayed faster than real time.
  double timer_scale = 1.0;
};

// Bytes per second of one request over a sliding window of three seconds, recomputed at most
// once a second.
class SpeedMeter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  void Reset(TimePoint now);
  double Measure(TimePoint now, std::uint64_t bytes);

 private:
  struct Sample {
    TimePoint time;
    std::uint64_t bytes;
  };
  std::deque<Sample> samples_;
  std::optional<TimePoint> computed_;
  double speed_ = 0.0;
};

// Turns a preflight result into a download result: per artifact, in manifest order, the
// cache is prepared on a worker, a signed URL obtained unless a fresh one is at hand, the
// missing bytes fetched with a ranged GET bound to the cached entity tag, and the whole
// verified on a worker. Reports only through the installer state and the callbacks.
//
// Threads: public calls, timers, state events, authorization outcomes and worker results
// run on the GUI thread; body chunks are accepted and written on the HTTP client's delivery
// thread under mutex_ (see QueueEvent), which the GUI thread's poll only tries.
class DownloadService : public wxEvtHandler {
 public:
  DownloadService(InstallerState& state, DownloadOptions options);
  ~DownloadService() override;

  DownloadService(const DownloadService&) = delete;
  DownloadService& operator=(const DownloadService&) = delete;

  // Set by the application; an empty callback is skipped.
  std::function<void()> on_idle;
  std::function<void(std::shared_ptr<const DownloadResult>)> on_complete;

  void Start(std::shared_ptr<const PreflightResult> preflight);
  void Retry();
  void Cancel();

  bool running() const { return running_; }
  // The wait, in milliseconds as announced, of the retry last scheduled.
  int retry_wait_ms() const { return retry_wait_ms_; }

  // Delivery thread for data events (consumed here); every other event is queued as usual.
  void QueueEvent(wxEvent* event) override;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct WorkResult;

  TimePoint Now() const;
  void Prepare();
  void Worker(bool verify);
  void FlushLater();
  void OnWorkResult(wxThreadEvent& event);
  void Request();
  void Send(const std::string& url);
  void Authorized(AuthorizeOutcome outcome);
  // REQUIRES: mutex_ held.
  void Accepted(const net::WebResponse& response);
  // REQUIRES: mutex_ held.
  void Chunk(const net::WebRequestEvent& event);
  void OnNetwork(net::WebRequestEvent& event);
  void OnTimer(wxTimerEvent& event);
  void Poll();
  void Failed(const PreflightError& error, bool allow_retry);
  void FinishCancelled();
  void Publish(Stage stage, const wxString& message);
  void StopRequest();
  void ScheduleRetry(int wait_ms);
  void Idle();

  InstallerState& state_;
  DownloadOptions options_;
  net::WebSession web_client_;
  net::WebRequest request_;
  wxTimer poll_timer_;
  wxTimer retry_timer_;
  std::shared_ptr<const PreflightResult> preflight_;
  std::shared_ptr<DownloadResult> result_;
  std::unique_ptr<DownloadCache> cache_;
  BackgroundFlush flushes_;
  std::unique_ptr<DownloadAuthorizer> authorizer_;
  std::optional<SignedUrl> signed_;
  std::string current_url_;
  std::thread worker_;
  std::atomic<bool> cancel_{false};

  std::mutex mutex_;
  // Guarded by mutex_.
  std::optional<PreflightError> pending_;
  bool accepted_ = false;
  TimePoint last_data_;
  int delivering_id_ = 0;  // the request whose chunks are written; 0 for none

  // Written under mutex_ but read by the poll without it: the delivery thread holds the
  // lock for every chunk it writes, and a poll that had to win it would miss ticks.
  std::atomic<std::uint64_t> request_bytes_{0};
  std::atomic<std::uint64_t> received_{0};
  SpeedMeter meter_;  // GUI thread only
  std::atomic<std::uint64_t> hashed_{0};
  // Whether hashed_ counts as progress: only while downloaded bytes are verified.
  bool hash_counts_ = false;
  std::uint64_t completed_ = 0;
  std::uint64_t total_ = 0;
  double speed_ = 0.0;
  int request_id_ = 0;
  std::size_t index_ = 0;
  int attempts_ = 0;
  int rate_wait_ms_ = 0;
  int retry_wait_ms_ = 0;
  bool running_ = false;
  bool in_flight_ = false;
  bool stopping_ = false;
  bool reauthorized_ = false;
};

}  // namespace installer

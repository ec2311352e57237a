#include "install/install_service.h"

#include <wx/any.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <string>
#include <system_error>
#include <utility>

#include "download/cache_pruning.h"
#include "install_rules/failure_catalogue.h"
#include "primitives/install_path.h"

namespace installer {
namespace {

wxDEFINE_EVENT(EVT_INSTALL_OUTCOME, wxThreadEvent);

struct Failure {
  const char* code;
  const char* message;
  bool retryable;

  PreflightError operator()() const { return PreflightError(code, message, retryable); }
};

constexpr Failure kCancelled{"cancelled", "已取消安装。", false};
constexpr Failure kInstallFailed{"install-failed", "安装或落地核验失败；请保留恢复记录并重试。",
                                 true};
constexpr Failure kLaunchFailed{"launch-failed", "无法确认应用启动，请从安装目录打开。", false};
constexpr const char* kInstalledPrefix = "文件已安装。";
constexpr const char* kAuthorizationCancelled = "未完成系统授权，安装未开始。可点击重试重新授权。";

// Progress reports that move the bar by less than this are dropped.
constexpr double kProgressStep = 0.001;

wxString Wide(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }

bool IsIntermediate(Stage stage) {
  return stage == Stage::Verifying || stage == Stage::Authorizing || stage == Stage::Installing ||
         stage == Stage::Launching;
}

InstallService::Outcome Intermediate(Stage stage, double fraction = -1.0) {
  InstallService::Outcome outcome;
  outcome.stage = stage;
  outcome.fraction = fraction;
  return outcome;
}

// Removes the installed download on a thread of its own; without a thread to spare, at once.
std::future<void> RemoveInBackground(const PreflightResult& preflight) {
  try {
    return std::async(std::launch::async, [&preflight] { RemoveInstalledDownload(preflight); });
  } catch (const std::system_error&) {
    RemoveInstalledDownload(preflight);
    return {};
  }
}

}  // namespace

// GUI thread.
InstallService::InstallService(InstallerState& state, std::unique_ptr<InstallBackend> backend,
                               bool launch_after_install)
    : state_(state), backend_(std::move(backend)), launch_after_install_(launch_after_install) {
  Bind(EVT_INSTALL_OUTCOME, &InstallService::OnOutcome, this);
}

// GUI thread. Outcomes still queued are dropped with the handler.
InstallService::~InstallService() {
  cancel_ = true;
  if (worker_.joinable()) worker_.join();
  backend_.reset();
}

// GUI thread.
void InstallService::Start(std::shared_ptr<const DownloadResult> download) {
  if (running_ || !download) return;
  download_ = std::move(download);
  cancel_ = false;
  committed_ = false;
  running_ = true;
  Publish(Stage::Verifying, wxString());
  Outcome not_started;
  not_started.error = kInstallFailed();
  StartWorker(&InstallService::RunInstall, not_started);
}

// GUI thread.
void InstallService::Retry() {
  if (!running_ && download_) Start(download_);
}

// GUI thread. The worker notices the flag before it commits. An idle service has nothing
// that would report the cancellation later: a retry that was not carried out (a recovery
// choice put away) leaves the run waiting in Preparing until it ends here.
void InstallService::Cancel() {
  if (!running_) {
    PublishOutcome(Snapshot(Stage::Cancelled, wxString()));
    if (on_finished) on_finished();
    return;
  }
  if (!committed_) cancel_ = true;
}

// GUI thread.
void InstallService::Launch() {
  if (running_ || !download_ || state_.status().stage != Stage::Success) return;
  running_ = true;
  committed_ = true;
  Publish(Stage::Launching, wxString());
  Outcome not_started;
  not_started.launch_attempted = true;
  not_started.error = kLaunchFailed();
  StartWorker(&InstallService::RunLaunch, not_started);
}

// GUI thread.
void InstallService::Publish(Stage stage, const wxString& message) {
  state_.SetStatus(Snapshot(stage, message));
}

InstallStatus InstallService::Snapshot(Stage stage, const wxString& message) const {
  InstallStatus status;
  status.stage = stage;
  status.message = message;
  if (download_) status.preflight = download_->preflight;
  status.download = download_;
  status.fraction = -1.0;
  return status;
}

// GUI thread. A worker that cannot be started ends the run at once with the worker's own
// failure.
void InstallService::StartWorker(WorkerRun run, const Outcome& if_not_started) {
  try {
    worker_ = std::thread(run, this, download_);
  } catch (const std::system_error&) {
    Finish(if_not_started);
  }
}

// Install worker thread.
void InstallService::RunInstall(std::shared_ptr<const DownloadResult> download) {
  Post(InstallSteps(*download));
}

// Install worker thread: the eleven steps, stopping at the first error.
InstallService::Outcome InstallService::InstallSteps(const DownloadResult& download) {
  InstallBackend& backend = *backend_;
  Outcome outcome;
  try {
    backend.progress = ProgressPublisher(Stage::Verifying, 0.80, 0.07);
    backend.progress(0.0);
    backend.Prepare(download, cancel_);
    if (cancel_) throw kCancelled();
    committed_ = true;
    // A Cancel that raced with the commit still wins; from here on none does.
    if (cancel_) throw kCancelled();

    if (backend.NeedsPrivilege(download)) Post(Intermediate(Stage::Authorizing));
    outcome.exit_status =
        backend.Install(download, [this] { Post(Intermediate(Stage::Installing)); });
    const int result = DecodeInstallExit(outcome.exit_status);
    if (result == 4) {
      outcome.error = PackageFailure(outcome.exit_status, download, backend.LastFailureDetail());
    } else if (result != 3) {
      backend.progress = ProgressPublisher(Stage::Installing, 0.97, 0.02);
      backend.VerifyInstalled(download);
      backend.progress = nullptr;
      // The consumed download goes while the application starts: the removal of a large
      // file waits on the disk, the launch's check on the processor. It is over before the
      // outcome, whatever the launch gives.
      std::future<void> removal;
      if (download.preflight) removal = RemoveInBackground(*download.preflight);
      if (launch_after_install_ && result != 2) {
        Post(Intermediate(Stage::Launching));
        outcome.launch_attempted = true;
        backend.Launch(download);
        outcome.launched = true;
      }
      if (removal.valid()) removal.get();
    }
  } catch (const PreflightError& error) {
    outcome.error = error;
  } catch (...) {
    outcome.error = kInstallFailed();
  }
  backend.progress = nullptr;
  return outcome;
}

// Launch worker thread.
void InstallService::RunLaunch(std::shared_ptr<const DownloadResult> download) {
  Outcome outcome;
  outcome.launch_attempted = true;
  try {
    backend_->Launch(*download);
    outcome.launched = true;
  } catch (const PreflightError& error) {
    outcome.error = error;
  } catch (...) {
    outcome.error = kLaunchFailed();
  }
  Post(outcome);
}

// Worker thread: the backend's progress for one phase, mapped to base..base+span of the bar.
// The last report always passes so the phase visibly completes.
std::function<void(double)> InstallService::ProgressPublisher(Stage stage, double base,
                                                              double span) {
  return [this, stage, base, span, last = -1.0](double part) mutable {
    // A report outside 0..1 would be refused by the state.
    if (std::isnan(part)) return;
    part = std::clamp(part, 0.0, 1.0);
    const double fraction = base + span * part;
    if (part < 1.0 && fraction - last < kProgressStep) return;
    last = fraction;
    Post(Intermediate(stage, fraction));
  };
}

// Worker thread.
void InstallService::Post(const Outcome& outcome) {
  auto* event = new wxThreadEvent(EVT_INSTALL_OUTCOME);
  event->SetPayload(outcome);
  wxQueueEvent(this, event);
}

// GUI thread.
void InstallService::OnOutcome(wxThreadEvent& event) {
  const Outcome outcome = event.GetPayload<Outcome>();
  if (IsIntermediate(outcome.stage)) {
    InstallStatus status = Snapshot(outcome.stage, wxString());
    status.fraction = outcome.fraction;
    state_.SetStatus(std::move(status));
    return;
  }
  if (worker_.joinable()) worker_.join();
  Finish(outcome);
}

void InstallService::PublishOutcome(InstallStatus status) {
  outcome_ = status;
  state_.SetStatus(std::move(status));
}

// GUI thread: publishes the final outcome of a run.
void InstallService::Finish(const Outcome& outcome) {
  running_ = false;
  committed_ = false;
  if (outcome.launch_attempted && outcome.error) {
    // The files are in place; only the start failed.
    InstallStatus status =
        Snapshot(Stage::Success, Wide(kInstalledPrefix + std::string(outcome.error->what())));
    status.code = "launch-failed";
    status.retryable = false;
    PublishOutcome(std::move(status));
  } else if (outcome.error) {
    const PreflightError& error = *outcome.error;
    InstallStatus status =
        Snapshot(error.code() == "cancelled" ? Stage::Cancelled : Stage::Error, Wide(error.what()));
    state_.SetStatus(status);
    status.code = error.code();
    // The user can choose another location for what the location caused.
    status.retryable = error.retryable() || NeedsPathSelection(error.code());
    PublishOutcome(std::move(status));
  } else {
    const int result = DecodeInstallExit(outcome.exit_status);
    InstallStatus status = Snapshot(result == 3 ? Stage::Cancelled : Stage::Success, wxString());
    state_.SetStatus(status);
    status.cleanup_pending = result == 1;
    status.reboot_required = result == 2;
    if (result == 3) {
      status.retryable = true;
      status.code = "authorization-cancelled";
      status.message = Wide(kAuthorizationCancelled);
    }
    PublishOutcome(std::move(status));
  }
  if (on_finished) on_finished();
  if (outcome.launched && on_launched) on_launched();
}

}  // namespace installer

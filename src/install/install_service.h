#pragma once

#include <wx/event.h>
#include <wx/string.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "common/preflight_error.h"
#include "install_rules/install_backend.h"
#include "primitives/download_result.h"
#include "state/installer_state.h"

namespace installer {

// The third service: drives the platform's install backend through re-verification, the
// install itself, verification of the installed result, removal of the consumed download and
// the start of the product, and reports every phase to the installer state.
//
// The flow: Start -> install worker (posts intermediate outcomes) -> OnOutcome -> Finish;
// Launch -> launch worker -> OnOutcome -> Finish. Public operations and the handler run on
// the GUI thread; a worker touches only the backend, the two flags and what it was handed,
// and talks to the GUI thread by posting outcomes.
class InstallService : public wxEvtHandler {
 public:
  // One message from a worker to the GUI thread. Verifying, Authorizing, Installing and
  // Launching are intermediate reports; any other stage ends the worker's run.
  struct Outcome {
    Stage stage = Stage::Success;
    std::uint32_t exit_status = 0;  // the Install result; final outcome only
    std::optional<PreflightError> error;
    double fraction = -1.0;  // negative: none
    bool launch_attempted = false;
    bool launched = false;
  };

  InstallService(InstallerState& state, std::unique_ptr<InstallBackend> backend,
                 bool launch_after_install);
  // Cancels (which a committed install ignores), waits for the worker and destroys the
  // backend; no outcome reaches the state afterwards.
  ~InstallService() override;

  InstallService(const InstallService&) = delete;
  InstallService& operator=(const InstallService&) = delete;

  // Set by the application; an empty callback is skipped.
  std::function<void()> on_finished;  // after every final outcome was published
  std::function<void()> on_launched;  // then, when the product was started

  // Installs `download`; ignored while a worker runs.
  void Start(std::shared_ptr<const DownloadResult> download);
  // Installs the stored download again, from its re-verification on.
  void Retry();
  // Asks the install to stop before it commits; no effect afterwards. Without a run in
  // progress the step ends at once: Cancelled is published.
  void Cancel();
  // Starts the installed product; only from Success, with a stored download and idle.
  void Launch();
  // Hands the state a snapshot of `stage` and `message` for the stored download.
  void Publish(Stage stage, const wxString& message);

  bool IsRunning() const { return running_; }
  // The snapshot of the last final outcome, as handed to the state, which may no longer take
  // it (a run the window abandoned).
  const InstallStatus& outcome() const { return outcome_; }

 private:
  using WorkerRun = void (InstallService::*)(std::shared_ptr<const DownloadResult>);

  void StartWorker(WorkerRun run, const Outcome& if_not_started);
  void RunInstall(std::shared_ptr<const DownloadResult> download);
  void RunLaunch(std::shared_ptr<const DownloadResult> download);
  Outcome InstallSteps(const DownloadResult& download);
  std::function<void(double)> ProgressPublisher(Stage stage, double base, double span);
  void Post(const Outcome& outcome);
  void OnOutcome(wxThreadEvent& event);
  void Finish(const Outcome& outcome);
  InstallStatus Snapshot(Stage stage, const wxString& message) const;
  void PublishOutcome(InstallStatus status);

  InstallerState& state_;
  std::unique_ptr<InstallBackend> backend_;
  const bool launch_after_install_;
  std::shared_ptr<const DownloadResult> download_;
  std::thread worker_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> committed_{false};
  bool running_ = false;
  InstallStatus outcome_;
};

}  // namespace installer

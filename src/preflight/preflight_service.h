#pragma once

#include <wx/event.h>
#include <wx/string.h>
#include <wx/timer.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/preflight_error.h"
#include "manifest/release_manifest.h"
#include "net/web_request.h"
#include "net/web_request_event.h"
#include "net/web_session.h"
#include "primitives/preflight_records.h"
#include "primitives/target_lock.h"
#include "state/installer_state.h"

namespace installer {

// The first of the three services: fetches the release manifest, validates and pins it,
// selects the package, locks the install target and inspects the install, cache and
// temporary locations on a worker thread. Reports only through the installer state and the
// three callbacks below.
//
// The flow: Refresh -> OnNetwork (Active, then the final state) -> Inspect -> worker ->
// OnInspected. Everything runs on the GUI thread except the worker, which reads only the
// copies handed to it and the cancel flag, and posts one thread event back.
class PreflightService : public wxEvtHandler {
 public:
  PreflightService(InstallerState& state, PreflightOptions options);
  // Cancels, joins the worker, closes the HTTP client and releases the target lock; no
  // event reaches the service afterwards.
  ~PreflightService() override;

  PreflightService(const PreflightService&) = delete;
  PreflightService& operator=(const PreflightService&) = delete;

  // Set by the application; an empty callback is skipped.
  std::function<void()> on_changed;  // became idle (request or worker ended, or cancelled)
  std::function<void(const wxString&)> on_suggest_path;
  std::function<void(std::shared_ptr<const PreflightResult>)> on_ready;

  // Starts fetching the manifest in the background; failures are kept until Start.
  void Refresh();
  // The user asks to install into `location`.
  void Start(const wxString& location);
  // The user asks to retry after the failure now shown by the state.
  void Retry();
  void Cancel();
  // Releases the target lock and publishes the failure.
  void Fail(const PreflightError& error);

  // Recovery: the next inspection uses `directory` and removes this release's downloads
  // from the directory used so far. False (nothing changed) while an inspection runs.
  bool ChangeCacheDirectory(std::filesystem::path directory);
  // Recovery: releases the target lock and starts again for the location given last.
  // False (nothing done) while a request or an inspection runs.
  bool RestartForSameLocation();

  // A manifest request or an inspection is running.
  bool IsBusy() const;
  const PreflightOptions& options() const { return options_; }

  // Web-request events (GUI thread).
  void OnNetwork(net::WebRequestEvent& event);
  void OnData(net::WebRequestEvent& event);

 private:
  void OnRequestActive(net::WebRequestEvent& event);
  void OnRequestFinished(net::WebRequestEvent& event);
  void OnTimeout(wxTimerEvent& event);
  void Inspect();
  void OnInspected(wxThreadEvent& event);

  // A failed fetch: kept, and shown when the user has started.
  void StoreFailure(const PreflightError& error);
  void Publish(Stage stage);
  void Changed();
  // Sets the request error (unless one is set) and cancels the request.
  void AbortRequest(PreflightError error);

  InstallerState& state_;
  PreflightOptions options_;
  net::WebSession session_;
  net::WebRequest request_;
  int request_id_ = 0;
  wxTimer timer_;
  std::string body_;
  std::string pinned_text_;
  std::optional<ReleaseManifest> pinned_manifest_;
  std::string requested_path_;  // UTF-8
  std::optional<PreflightError> request_error_;
  std::optional<PreflightError> stored_failure_;
  bool fetch_finished_ = false;
  bool started_ = false;
  bool request_active_ = false;
  std::atomic<bool> cancel_{false};
  std::unique_ptr<TargetLock> lock_;
  std::thread worker_;
  std::vector<std::filesystem::path> previous_cache_directories_;
};

}  // namespace installer

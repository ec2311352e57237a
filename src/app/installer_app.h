#pragma once

#include <wx/app.h>
#include <wx/string.h>
#include <wx/weakref.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/diagnostics.h"
#include "app/entry_config.h"
#include "app/help_dialogs.h"
#include "app/retry_routing.h"
#include "download/download_service.h"
#include "install/install_service.h"
#include "preflight/preflight_service.h"
#include "state/location_controller.h"
#include "ui/location_frame.h"

// The application object; lives outside the namespace like the toolkit's own.
class InstallerApp : public wxApp {
 public:
  // `argument_count` is the number of command-line arguments the process received, counted
  // before the toolkit removes its own options.
  InstallerApp(installer::EntryConfig config, int argument_count);
  ~InstallerApp() override;

  // Prepares the toolkit's environment before it opens the display.
  bool Initialize(int& argc, wxChar** argv) override;
  bool OnInit() override;
  int OnRun() override;

  installer::LocationController* controller() { return controller_.get(); }
  const wxString& assets_directory() const { return assets_directory_; }

 private:
  // The rest of start-up after the model exists; false ends the process.
  bool StartServicesAndWindow();
  // Connects the services to the model and to each other; GUI thread.
  void ConnectDownloadAndInstall();
  void ConnectPreflight();
  void ConnectWindow(installer::LocationFrame& frame);
  // The close policy: a working state asks the user first, a busy service is cancelled
  // before the window goes.
  void OnCloseRequest(wxCloseEvent& event);
  // Follows the run's steps to its exit code: 0, 1 cancelled, 2 failed, 3010/3011 restart
  // advised.
  void RecordExitCode(const installer::InstallStatus& status);
  void EnterPreflightPhase();
  void ShowHelp();
  // Pressing retry: routes by the failure code and the phase that reported it.
  void OnRetry();
  void RunRecoveryDialog();
  // Starts the preflight again at the location it was last given, when it is idle.
  void RestartPreflightInPlace();
  void CloseWindowLater();
  wxWindow* TopWindow() const;

  installer::EntryConfig config_;
  int argument_count_;
  std::unique_ptr<installer::LocationController> controller_;
  wxString assets_directory_;
  // A download-cache folder chosen in the recovery dialog; stored once a preflight passes.
  std::optional<std::filesystem::path> pending_cache_directory_;
  std::unique_ptr<installer::ErrorFileWriter> error_file_;
  installer::DialogToolkit dialogs_;
  std::unique_ptr<installer::PreflightService> preflight_service_;
  std::unique_ptr<installer::DownloadService> download_service_;
  std::unique_ptr<installer::InstallService> install_service_;
  // A close was refused to cancel a busy service first; close again once it is idle.
  bool closing_ = false;
  installer::Phase phase_ = installer::Phase::Preflight;
  // The installer window; the toolkit owns and destroys it.
  wxWeakRef<installer::LocationFrame> frame_;
  std::int32_t exit_code_ = 0;
};

namespace installer {

// Prints `message` and a line break to standard error (UTF-8), then shows it in a modal
// error box captioned "Velmora安装器".
void ShowFatalMessage(const wxString& message);

}  // namespace installer

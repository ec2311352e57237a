#pragma once

#include <wx/app.h>
#include <wx/string.h>
#include <wx/weakref.h>

#include <cstdint>
#include <memory>

#include "app/entry_config.h"
#include "download/download_service.h"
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

  bool OnInit() override;
  int OnRun() override;

  installer::LocationController* controller() { return controller_.get(); }
  const wxString& assets_directory() const { return assets_directory_; }

 private:
  // The rest of start-up after the model exists; false ends the process.
  bool StartServicesAndWindow();
  // Connects the services to the model and to each other; GUI thread.
  void ConnectServices();
  // The close policy: a working state asks the user first, a busy service is cancelled
  // before the window goes.
  void OnCloseRequest(wxCloseEvent& event);

  installer::EntryConfig config_;
  int argument_count_;
  std::unique_ptr<installer::LocationController> controller_;
  wxString assets_directory_;
  std::unique_ptr<installer::DownloadService> download_service_;
  std::unique_ptr<installer::PreflightService> preflight_service_;
  // A close was refused to cancel a busy service first; close again once it is idle.
  bool closing_ = false;
  // Which service owns the current step: 0 preflight, 1 download, 2 install.
  std::int32_t phase_ = 0;
  // The installer window; the toolkit owns and destroys it.
  wxWeakRef<installer::LocationFrame> frame_;
  std::int32_t exit_code_ = 0;
};

namespace installer {

// Prints `message` and a line break to standard error (UTF-8), then shows it in a modal
// error box captioned "Velmora安装器".
void ShowFatalMessage(const wxString& message);

}  // namespace installer

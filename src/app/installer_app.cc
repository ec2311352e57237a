/*
 * Runs the installer's start-up, service wiring, close handling and exit code. OnInit checks the
 * UI font and the network component and builds the LocationController. StartServicesAndWindow then
 * creates the error-file writer and the download, install and preflight services, wires their
 * callbacks through the controller's shared state, and shows the frame. A run flows from preflight
 * to download to install through on_ready and on_complete. phase_ records which service a cancel
 * or retry should reach. Every state change updates exit_code_, which OnRun returns unless the
 * event loop reports a nonzero result of its own.
 */
#include "app/installer_app.h"

#include <wx/fontenum.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/msgdlg.h>

#include <cstdio>
#include <exception>
#include <utility>

#include "app/exit_code.h"
#include "app/preflight_options.h"
#include "common/vendor.h"
#include "manifest/host_support.h"
#include "net/web_backend.h"
#include "platform/host/bundle_paths.h"
#include "platform/host/toolkit_setup.h"
#include "platform/host/ui_font.h"
#include "platform/host/user_directories.h"
#include "platform/macos/mac_backend.h"
#include "preflight/cache_directory.h"
#include "primitives/mac_policy.h"

namespace installer {

void ShowFatalMessage(const wxString& message) {
  const wxScopedCharBuffer utf8 = message.utf8_str();
  // The message goes to standard error before the modal box, so it is recorded even while the box
  // waits for the user.
  std::fwrite(utf8.data(), 1, utf8.length(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  wxMessageBox(message, wxString::FromUTF8("Velmora安装器"), wxOK | wxICON_ERROR | wxCENTRE,
               nullptr);
}

namespace {

// The download configuration of an entry; the application never shortens a wait.
DownloadOptions MakeDownloadOptions(const EntryConfig& entry) {
  DownloadOptions options;
  options.local_test = entry.test_mode;
  options.api_origin = entry.api_origin;
  // A transfer that stalls for 15 s counts as stalled; retries wait 1 s.
  options.stall_timeout_ms = 15000;
  options.retry_delay_ms = 1000;
  return options;
}

// The product's install backend; the privileged helper ships inside the installer's bundle.
std::unique_ptr<InstallBackend> MakeBackend(const EntryConfig& entry) {
  MacPolicy policy;
  policy.product_id = entry.product;
  policy.team_id = vendor::kTeamId;
  const std::filesystem::path helper =
      std::filesystem::path(host::BundleContentsDirectory()) / "Helpers" / "installer-helper";
  return MakeMacInstallBackend(std::move(policy), helper, entry.privilege_runner);
}

}  // namespace
}  // namespace installer

InstallerApp::InstallerApp(installer::EntryConfig config, int argument_count)
    : config_(std::move(config)), argument_count_(argument_count) {}

// The install service goes first, then the download and the preflight service; the
// controller, which holds the state the services refer to, goes last.
InstallerApp::~InstallerApp() {
  install_service_.reset();
  download_service_.reset();
  preflight_service_.reset();
}

bool InstallerApp::Initialize(int& argc, wxChar** argv) {
  installer::host::PrepareToolkit();
  return wxApp::Initialize(argc, argv);
}

bool InstallerApp::OnInit() {
  // SetActiveTarget returns the previous log target, which is deleted here. From now on, log
  // output goes to standard error.
  delete wxLog::SetActiveTarget(new wxLogStderr());
  // The app name selects the per-user data folder used by ErrorFileWriter and CacheLocationFile.
  // Changing it moves both files.
  SetAppName("KestranaInstaller");
  SetVendorName("Kestrana");
  // Any command-line argument refuses start-up; returning false from OnInit ends the process
  // without a window.
  if (argument_count_ > 0) return false;
  // The PNG handler is added only when absent, so it is never registered twice.
  if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);
  assets_directory_ = wxString::FromUTF8(installer::host::BundleResourcesDirectory() + "/assets");

  if (!wxFontEnumerator::IsValidFacename(installer::host::kUiFontFace)) {
    installer::ShowFatalMessage(wxString::FromUTF8("系统缺少安装程序所需的字体，无法显示界面。"));
    return false;
  }
  if (!installer::net::WebBackendAvailable()) {
    installer::ShowFatalMessage(wxString::FromUTF8("系统网络组件不可用，无法下载安装包。"));
    return false;
  }
  // Creating the controller or the services can throw; for example, MakePreflightOptions raises
  // when the OS version is unreadable. The exception's text becomes the fatal message.
  try {
    controller_ = std::make_unique<installer::LocationController>(wxString::FromUTF8(
        installer::host::DefaultInstallDirectory() + config_.install_subdirectory));
    return StartServicesAndWindow();
  } catch (const std::exception& error) {
    installer::ShowFatalMessage(wxString::FromUTF8(error.what()));
    return false;
  }
}

bool InstallerApp::StartServicesAndWindow() {
  installer::PreflightOptions preflight_options = installer::MakePreflightOptions(config_);
  dialogs_ = installer::StandardDialogs();
  // Uses the app name set in OnInit, so this runs only after SetAppName.
  error_file_ = std::make_unique<installer::ErrorFileWriter>(
      installer::host::UserDataDirectory(std::string(GetAppName().utf8_str())),
      preflight_options.host);
  download_service_ = std::make_unique<installer::DownloadService>(
      controller_->state, installer::MakeDownloadOptions(config_));
  // Both the download and the install service must exist before ConnectDownloadAndInstall, whose
  // callbacks start and launch the install service.
  install_service_ = std::make_unique<installer::InstallService>(
      controller_->state, installer::MakeBackend(config_), /*launch_after_install=*/true);
  ConnectDownloadAndInstall();
  preflight_service_ = std::make_unique<installer::PreflightService>(controller_->state,
                                                                     std::move(preflight_options));
  ConnectPreflight();

  // Allocated raw: once it exists as a window, the toolkit owns it. frame_ is assigned only after
  // the assets check.
  auto* frame = new installer::LocationFrame(*controller_, assets_directory_,
                                             wxString::FromUTF8(installer::host::kUiFontFace));
  if (!frame->assets_ok()) {
    // A window that never came into existence cannot take the deferred destruction.
    if (frame->GetHandle() != nullptr) {
      frame->Destroy();
    } else {
      delete frame;
    }
    installer::ShowFatalMessage(
        wxString::FromUTF8("安装程序资源损坏，无法显示界面。请重新下载安装程序。"));
    return false;
  }
  frame_ = frame;
  frame->Show();
  // ConnectWindow wraps the state.on_changed handler the frame installed, so it must run after the
  // frame is built.
  ConnectWindow(*frame);
  preflight_service_->Refresh();
  return true;
}

void InstallerApp::ConnectDownloadAndInstall() {
  download_service_->on_complete = [this](std::shared_ptr<const installer::DownloadResult> result) {
    // The phase is set before Start, so a cancel arriving during the install reaches the install
    // service.
    phase_ = installer::Phase::Install;
    install_service_->Start(std::move(result));
  };
  controller_->state.on_launch = [this] { install_service_->Launch(); };
  // A run the window abandoned takes no more snapshots, yet an install past its commit point
  // completes and starts the product: then the install's own outcome decides.
  install_service_->on_finished = [this] {
    const installer::InstallStatus& outcome = install_service_->outcome();
    // For an abandoned run, only a successful install overrides the code; any other outcome leaves
    // the code recorded from the last snapshot.
    if (controller_->state.abandoned() && outcome.stage == installer::Stage::Success) {
      exit_code_ = installer::RunExitCode(outcome);
    }
  };
}

void InstallerApp::ConnectPreflight() {
  installer::InstallerState& state = controller_->state;
  preflight_service_->on_suggest_path = [this](const wxString& path) {
    controller_->install_path = path;
  };
  preflight_service_->on_ready = [this](std::shared_ptr<const installer::PreflightResult> result) {
    // The chosen cache folder is stored only once a preflight using it passes, so a folder that
    // fails is never remembered.
    if (pending_cache_directory_) {
      installer::StoreCacheDirectory(installer::CacheLocationFile(), *pending_cache_directory_);
      pending_cache_directory_.reset();
    }
    phase_ = installer::Phase::Download;
    download_service_->Start(std::move(result));
  };
  controller_->on_install = [this](const wxString& path) {
    EnterPreflightPhase();
    preflight_service_->Start(path);
  };
  controller_->on_help = [this] { ShowHelp(); };
  state.on_retry = [this] { OnRetry(); };
  // Also reached when the window can no longer show the run and abandons it.
  state.on_cancel = [this] {
    // Only the service of the current phase is cancelled.
    switch (phase_) {
      case installer::Phase::Download:
        download_service_->Cancel();
        break;
      case installer::Phase::Install:
        install_service_->Cancel();
        break;
      case installer::Phase::Preflight:
        preflight_service_->Cancel();
        break;
    }
  };
  download_service_->on_idle = [this] {
    if (controller_->state.status().stage == installer::Stage::Cancelled) {
      preflight_service_->Cancel();
    }
  };
}

void InstallerApp::ConnectWindow(installer::LocationFrame& frame) {
  install_service_->on_launched = [this] {
    if (!frame_) return;
    frame_->Hide();
    CloseWindowLater();
  };
  // Bound after the window's own handler, so it runs first.
  frame.Bind(wxEVT_CLOSE_WINDOW, &InstallerApp::OnCloseRequest, this);
  installer::InstallerState& state = controller_->state;
  // The frame's handler is moved into the new lambda and runs first; then the exit code and the
  // error file follow the same status.
  state.on_changed = [this, window_changed = std::move(state.on_changed)] {
    if (window_changed) window_changed();
    const installer::InstallStatus& status = controller_->state.status();
    RecordExitCode(status);
    error_file_->OnChanged(status);
  };
  preflight_service_->on_changed = [this] {
    // Acts only after a refused close. The flag is cleared before closing again, so later changes
    // do not close the window twice.
    if (!closing_) return;
    closing_ = false;
    CloseWindowLater();
  };
}

void InstallerApp::CloseWindowLater() {
  if (!frame_) return;
  // CallAfter defers Close until the current event handling ends. frame_ is checked again because
  // the window may have been destroyed in between.
  frame_->CallAfter([this] {
    if (frame_) frame_->Close();
  });
}

void InstallerApp::OnCloseRequest(wxCloseEvent& event) {
  // Skip passes the event on to the frame's own handler, bound earlier and therefore run after
  // this one. That handler deals with a working state. A close that cannot be vetoed always goes
  // through.
  if (controller_->state.IsWorking() || !event.CanVeto()) {
    event.Skip();
    return;
  }
  const bool install_busy = install_service_->IsRunning();
  const bool download_busy = download_service_->running();
  if (!install_busy && !download_busy && !preflight_service_->IsBusy()) {
    event.Skip();
    return;
  }
  // closing_ makes the next preflight change close the window again. It also makes RecordExitCode
  // ignore the Cancelled snapshot this cancel produces.
  closing_ = true;
  event.Veto();
  // Only one service is cancelled, in the order install, download, preflight.
  if (install_busy) {
    install_service_->Cancel();
  } else if (download_busy) {
    download_service_->Cancel();
  } else {
    preflight_service_->Cancel();
  }
}

void InstallerApp::EnterPreflightPhase() { phase_ = installer::Phase::Preflight; }

// Whatever phase ended the last step decides; a cancel that only ends a fetch the window's
// close interrupted (the location screen left) is no step of the run.
void InstallerApp::RecordExitCode(const installer::InstallStatus& status) {
  if (closing_ && status.stage == installer::Stage::Cancelled) return;
  // For example, an Error gives 2, and a later Preparing keeps that 2.
  exit_code_ = installer::NextExitCode(exit_code_, status);
}

wxWindow* InstallerApp::TopWindow() const { return GetTopWindow(); }

void InstallerApp::ShowHelp() {
  const installer::Host& host = preflight_service_->options().host;
  installer::ShowHelpDialog(dialogs_, TopWindow(),
                            installer::DiagnosticsText(controller_->state.status(), host),
                            config_.api_origin, host, installer::vendor::kDownloadPageUrl);
}

void InstallerApp::OnRetry() {
  const installer::RetryRoute route =
      installer::RouteRetry(controller_->state.status().code, phase_);
  phase_ = route.phase;
  if (route.action == installer::RetryAction::PreflightRetry) EnterPreflightPhase();
  switch (route.action) {
    case installer::RetryAction::RecoveryDialog:
      RunRecoveryDialog();
      break;
    case installer::RetryAction::PreflightRetry:
      preflight_service_->Retry();
      break;
    case installer::RetryAction::DownloadRetry:
      download_service_->Retry();
      break;
    case installer::RetryAction::InstallRetry:
      install_service_->Retry();
      break;
  }
}

void InstallerApp::RunRecoveryDialog() {
  const installer::RecoveryChoice choice = installer::AskRecovery(dialogs_, TopWindow());
  switch (choice.kind) {
    case installer::RecoveryChoice::None:
      break;
    case installer::RecoveryChoice::ChangeCacheDirectory:
      // When the service refuses the new directory, nothing changes and the choice is not
      // remembered.
      if (!preflight_service_->ChangeCacheDirectory(choice.cache_directory)) break;
      pending_cache_directory_ = choice.cache_directory;
      EnterPreflightPhase();
      RestartPreflightInPlace();
      break;
    case installer::RecoveryChoice::ChangeInstallDirectory:
      // Choosing a new install directory reuses the plain preflight retry.
      EnterPreflightPhase();
      preflight_service_->Retry();
      break;
    case installer::RecoveryChoice::RetryInPlace:
      EnterPreflightPhase();
      RestartPreflightInPlace();
      break;
  }
}

void InstallerApp::RestartPreflightInPlace() { preflight_service_->RestartForSameLocation(); }

int InstallerApp::OnRun() {
  const int result = wxApp::OnRun();
  // A nonzero result from the event loop wins; otherwise the recorded code is returned, e.g. 1
  // after a cancel.
  return result != 0 ? result : exit_code_;
}

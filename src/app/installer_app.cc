#include "app/installer_app.h"

#include <wx/fontenum.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/msgdlg.h>

#include <cstdio>
#include <exception>
#include <utility>

#include "app/preflight_options.h"
#include "net/web_backend.h"
#include "platform/host/bundle_paths.h"
#include "platform/host/ui_font.h"
#include "platform/host/user_directories.h"

namespace installer {

void ShowFatalMessage(const wxString& message) {
  const wxScopedCharBuffer utf8 = message.utf8_str();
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
  options.stall_timeout_ms = 15000;
  options.retry_delay_ms = 1000;
  return options;
}

}  // namespace
}  // namespace installer

InstallerApp::InstallerApp(installer::EntryConfig config, int argument_count)
    : config_(std::move(config)), argument_count_(argument_count) {}

// Everything made after the controller goes first: the download service, then the preflight
// service; the controller, which holds the state the services refer to, goes last.
InstallerApp::~InstallerApp() {
  download_service_.reset();
  preflight_service_.reset();
}

bool InstallerApp::OnInit() {
  delete wxLog::SetActiveTarget(new wxLogStderr());
  SetAppName("KestranaInstaller");
  SetVendorName("Kestrana");
  if (argument_count_ > 0) return false;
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
  download_service_ = std::make_unique<installer::DownloadService>(
      controller_->state, installer::MakeDownloadOptions(config_));
  preflight_service_ = std::make_unique<installer::PreflightService>(controller_->state,
                                                                     std::move(preflight_options));
  ConnectServices();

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
  // Bound after the window's own handler, so it runs first.
  frame->Bind(wxEVT_CLOSE_WINDOW, &InstallerApp::OnCloseRequest, this);
  preflight_service_->Refresh();
  return true;
}

void InstallerApp::ConnectServices() {
  installer::InstallerState& state = controller_->state;
  preflight_service_->on_suggest_path = [this](const wxString& path) {
    controller_->install_path = path;
  };
  preflight_service_->on_ready = [this](std::shared_ptr<const installer::PreflightResult> result) {
    phase_ = 1;
    download_service_->Start(std::move(result));
  };
  controller_->on_install = [this](const wxString& path) { preflight_service_->Start(path); };
  state.on_cancel = [this] {
    if (phase_ == 1) {
      download_service_->Cancel();
    } else {
      preflight_service_->Cancel();
    }
  };
  download_service_->on_idle = [this] {
    if (controller_->state.status().stage == installer::Stage::Cancelled) {
      preflight_service_->Cancel();
    }
  };
  preflight_service_->on_changed = [this] {
    if (!closing_) return;
    closing_ = false;
    if (frame_)
      frame_->CallAfter([this] {
        if (frame_) frame_->Close();
      });
  };
}

void InstallerApp::OnCloseRequest(wxCloseEvent& event) {
  if (controller_->state.IsWorking() || !event.CanVeto()) {
    event.Skip();
    return;
  }
  const bool download_busy = download_service_->running();
  if (!download_busy && !preflight_service_->IsBusy()) {
    event.Skip();
    return;
  }
  closing_ = true;
  event.Veto();
  if (download_busy) {
    download_service_->Cancel();
  } else {
    preflight_service_->Cancel();
  }
}

int InstallerApp::OnRun() {
  const int result = wxApp::OnRun();
  return result != 0 ? result : exit_code_;
}

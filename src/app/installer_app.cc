#include "app/installer_app.h"

#include <wx/fontenum.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/msgdlg.h>

#include <cstdio>
#include <exception>
#include <utility>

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

}  // namespace installer

InstallerApp::InstallerApp(installer::EntryConfig config, int argument_count)
    : config_(std::move(config)), argument_count_(argument_count) {}

// Everything made after the controller goes first; the controller, which holds the state
// the services refer to, goes last.
InstallerApp::~InstallerApp() = default;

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
  return true;
}

int InstallerApp::OnRun() {
  const int result = wxApp::OnRun();
  return result != 0 ? result : exit_code_;
}

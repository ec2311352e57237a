#pragma once

#include <wx/string.h>

#include <functional>

#include "state/installer_state.h"

namespace installer {

// The installer window's model; outlives the window.
class LocationController {
 public:
  explicit LocationController(wxString path) : install_path(std::move(path)) {}

  std::function<void(const wxString&)> on_install;
  std::function<void()> on_help;
  InstallerState state;
  wxString install_path;

  bool CanRequestInstall() const;
  // Hands the untrimmed text to on_install.
  bool RequestInstall();
};

}  // namespace installer

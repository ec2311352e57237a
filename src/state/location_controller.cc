/*
 * Allows an install request only for a path that is not blank, and passes the path as typed to
 * on_install.
 */
#include "state/location_controller.h"

namespace installer {

bool LocationController::CanRequestInstall() const {
  wxString trimmed = install_path;
  trimmed.Trim(true).Trim(false);
  return !trimmed.empty();
}

bool LocationController::RequestInstall() {
  if (!CanRequestInstall()) return false;
  if (on_install) on_install(install_path);
  return true;
}

}  // namespace installer

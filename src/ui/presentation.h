#pragma once

#include <wx/string.h>

#include "state/installer_state.h"
#include "state/location_controller.h"

namespace installer {

// Which screen the window shows and what the result screen offers; shared by the drawing
// and by the invisible controls, which must always agree.

// The progress screen: while working, and for a success without remarks.
bool ShowsProgressScreen(const InstallerState& state);

// The result screen's action button: retry, close or retry the launch.
bool ShowsActionButton(const InstallStatus& status);
wxString ActionLabel(const InstallStatus& status);

// The help link of the result screen (needs a help handler).
bool ShowsHelpLink(const LocationController& controller);

// The result screen's body: the snapshot's message, or the stage's standard text.
wxString ResultBody(const InstallStatus& status);

}  // namespace installer

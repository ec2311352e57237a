#pragma once

#include <wx/window.h>

namespace installer::test {

// Gives top-level `window` the X server's keyboard focus, as a window manager does when
// the user switches to it; false when that could not be asked for.
bool FocusOnXServer(wxWindow* window);

// Whether the toolkit sees top-level `window` as the active window.
bool IsActiveWindow(wxWindow* window);

}  // namespace installer::test

#pragma once

#include <wx/string.h>
#include <wx/window.h>

namespace installer {

// What the GUI toolkit leaves to its GTK widgets.

// Clicking `window` acts without moving the keyboard focus to it.
void KeepFocusOnClick(wxWindow* window);

}  // namespace installer

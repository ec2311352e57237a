#pragma once

#include <wx/string.h>
#include <wx/window.h>

namespace installer {

// What the GUI toolkit leaves to its GTK widgets.

// Clicking `window` acts without moving the keyboard focus to it.
void KeepFocusOnClick(wxWindow* window);

// Whether the top-level window holding `window` is the desktop's active window.
bool IsInActiveWindow(const wxWindow* window);

}  // namespace installer

#pragma once

#include <wx/string.h>
#include <wx/window.h>

namespace installer {

// What the GUI toolkit leaves to its GTK widgets.

// Clicking `window` acts without moving the keyboard focus to it.
void KeepFocusOnClick(wxWindow* window);

// Whether the top-level window holding `window` is the desktop's active window.
bool IsInActiveWindow(const wxWindow* window);

// Follows the input method's composition (preedit text) in text field `field`.
void TrackComposition(wxWindow* field);
// Whether the input method is composing text in a field given to TrackComposition.
bool IsComposing(const wxWindow* field);

// The name a screen reader announces for `window`.
void SetAccessibleName(wxWindow* window, const wxString& name);

}  // namespace installer

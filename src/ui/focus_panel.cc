#include "ui/focus_panel.h"

namespace installer {

FocusPanel::FocusPanel(wxWindow* parent) {
  // A transparent background can only be chosen before the window exists.
  SetBackgroundStyle(wxBG_STYLE_TRANSPARENT);
  Create(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE,
         "panel");
}

void FocusPanel::SetFocus() { SetFocusIgnoringChildren(); }

void FocusPanel::SetCanFocus(bool) { wxNavigationEnabled<wxWindow>::SetCanFocus(true); }

}  // namespace installer

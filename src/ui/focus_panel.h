#pragma once

#include <wx/containr.h>
#include <wx/window.h>

namespace installer {

// The drawing surface and parent of the invisible controls. It takes the keyboard focus
// itself instead of handing it to a child, so the window can hold the focus with no
// control selected.
class FocusPanel : public wxNavigationEnabled<wxWindow> {
 public:
  explicit FocusPanel(wxWindow* parent);

  void SetFocus() override;
  bool AcceptsFocus() const override { return true; }
  // The toolkit stops a window with focusable children from taking the focus itself, and
  // would then hand it to the first child; this one always keeps it.
  void SetCanFocus(bool can_focus) override;
};

}  // namespace installer

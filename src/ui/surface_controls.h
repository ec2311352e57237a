#pragma once

#include <wx/bmpbuttn.h>
#include <wx/textctrl.h>

namespace installer {

// The window draws its own field, buttons and keyboard focus ring; these controls only sit
// on top of the drawing, so the theme's outlines, borders and padding are switched off.

// A borderless bitmap button showing exactly the picture it is given.
class SurfaceButton : public wxBitmapButton {
 public:
  SurfaceButton(wxWindow* parent, int id, const wxRect& area);
};

// The borderless path editor inside the drawn location field; sends an event on Enter.
class SurfaceTextField : public wxTextCtrl {
 public:
  SurfaceTextField(wxWindow* parent, int id, const wxRect& area);
};

}  // namespace installer

/*
 * Builds the native controls laid over the painted surface at given logical areas. Under GTK3, CSS
 * strips the theme's decoration; other toolkits keep their defaults.
 */
#include "ui/surface_controls.h"

namespace installer {

SurfaceButton::SurfaceButton(wxWindow* parent, int id, const wxRect& area)
    : wxBitmapButton(parent, id, wxBitmapBundle(), area.GetPosition(), area.GetSize(),
                     wxBORDER_NONE, wxDefaultValidator, "button") {
#ifdef __WXGTK3__
  // Without this, a focused button would show the theme's outline on top of the ring the painter
  // draws.
  GTKApplyCssStyle("* { outline-style: none; }");
#endif
}

SurfaceTextField::SurfaceTextField(wxWindow* parent, int id, const wxRect& area)
    : wxTextCtrl(parent, id, wxEmptyString, area.GetPosition(), area.GetSize(),
                 wxBORDER_NONE | wxTE_PROCESS_ENTER, wxDefaultValidator, "text") {
#ifdef __WXGTK3__
  // The text starts where the drawn path text does, 2 pixels into the field.
  GTKApplyCssStyle(
      "* { border-style: none; box-shadow: none; outline-style: none; min-height: 0;"
      " padding: 0 0 0 2px; background-image: none; }");
#endif
}

}  // namespace installer

#pragma once

#include <wx/graphics.h>
#include <wx/string.h>

#include <functional>
#include <vector>

#include "state/location_controller.h"
#include "ui/pictures.h"

namespace installer {

// Everything one frame of the window surface is drawn from.
struct SurfaceView {
  const LocationController& controller;
  const PictureSet& pictures;
  const wxString& font_face;
  double shown_progress;  // the drawn bar value
  int focus_index;        // -1: no focus ring
};

// Draws the whole window in its 744 x 500 logical space; `scale` picks the pictures and
// the interpolation. The context is already scaled by the caller.
void DrawSurface(wxGraphicsContext& gc, double scale, const SurfaceView& view);

// The progress and result screens with their overlays (every stage but Location).
void DrawProgressSurface(wxGraphicsContext& gc, double scale, const SurfaceView& view);

// A font of `face` whose em is `pixels` logical pixels, for the toolkit's own controls.
wxFont UiFont(const wxString& face, double pixels);

// Breaks `text` into lines no wider than `width`: a line ends at a line feed (which is
// dropped) or before the character that would make it wider; that character starts the
// next line.
std::vector<wxString> WrapText(const wxString& text, double width,
                               const std::function<double(const wxString&)>& measure);

}  // namespace installer

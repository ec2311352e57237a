#pragma once

#include <wx/colour.h>
#include <wx/gdicmn.h>
#include <wx/graphics.h>

#include "canvas.h"

namespace artwork {

enum class Backdrop { kPeach, kMint, kLilac, kGolden, kGreyWall, kSunset };

// How one version of the sample portrait looks; "before" and "after" differ only here.
struct PortraitStyle {
  Backdrop backdrop = Backdrop::kPeach;
  double face_width = 1.0;  // 1 = natural; reshaping narrows the jaw
  bool grain = false;       // rough, uneven skin
  bool blemishes = false;   // spots and marks
  bool sheen = false;       // the soft glow of smoothed skin
  bool dull = false;        // flat, cold colour before grading
};

// The illustrated portrait in the square (x, y, 300, 300), drawn only inside `visible`
// (logical units), so a before and an after version can share one frame.
void DrawPortrait(Canvas& canvas, double x, double y, const PortraitStyle& style,
                  const wxRect2DDouble& visible);

// The face's outline at width `face_width`, for contour guides.
wxGraphicsPath FaceOutline(wxGraphicsContext& gc, double x, double y, double face_width);

// Where the sample blemishes are, relative to the portrait's square.
struct Spot {
  double x, y, r;
};
inline constexpr Spot kBlemishes[] = {{120, 150, 2.6}, {128, 166, 1.8}, {183, 156, 2.3},
                                      {176, 171, 1.7}, {140, 96, 2.0},  {167, 104, 1.6},
                                      {113, 134, 1.5}, {190, 138, 1.9}, {158, 190, 1.5}};

}  // namespace artwork

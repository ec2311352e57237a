/*
 * Paints a stylised 300×300 portrait at (x, y) onto a Canvas in three layers. The first holds the
 * backdrop, the back hair, neck, shoulders and the face's base fill. The second holds skin detail
 * (blush and optional grain, blemishes and sheen), masked to the face outline. The third holds the
 * eyes, brows, nose, lips and front hair. PortraitStyle picks the backdrop and face width and
 * switches on the extras. A dull style adds a desaturating filter to all three layers, and every
 * layer is clipped to the visible rectangle. Random uses fixed seeds, so each run draws identical
 * grain and lights.
 */
#include "portrait.h"

#include <cmath>
#include <iterator>

namespace artwork {
namespace {

// Skin and hair tones shared by the neck, face, back hair and fringe gradients.
const wxColour kSkinLight(252, 224, 206);
const wxColour kSkinShade(230, 180, 156);
const wxColour kHair(52, 34, 30);
const wxColour kHairLight(112, 76, 60);

// Turns an alpha in 0..1 into a byte: 0.38 becomes 97.
wxColour Rgba(int r, int g, int b, double alpha) {
  return wxColour(r, g, b, static_cast<unsigned char>(std::lround(alpha * 255)));
}

// Every backdrop fills the 300×300 square with a top-to-bottom gradient. Sunset adds extra pieces
// and returns early, grey wall adds seams and returns, and the other backdrops get a soft white
// glow centred at (150, 112).
void PaintBackdrop(wxGraphicsContext& gc, double x, double y, Backdrop backdrop) {
  wxColour top, bottom;
  switch (backdrop) {
    case Backdrop::kPeach:
      top = {255, 230, 218}, bottom = {236, 182, 168};
      break;
    case Backdrop::kMint:
      top = {218, 246, 238}, bottom = {140, 200, 190};
      break;
    case Backdrop::kLilac:
      top = {238, 228, 252}, bottom = {180, 160, 224};
      break;
    case Backdrop::kGolden:
      top = {255, 228, 168}, bottom = {236, 140, 112};
      break;
    case Backdrop::kGreyWall:
      top = {178, 178, 184}, bottom = {132, 132, 140};
      break;
    case Backdrop::kSunset:
      top = {255, 204, 158}, bottom = {110, 86, 190};
      break;
  }
  if (backdrop == Backdrop::kSunset) {
    // The sunset gradient gets a pink middle stop at 0.58, between its warm top and violet bottom.
    wxGraphicsGradientStops stops(top, bottom);
    stops.Add(wxColour(248, 130, 142), 0.58);
    gc.SetBrush(gc.CreateLinearGradientBrush(x, y, x, y + 300, stops));
    gc.DrawRectangle(x, y, 300, 300);
    // A low sun and out-of-focus city lights.
    gc.SetBrush(gc.CreateRadialGradientBrush(x + 268, y + 58, x + 268, y + 58, 48,
                                             Rgba(255, 250, 228, 1.0), Rgba(255, 226, 180, 0)));
    gc.DrawEllipse(x + 220, y + 10, 96, 96);
    gc.SetBrush(wxBrush(Rgba(255, 252, 236, 0.95)));
    gc.DrawEllipse(x + 256, y + 46, 24, 24);
    // Seed 11 places the 18 lights identically every run. By stays within 140..292, keeping them
    // in the lower part of the square.
    Random random(11);
    for (int i = 0; i < 18; ++i) {
      const double bx = x + random.Between(0, 300), by = y + random.Between(140, 292);
      const double r = random.Between(4, 13);
      gc.SetBrush(wxBrush(Rgba(255, 232, 196, random.Between(0.18, 0.45))));
      gc.DrawEllipse(bx - r, by - r, 2 * r, 2 * r);
    }
    return;
  }
  gc.SetBrush(gc.CreateLinearGradientBrush(x, y, x, y + 300, top, bottom));
  gc.DrawRectangle(x, y, 300, 300);
  if (backdrop == Backdrop::kGreyWall) {
    // A plain wall: faint panel seams, no light.
    gc.SetBrush(wxBrush(Rgba(255, 255, 255, 0.10)));
    // Seams 1.2 wide at offsets 40, 114, 188 and 262. The next step, 336, lies outside the square.
    for (double sx = x + 40; sx < x + 300; sx += 74) gc.DrawRectangle(sx, y, 1.2, 300);
    return;
  }
  gc.SetBrush(gc.CreateRadialGradientBrush(x + 150, y + 112, x + 150, y + 112, 160,
                                           Rgba(255, 255, 255, 0.55), Rgba(255, 255, 255, 0)));
  gc.DrawRectangle(x, y, 300, 300);
}

// hw is half the face width, 51 × fw, so fw 1 gives a 102-wide face running from the forehead at
// y+64 through the cheeks at y+130 and the jaw at y+178 to the chin at y+208. The curves mirror
// about cx, and the subpath is closed so it can be filled or used as a mask.
wxGraphicsPath FacePath(wxGraphicsContext& gc, double cx, double y, double fw) {
  const double hw = 51 * fw;
  const double top = y + 64, mid = y + 130, jaw = y + 178, chin = y + 208;
  wxGraphicsPath p = gc.CreatePath();
  p.MoveToPoint(cx, top);
  p.AddCurveToPoint(cx + hw * 0.62, top, cx + hw, top + 26, cx + hw, mid);
  p.AddCurveToPoint(cx + hw, mid + 24, cx + hw * 0.86, jaw - 8, cx + hw * 0.58, jaw + 12);
  p.AddCurveToPoint(cx + hw * 0.36, chin - 5, cx + hw * 0.17, chin, cx, chin);
  p.AddCurveToPoint(cx - hw * 0.17, chin, cx - hw * 0.36, chin - 5, cx - hw * 0.58, jaw + 12);
  p.AddCurveToPoint(cx - hw * 0.86, jaw - 8, cx - hw, mid + 24, cx - hw, mid);
  p.AddCurveToPoint(cx - hw, top + 26, cx - hw * 0.62, top, cx, top);
  p.CloseSubpath();
  return p;
}

// Draws an almond white 20 wide, a radial iris, the pupil and a catchlight up and to the right.
// The lid line is then stroked.
void Eye(wxGraphicsContext& gc, double ex, double ey, bool left) {
  wxGraphicsPath white = gc.CreatePath();
  white.MoveToPoint(ex - 10, ey + 1);
  white.AddCurveToPoint(ex - 5, ey - 6, ex + 5, ey - 6, ex + 10, ey);
  white.AddCurveToPoint(ex + 5, ey + 4.6, ex - 5, ey + 4.6, ex - 10, ey + 1);
  white.CloseSubpath();
  gc.SetBrush(wxBrush(wxColour(252, 248, 246)));
  gc.DrawPath(white);
  gc.SetBrush(gc.CreateRadialGradientBrush(ex, ey - 1, ex, ey - 1, 5, wxColour(126, 84, 60),
                                           wxColour(62, 40, 30)));
  gc.DrawEllipse(ex - 4.6, ey - 5.4, 9.2, 9.2);
  gc.SetBrush(wxBrush(wxColour(22, 14, 12)));
  gc.DrawEllipse(ex - 2.1, ey - 2.9, 4.2, 4.2);
  gc.SetBrush(wxBrush(Rgba(255, 255, 255, 0.92)));
  gc.DrawEllipse(ex + 0.5, ey - 3.9, 2.1, 2.1);
  // Upper lid line with a flick of lashes at the outer corner.
  const double out = left ? -1 : 1;
  wxGraphicsPath lid = gc.CreatePath();
  lid.MoveToPoint(ex - 10.5 * out, ey + 1.2);
  lid.AddCurveToPoint(ex - 5 * out, ey - 6.8, ex + 5 * out, ey - 6.8, ex + 10.5 * out, ey - 0.2);
  lid.AddLineToPoint(ex + 13.5 * out, ey - 3.4);
  gc.SetBrush(*wxTRANSPARENT_BRUSH);
  gc.SetPen(gc.CreatePen(wxGraphicsPenInfo(wxColour(42, 28, 24), 1.9).Cap(wxCAP_ROUND)));
  gc.StrokePath(lid);
  // Resetting the pen keeps later filled paths free of outlines.
  gc.SetPen(wxNullGraphicsPen);
}

void Brow(wxGraphicsContext& gc, double ex, double ey, bool left) {
  const double out = left ? -1 : 1;
  wxGraphicsPath brow = gc.CreatePath();
  brow.MoveToPoint(ex - 11 * out, ey - 13);
  brow.AddCurveToPoint(ex - 4 * out, ey - 18.5, ex + 6 * out, ey - 19, ex + 13 * out, ey - 14.5);
  gc.SetBrush(*wxTRANSPARENT_BRUSH);
  gc.SetPen(gc.CreatePen(wxGraphicsPenInfo(wxColour(92, 62, 48), 2.6).Cap(wxCAP_ROUND)));
  gc.StrokePath(brow);
  gc.SetPen(wxNullGraphicsPen);
}

void Features(wxGraphicsContext& gc, double cx, double y) {
  // Both eyes and brows sit 23 units either side of cx at y+131. The brow curves lie 13 to 19
  // units above the eye centres.
  const double ey = y + 131;
  Brow(gc, cx - 23, ey, true);
  Brow(gc, cx + 23, ey, false);
  Eye(gc, cx - 23, ey, true);
  Eye(gc, cx + 23, ey, false);

  // Nose: a soft shadow line and the tip.
  wxGraphicsPath nose = gc.CreatePath();
  nose.MoveToPoint(cx + 3, y + 140);
  nose.AddCurveToPoint(cx + 6, y + 152, cx + 8, y + 158, cx + 2, y + 163);
  gc.SetBrush(*wxTRANSPARENT_BRUSH);
  gc.SetPen(gc.CreatePen(wxGraphicsPenInfo(Rgba(190, 128, 104, 0.75), 1.5).Cap(wxCAP_ROUND)));
  gc.StrokePath(nose);
  gc.StrokeLine(cx - 6, y + 163, cx - 3, y + 164.5);
  gc.SetPen(wxNullGraphicsPen);
  gc.SetBrush(gc.CreateRadialGradientBrush(cx + 1, y + 164, cx + 1, y + 164, 9,
                                           Rgba(196, 122, 100, 0.28), Rgba(196, 122, 100, 0)));
  gc.DrawEllipse(cx - 8, y + 155, 18, 18);
  gc.SetBrush(wxBrush(Rgba(255, 246, 240, 0.55)));
  gc.DrawEllipse(cx - 2.5, y + 155, 4, 3);

  // Lips.
  const double my = y + 183;
  wxGraphicsPath upper = gc.CreatePath();
  upper.MoveToPoint(cx - 14, my);
  upper.AddCurveToPoint(cx - 8, my - 5.5, cx - 3, my - 5, cx, my - 3);
  upper.AddCurveToPoint(cx + 3, my - 5, cx + 8, my - 5.5, cx + 14, my);
  upper.AddCurveToPoint(cx + 6, my + 1.5, cx - 6, my + 1.5, cx - 14, my);
  upper.CloseSubpath();
  gc.SetBrush(wxBrush(wxColour(196, 92, 102)));
  gc.DrawPath(upper);
  wxGraphicsPath lower = gc.CreatePath();
  lower.MoveToPoint(cx - 13, my + 0.5);
  lower.AddCurveToPoint(cx - 7, my + 9, cx + 7, my + 9, cx + 13, my + 0.5);
  lower.AddCurveToPoint(cx + 6, my + 2, cx - 6, my + 2, cx - 13, my + 0.5);
  lower.CloseSubpath();
  gc.SetBrush(gc.CreateLinearGradientBrush(cx, my, cx, my + 8, wxColour(216, 110, 118),
                                           wxColour(198, 92, 102)));
  gc.DrawPath(lower);
  gc.SetBrush(wxBrush(Rgba(255, 255, 255, 0.35)));
  gc.DrawEllipse(cx - 4, my + 3, 7, 2);
}

void FrontHair(wxGraphicsContext& gc, double cx, double y, double fw) {
  // The crown reaches 6 past each temple down to y+136. The inner edge returns along the fringe,
  // from the right temple up to the parting near cx − 18, y+62.
  const double hw = 51 * fw;
  // The crown down to both temples, with a fringe swept from a parting on the left across
  // the forehead.
  wxGraphicsPath hair = gc.CreatePath();
  hair.MoveToPoint(cx - hw - 6, y + 136);
  hair.AddCurveToPoint(cx - hw - 12, y + 70, cx - 40, y + 36, cx + 4, y + 38);
  hair.AddCurveToPoint(cx + 52, y + 40, cx + hw + 14, y + 74, cx + hw + 6, y + 136);
  hair.AddCurveToPoint(cx + hw + 1, y + 116, cx + hw - 4, y + 104, cx + hw - 14, y + 98);
  hair.AddCurveToPoint(cx + 22, y + 94, cx - 4, y + 80, cx - 18, y + 62);
  hair.AddCurveToPoint(cx - 32, y + 74, cx - hw + 2, y + 88, cx - hw + 2, y + 112);
  hair.AddCurveToPoint(cx - hw + 1, y + 122, cx - hw - 2, y + 130, cx - hw - 6, y + 136);
  hair.CloseSubpath();
  gc.SetBrush(gc.CreateLinearGradientBrush(cx - 60, y + 40, cx + 40, y + 140, kHairLight, kHair));
  gc.DrawPath(hair);
  // Strands following the sweep, and light on the crown.
  gc.SetBrush(*wxTRANSPARENT_BRUSH);
  gc.SetPen(gc.CreatePen(wxGraphicsPenInfo(Rgba(255, 224, 200, 0.16), 1.2).Cap(wxCAP_ROUND)));
  // Three strands, each shifted by k, follow the fringe's sweep towards the right temple.
  for (const double k : {0.0, 1.0, 2.0}) {
    wxGraphicsPath strand = gc.CreatePath();
    strand.MoveToPoint(cx - 14 + k * 3, y + 52 + k * 3);
    strand.AddCurveToPoint(cx + 4, y + 76 + k * 4, cx + 26, y + 84 + k * 3, cx + hw - 8 - k * 4,
                           y + 90 + k * 6);
    gc.StrokePath(strand);
  }
  gc.SetPen(wxNullGraphicsPen);
  gc.SetBrush(gc.CreateRadialGradientBrush(cx - 26, y + 52, cx - 26, y + 52, 30,
                                           Rgba(255, 226, 204, 0.28), Rgba(255, 226, 204, 0)));
  gc.DrawEllipse(cx - 56, y + 22, 60, 60);
}

}  // namespace

// Uses the same centre, x + 150, as DrawPortrait, so callers can reuse the exact face outline for
// masks or frames.
wxGraphicsPath FaceOutline(wxGraphicsContext& gc, double x, double y, double face_width) {
  return FacePath(gc, x + 150, y, face_width);
}

void DrawPortrait(Canvas& canvas, double x, double y, const PortraitStyle& style,
                  const wxRect2DDouble& visible) {
  const double cx = x + 150;
  const double fw = style.face_width;
  // Wraps a drawing so it clips to the visible rectangle first. The closure holds visible by
  // reference, so it must run before DrawPortrait returns, as each Layer call here does.
  auto clipped = [&](const std::function<void(wxGraphicsContext&)>& draw) {
    return [&, draw](wxGraphicsContext& gc) {
      gc.Clip(visible.m_x, visible.m_y, visible.m_width, visible.m_height);
      draw(gc);
    };
  };
  LayerOptions plain;
  // skin is copied from plain below, so the dull filter reaches all three layers.
  if (style.dull) {
    plain.filter = [](wxImage& image, double) { Desaturate(image, 0.5, wxColour(222, 230, 242)); };
  }
  // Fills with whatever brush is current. In the first layer, that is the radial skin gradient set
  // just before the call.
  auto face_shape = [&](wxGraphicsContext& gc) { gc.DrawPath(FacePath(gc, cx, y, fw)); };

  canvas.Layer(
      clipped([&](wxGraphicsContext& gc) {
        PaintBackdrop(gc, x, y, style.backdrop);
        // Long hair behind the head and shoulders.
        wxGraphicsPath back = gc.CreatePath();
        back.MoveToPoint(cx, y + 36);
        back.AddCurveToPoint(cx + 72, y + 34, cx + 98, y + 92, cx + 94, y + 162);
        back.AddCurveToPoint(cx + 92, y + 212, cx + 106, y + 238, cx + 94, y + 266);
        back.AddLineToPoint(cx - 94, y + 266);
        back.AddCurveToPoint(cx - 106, y + 238, cx - 92, y + 212, cx - 94, y + 162);
        back.AddCurveToPoint(cx - 98, y + 92, cx - 72, y + 34, cx, y + 36);
        back.CloseSubpath();
        gc.SetBrush(gc.CreateLinearGradientBrush(x, y + 40, x, y + 266, kHairLight, kHair));
        gc.DrawPath(back);
        // Neck under the chin's shadow, then the shoulders in a soft knit.
        gc.SetBrush(gc.CreateLinearGradientBrush(x, y + 196, x, y + 236, kSkinShade, kSkinLight));
        gc.DrawRectangle(cx - 21, y + 184, 42, 66);
        wxGraphicsPath body = gc.CreatePath();
        body.MoveToPoint(x + 14, y + 300);
        body.AddCurveToPoint(x + 24, y + 254, cx - 72, y + 234, cx - 25, y + 228);
        body.AddCurveToPoint(cx - 12, y + 250, cx + 12, y + 250, cx + 25, y + 228);
        body.AddCurveToPoint(cx + 72, y + 234, x + 276, y + 254, x + 286, y + 300);
        body.CloseSubpath();
        gc.SetBrush(gc.CreateLinearGradientBrush(x, y + 228, x, y + 300, wxColour(248, 244, 238),
                                                 wxColour(212, 204, 196)));
        gc.DrawPath(body);
        gc.SetBrush(gc.CreateRadialGradientBrush(cx - 16, y + 112, cx - 16, y + 118, 100,
                                                 kSkinLight, kSkinShade));
        face_shape(gc);
      }),
      plain);

  // Skin detail, kept inside the face.
  LayerOptions skin = plain;
  // The mask is applied after any blur, which keeps the blush, grain and sheen from spilling past
  // the face.
  skin.mask = face_shape;
  canvas.Layer(
      clipped([&](wxGraphicsContext& gc) {
        // Blush.
        for (double side : {-1.0, 1.0}) {
          // The blush centres move with fw: ±31 units from cx at fw 1.
          const double bx = cx + side * 31 * fw, by = y + 160;
          gc.SetBrush(gc.CreateRadialGradientBrush(bx, by, bx, by, 15, Rgba(240, 130, 140, 0.38),
                                                   Rgba(240, 130, 140, 0)));
          gc.DrawEllipse(bx - 15, by - 15, 30, 30);
        }
        if (style.grain) {
          // Seed 5 feeds the 7 patches and then the 1100 specks in order. Changing either count
          // changes every later speck.
          Random random(5);
          for (int i = 0; i < 7; ++i) {
            const double bx = cx + random.Between(-44, 44), by = y + random.Between(86, 196);
            const double r = random.Between(9, 17);
            gc.SetBrush(gc.CreateRadialGradientBrush(bx, by, bx, by, r, Rgba(200, 116, 104, 0.22),
                                                     Rgba(196, 112, 100, 0)));
            gc.DrawEllipse(bx - r, by - r, 2 * r, 2 * r);
          }
          for (int i = 0; i < 1100; ++i) {
            const double gx = cx + random.Between(-58, 58), gy = y + random.Between(62, 210);
            const double r = random.Between(0.35, 0.8);
            // About 55% of the specks are dark and the rest light.
            const bool dark = random.Next() < 0.55;
            gc.SetBrush(wxBrush(dark ? Rgba(176, 110, 92, random.Between(0.12, 0.32))
                                     : Rgba(255, 244, 236, random.Between(0.15, 0.35))));
            gc.DrawEllipse(gx - r, gy - r, 2 * r, 2 * r);
          }
        }
        if (style.blemishes) {
          for (const Spot& spot : kBlemishes) {
            // Spot coordinates are relative to the portrait's top-left corner, not to cx, and each
            // spot is drawn 1.7 times its radius.
            const double sx = x + spot.x, sy = y + spot.y, r = spot.r * 1.7;
            gc.SetBrush(gc.CreateRadialGradientBrush(sx, sy, sx, sy, r, Rgba(150, 70, 62, 0.9),
                                                     Rgba(196, 110, 100, 0)));
            gc.DrawEllipse(sx - r, sy - r, 2 * r, 2 * r);
          }
        }
        if (style.sheen) {
          const struct {
            double x, y, r, a;
          } lights[] = {{-16, 106, 24, 0.42},
                        {-30, 146, 16, 0.34},
                        {30, 146, 14, 0.26},
                        {4, 150, 6, 0.5},
                        {0, 196, 9, 0.3}};
          for (const auto& l : lights) {
            // x offsets scale with fw so the highlights follow the face width. The y positions and
            // radii do not.
            const double lx = cx + l.x * fw, ly = y + l.y;
            gc.SetBrush(gc.CreateRadialGradientBrush(lx, ly, lx, ly, l.r, Rgba(255, 250, 246, l.a),
                                                     Rgba(255, 250, 246, 0)));
            gc.DrawEllipse(lx - l.r, ly - l.r, 2 * l.r, 2 * l.r);
          }
        }
      }),
      skin);

  // The last layer has no face mask, because the fringe reaches hw + 14 beyond the outline. Drawn
  // last, the features and hair lie over the skin detail.
  canvas.Layer(clipped([&](wxGraphicsContext& gc) {
                 Features(gc, cx, y);
                 FrontHair(gc, cx, y, fw);
               }),
               plain);
}

}  // namespace artwork

/*
 * Draws the installer window's artwork: a light backdrop for the install-location page, the brand
 * mark and name, buttons, small icons, and the cancel-confirmation dialog as a whole and in
 * pieces. Each piece is a function that draws into a Canvas at its own origin. WindowPictures
 * pairs each function with a name and a pixel size that match the coordinates it draws to.
 * DrawBrandMark is the one public drawing function and is also used by the slide artwork. The
 * separate cancel pieces repeat the shapes and offsets of the full CancelDialog so that they line
 * up when laid over it.
 */
#include "window_art.h"

namespace artwork {
namespace {

const wxColour kDialogTop(44, 45, 51);
const wxColour kDialogBottom(30, 31, 36);
const wxColour kDialogBody(197, 201, 208);

// Builds the path rather than drawing it, so one helper serves fills, strokes and inset borders
// through DrawPath.
wxGraphicsPath RoundedRect(wxGraphicsContext& gc, double x, double y, double w, double h,
                           double r) {
  wxGraphicsPath path = gc.CreatePath();
  path.AddRoundedRectangle(x, y, w, h, r);
  return path;
}

wxColour WithAlpha(const wxColour& c, double alpha) {
  // Unlike the slides' Rgba, this truncates the alpha instead of rounding it: 0.75 gives 191.
  return wxColour(c.Red(), c.Green(), c.Blue(), static_cast<unsigned char>(alpha * 255));
}

// A four-pointed star. Each quadratic curve runs between two adjacent tips with its control point
// only 0.22 r from the centre, which pinches the sides inward. Several stars can share one path,
// since each is its own closed subpath.
void AddSparkle(wxGraphicsPath& path, double cx, double cy, double r) {
  const double k = r * 0.22;
  path.MoveToPoint(cx, cy - r);
  path.AddQuadCurveToPoint(cx + k, cy - k, cx + r, cy);
  path.AddQuadCurveToPoint(cx + k, cy + k, cx, cy + r);
  path.AddQuadCurveToPoint(cx - k, cy + k, cx - r, cy);
  path.AddQuadCurveToPoint(cx - k, cy - k, cx, cy - r);
  path.CloseSubpath();
}

// A pill or rounded button filled with the brand gradient and a soft top sheen.
void GradientButton(Canvas& canvas, double w, double h, double radius) {
  canvas.Layer([&](wxGraphicsContext& gc) {
    gc.SetBrush(gc.CreateLinearGradientBrush(0, 0, w, 0, kBrandCyan, kBrandLavender));
    gc.DrawPath(RoundedRect(gc, 0, 0, w, h, radius));
  });
  canvas.Layer([&](wxGraphicsContext& gc) {
    // The sheen fades from partly opaque white at the top to clear at 62% of the height, so the
    // lower part of the button keeps the plain gradient.
    gc.SetBrush(gc.CreateLinearGradientBrush(0, 0, 0, h * 0.62, wxColour(255, 255, 255, 110),
                                             wxColour(255, 255, 255, 0)));
    gc.DrawPath(RoundedRect(gc, 0, 0, w, h, radius));
    gc.SetBrush(*wxTRANSPARENT_BRUSH);
    gc.SetPen(gc.CreatePen(wxGraphicsPenInfo(wxColour(255, 255, 255, 90), 1)));
    // The inner border is inset half a unit with a radius half a unit smaller, so it runs parallel
    // to the button's rounded outline.
    gc.DrawPath(RoundedRect(gc, 0.5, 0.5, w - 1, h - 1, radius - 0.5));
  });
}

void DialogBackground(Canvas& canvas) {
  canvas.Layer([](wxGraphicsContext& gc) {
    gc.SetBrush(gc.CreateLinearGradientBrush(0, 0, 0, 140, kDialogTop, kDialogBottom));
    // The 310 by 140 size matches the cancel-modal and cancel-dialog pictures that draw this
    // background.
    gc.DrawPath(RoundedRect(gc, 0, 0, 310, 140, 10));
    gc.SetBrush(*wxTRANSPARENT_BRUSH);
    gc.SetPen(gc.CreatePen(wxGraphicsPenInfo(wxColour(255, 255, 255, 30), 1)));
    gc.DrawPath(RoundedRect(gc, 0.5, 0.5, 309, 139, 9.5));
    // A hairline of the brand gradient along the top edge.
    gc.SetPen(wxNullGraphicsPen);
    // The hairline is transparent at both ends (x 10 and 300) and reaches 0.75 alpha between 30%
    // and 70% of its length, so it fades in and out along the top edge.
    wxGraphicsGradientStops stops(WithAlpha(kBrandCyan, 0), WithAlpha(kBrandLavender, 0));
    stops.Add(WithAlpha(kBrandCyan, 0.75), 0.3);
    stops.Add(WithAlpha(kBrandLavender, 0.75), 0.7);
    gc.SetBrush(gc.CreateLinearGradientBrush(10, 0, 300, 0, stops));
    gc.DrawRectangle(10, 0, 290, 1);
  });
}

void CrossMark(wxGraphicsContext& gc, double x, double y, double size, const wxColour& colour,
               double width) {
  // Draws two diagonals across the square of side `size` whose top-left corner is (x, y), with
  // round caps.
  gc.SetPen(gc.CreatePen(wxGraphicsPenInfo(colour, width).Cap(wxCAP_ROUND)));
  gc.StrokeLine(x, y, x + size, y + size);
  gc.StrokeLine(x + size, y, x, y + size);
  gc.SetPen(wxNullGraphicsPen);
}

void ContinueButton(Canvas& canvas, double x, double y) {
  canvas.Layer([&](wxGraphicsContext& gc) {
    // Translating first lets the body use fixed 68 by 28 coordinates, the size of the
    // cancel-continue picture, wherever the button is placed.
    gc.Translate(x, y);
    gc.SetBrush(gc.CreateLinearGradientBrush(0, 0, 68, 0, kBrandCyan, kBrandLavender));
    gc.DrawPath(RoundedRect(gc, 0, 0, 68, 28, 4));
    gc.SetBrush(gc.CreateLinearGradientBrush(0, 0, 0, 18, wxColour(255, 255, 255, 90),
                                             wxColour(255, 255, 255, 0)));
    gc.DrawPath(RoundedRect(gc, 0, 0, 68, 28, 4));
    TextInkCentred(gc, Font(12, true), wxColour(26, 28, 34), Utf8("继续安装"), 0, 0, 68, 28);
  });
}

void LocationLight(Canvas& canvas) {
  canvas.Layer([](wxGraphicsContext& gc) {
    gc.SetBrush(gc.CreateLinearGradientBrush(0, 0, 0, 500, wxColour(253, 254, 255),
                                             wxColour(246, 247, 251)));
    // The 744 by 500 fill matches the location-light picture's size.
    gc.DrawRectangle(0, 0, 744, 500);
  });
  // Soft brand light from two corners and a halo behind the mark.
  canvas.Layer(
      [](wxGraphicsContext& gc) {
        gc.SetBrush(wxBrush(kBrandCyan));
        gc.DrawEllipse(-170, -200, 420, 380);
      },
      {.blur = 70, .opacity = 0.34});
  canvas.Layer(
      [](wxGraphicsContext& gc) {
        gc.SetBrush(wxBrush(kBrandLavender));
        gc.DrawEllipse(500, 330, 430, 360);
      },
      {.blur = 80, .opacity = 0.36});
  canvas.Layer(
      [](wxGraphicsContext& gc) {
        gc.SetBrush(wxBrush(wxColour(196, 214, 255)));
        gc.DrawEllipse(292, 120, 160, 120);
      },
      {.blur = 40, .opacity = 0.35});
  // Two faint orbit lines give the light surface some depth.
  canvas.Layer([](wxGraphicsContext& gc) {
    gc.SetBrush(*wxTRANSPARENT_BRUSH);
    gc.SetPen(gc.CreatePen(wxGraphicsPenInfo(wxColour(150, 170, 220, 40), 1)));
    gc.DrawEllipse(-420, 318, 560, 380);
    gc.SetPen(gc.CreatePen(wxGraphicsPenInfo(wxColour(190, 160, 230, 40), 1)));
    gc.DrawEllipse(470, -300, 560, 420);
  });
  // Unlike the slides, all four corners are rounded here, with radius 12.
  canvas.Mask([](wxGraphicsContext& gc) { gc.DrawRoundedRectangle(0, 0, 744, 500, 12); });
}

void LocationBrand(Canvas& canvas) {
  // The 76-unit mark starts at x 18, so it is centred in the 112-unit picture: (112 - 76) / 2 =
  // 18.
  DrawBrandMark(canvas, 18, 4, 76, true);
  canvas.Layer([](wxGraphicsContext& gc) {
    const wxString name = "Velmora";
    gc.SetFont(Font(20, true), kInk);
    TextAt(gc, name, (112 - TextWidth(gc, name)) / 2, 111);
  });
}

void LocationLabel(Canvas& canvas) {
  canvas.Layer([](wxGraphicsContext& gc) {
    TextInkCentred(gc, Font(12), wxColour(96, 100, 108), Utf8("安装位置"), 0, 0, 48, 13);
  });
}

void InstallButton(Canvas& canvas) {
  GradientButton(canvas, 240, 48, 24);
  canvas.Layer([](wxGraphicsContext& gc) {
    TextInkCentred(gc, Font(17, true), wxColour(26, 28, 34), Utf8("安装"), 0, 0, 240, 48);
  });
}

// A 16-unit folder icon: a back sheet with a tab, then a shorter front sheet drawn over its lower
// part. AddArcToPoint with radius 1.5 rounds each corner of the back sheet.
void Folder(Canvas& canvas) {
  canvas.Layer([](wxGraphicsContext& gc) {
    wxGraphicsPath back = gc.CreatePath();
    back.MoveToPoint(1.5, 4);
    back.AddArcToPoint(1.5, 2.5, 3, 2.5, 1.5);
    back.AddLineToPoint(5.8, 2.5);
    back.AddLineToPoint(7.6, 4.3);
    back.AddLineToPoint(13, 4.3);
    back.AddArcToPoint(14.5, 4.3, 14.5, 5.8, 1.5);
    back.AddLineToPoint(14.5, 12);
    back.AddArcToPoint(14.5, 13.5, 13, 13.5, 1.5);
    back.AddLineToPoint(3, 13.5);
    back.AddArcToPoint(1.5, 13.5, 1.5, 12, 1.5);
    back.CloseSubpath();
    gc.SetBrush(
        gc.CreateLinearGradientBrush(0, 2, 0, 14, wxColour(122, 138, 162), wxColour(96, 110, 134)));
    gc.DrawPath(back);
    wxGraphicsPath front = gc.CreatePath();
    front.AddRoundedRectangle(1.5, 6, 13, 7.5, 1.5);
    gc.SetBrush(gc.CreateLinearGradientBrush(0, 6, 0, 13.5, wxColour(150, 166, 190),
                                             wxColour(120, 136, 160)));
    gc.DrawPath(front);
  });
}

void Close(Canvas& canvas) {
  canvas.Layer([](wxGraphicsContext& gc) {
    gc.SetBrush(wxBrush(wxColour(255, 255, 255, 190)));
    gc.SetPen(gc.CreatePen(wxGraphicsPenInfo(wxColour(0, 0, 0, 22), 1)));
    // The 23-unit disc is inset half a unit so its 1-unit border fits inside the 24-unit picture;
    // the 7-unit cross starts at 8.5, putting its centre at 12.
    gc.DrawEllipse(0.5, 0.5, 23, 23);
    CrossMark(gc, 8.5, 8.5, 7, wxColour(70, 74, 82), 1.6);
  });
}

void ActionBackground(Canvas& canvas) {
  canvas.Layer([](wxGraphicsContext& gc) {
    gc.SetBrush(gc.CreateLinearGradientBrush(0, 0, 240, 0, wxColour(222, 255, 254),
                                             wxColour(245, 232, 251)));
    // The same 240 by 48 size as the install button, with the brand gradient on the 1.2-unit
    // border instead of the fill.
    gc.DrawPath(RoundedRect(gc, 0, 0, 240, 48, 20));
    gc.SetBrush(gc.CreateLinearGradientBrush(0, 0, 0, 28, wxColour(255, 255, 255, 150),
                                             wxColour(255, 255, 255, 0)));
    gc.DrawPath(RoundedRect(gc, 0, 0, 240, 48, 20));
    gc.SetBrush(*wxTRANSPARENT_BRUSH);
    gc.SetPen(gc.CreatePen(
        wxGraphicsPenInfo(*wxBLACK, 1.2).LinearGradient(0, 0, 240, 0, kBrandCyan, kBrandLavender)));
    gc.DrawPath(RoundedRect(gc, 0.6, 0.6, 238.8, 46.8, 19.4));
  });
}

void CancelModal(Canvas& canvas) { DialogBackground(canvas); }

void CancelClose(Canvas& canvas) {
  // The 9-unit cross at 3.5 is centred in the 16-unit picture. CancelDialog draws the same cross
  // at 277 + 3.5, 21 + 3.5, so this piece lines up when placed at (277, 21).
  canvas.Layer([](wxGraphicsContext& gc) { CrossMark(gc, 3.5, 3.5, 9, kDialogBody, 1.5); });
}

void CancelContinue(Canvas& canvas) { ContinueButton(canvas, 0, 0); }

// The exit confirmation while cancelling is possible: the window places its invisible
// close, cancel and continue controls over these drawn ones.
void CancelDialog(Canvas& canvas) {
  DialogBackground(canvas);
  canvas.Layer([](wxGraphicsContext& gc) {
    gc.SetFont(Font(14), *wxWHITE);
    TextAt(gc, Utf8("确定要取消安装吗？"), 17, 34);
    gc.SetFont(Font(12), kDialogBody);
    TextAt(gc, Utf8("安装尚未完成，取消后可稍后重新运行安装器。"), 17, 65);
    CrossMark(gc, 277 + 3.5, 21 + 3.5, 9, kDialogBody, 1.5);
    gc.SetBrush(wxBrush(wxColour(62, 64, 70)));
    gc.SetPen(gc.CreatePen(wxGraphicsPenInfo(wxColour(255, 255, 255, 36), 1)));
    // The outline is a half-unit inset of the box (147, 91, 68, 28) used to centre the label. The
    // continue button starts at 225, which is 147 + 68 plus a 10-unit gap.
    gc.DrawPath(RoundedRect(gc, 147.5, 91.5, 67, 27, 3.5));
    gc.SetPen(wxNullGraphicsPen);
    TextInkCentred(gc, Font(12), wxColour(236, 238, 242), Utf8("取消安装"), 147, 91, 68, 28);
  });
  ContinueButton(canvas, 225, 91);
}

}  // namespace

// Shapes are laid out on an 80-unit grid and scaled by k = size / 80. Size 24 gives k 0.3 and a
// corner radius of 6.6; size 76 gives k 0.95 and a radius of 20.9. The shadow's offset, size and
// blur scale with k as well.
void DrawBrandMark(Canvas& canvas, double x, double y, double size, bool shadow) {
  const double k = size / 80.0;
  const double radius = 22 * k;
  if (shadow) {
    canvas.Layer(
        [&](wxGraphicsContext& gc) {
          gc.SetBrush(wxBrush(wxColour(120, 110, 210)));
          gc.DrawRoundedRectangle(x + 6 * k, y + 10 * k, size - 12 * k, size - 8 * k, radius);
        },
        {.blur = 6 * k, .opacity = 0.35});
  }
  canvas.Layer([&](wxGraphicsContext& gc) {
    gc.SetBrush(gc.CreateLinearGradientBrush(x, y, x + size, y + size, wxColour(104, 226, 236),
                                             wxColour(186, 132, 232)));
    gc.DrawRoundedRectangle(x, y, size, size, radius);
    gc.SetBrush(gc.CreateLinearGradientBrush(x, y, x, y + size * 0.6, wxColour(255, 255, 255, 80),
                                             wxColour(255, 255, 255, 0)));
    gc.DrawRoundedRectangle(x, y, size, size, radius);
  });
  // The mark: a calligraphic V, a broad stroke down and a fine one up, with a retouching
  // sparkle.
  canvas.Layer([&](wxGraphicsContext& gc) {
    gc.Translate(x, y);
    // After Translate and Scale, the V and the sparkles below use the 80-unit design coordinates
    // directly.
    gc.Scale(k, k);
    wxGraphicsPath v = gc.CreatePath();
    v.MoveToPoint(16.5, 21);
    v.AddLineToPoint(29.5, 21);
    v.AddQuadCurveToPoint(35, 38, 41.5, 50.5);
    v.AddQuadCurveToPoint(48, 36, 55.5, 24.5);
    v.AddLineToPoint(61.5, 24.5);
    v.AddQuadCurveToPoint(53, 42, 45.5, 60);
    v.AddLineToPoint(37.5, 60);
    v.AddQuadCurveToPoint(27, 40, 16.5, 21);
    v.CloseSubpath();
    // The pen rounds the stroke ends.
    gc.SetBrush(wxBrush(*wxWHITE));
    // The 2.2-unit pen with round joins is stroked over the filled V, which slightly thickens it
    // and softens its corners.
    gc.SetPen(gc.CreatePen(wxGraphicsPenInfo(*wxWHITE, 2.2).Join(wxJOIN_ROUND)));
    gc.DrawPath(v);
    gc.SetPen(wxNullGraphicsPen);
    wxGraphicsPath sparkle = gc.CreatePath();
    // Both sparkles go into one path so a single DrawPath fills them together.
    AddSparkle(sparkle, 62, 13.5, 6);
    AddSparkle(sparkle, 69, 24, 2.8);
    gc.SetBrush(wxBrush(*wxWHITE));
    gc.DrawPath(sparkle);
  });
}

std::vector<PictureRecipe> WindowPictures() {
  // Each entry gives the picture's name, its width and height in logical units, and the function
  // that draws it; each size matches the coordinates that function uses.
  return {
      {"location-light", 744, 500, LocationLight},
      {"location-brand", 112, 118, LocationBrand},
      {"location-label", 48, 13, LocationLabel},
      {"install-button", 240, 48, InstallButton},
      {"folder", 16, 16, Folder},
      {"close", 24, 24, Close},
      {"action-background", 240, 48, ActionBackground},
      {"cancel-modal", 310, 140, CancelModal},
      {"cancel-close", 16, 16, CancelClose},
      {"cancel-continue", 68, 28, CancelContinue},
      {"cancel-dialog", 310, 140, CancelDialog},
  };
}

}  // namespace artwork

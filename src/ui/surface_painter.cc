/*
 * Paints the whole window in a fixed 744 x 500 logical space from a SurfaceView. DrawSurface draws
 * the location screen itself or hands every other stage to DrawProgressSurface, which picks slide
 * plus status bar or the result screen, then layers the close button, exit overlay and focus ring
 * on top. Pictures come from the view's PictureSet at 1x or 2x by scale, and text goes through
 * TextPen. Focus rings take their rectangles from ControlArea with the state's slide and exit
 * flag.
 */
#include "ui/surface_painter.h"

#include <wx/brush.h>
#include <wx/font.h>

#include <algorithm>

#include "ui/presentation.h"
#include "ui/window_layout.h"

namespace installer {
namespace {

// Colours of the surface.
const wxColour kWhite(255, 255, 255);
const wxColour kFieldBorder(229, 235, 245);
const wxColour kFieldFill(247, 248, 250);
const wxColour kPathText(51, 51, 51);
const wxColour kFocusRing(13, 170, 255);
const wxColour kDarkBar(4, 2, 2);
const wxColour kGradientStart(132, 255, 251);
const wxColour kGradientEnd(213, 166, 236);
const wxColour kTrack(80, 81, 84);
const wxColour kInactiveDot(89, 89, 89);
const wxColour kResultTitle(34, 34, 34);
const wxColour kResultBody(85, 88, 92);
const wxColour kHelpLink(55, 80, 108);
const wxColour kOverlayBody(197, 201, 208);
const wxColour kDisabledFill(90, 92, 96);
const wxColour kDisabledLabel(160, 160, 160);

// Logical coordinates as doubles, so half-pixel edges such as 162.5 can place 1-pixel strokes
// exactly.
struct Box {
  double x, y, w, h;
};

wxString Utf8(const char* text) { return wxString::FromUTF8(text); }

// Draws text with the painter's font conventions.
class TextPen {
 public:
  TextPen(wxGraphicsContext& gc, const wxString& face) : gc_(gc), face_(face) {}

  // Contexts scale font sizes by the desktop's font resolution (text scaling), while the
  // pictures and boxes around the text stay fixed. A full-width glyph advances by exactly
  // one em, so one measured glyph tells how to reach `pixels` whatever that resolution.
  void Use(double pixels, const wxColour& colour) {
    // The probe runs once per TextPen; each drawing function makes its own pen, so it runs once
    // per function that draws text.
    if (em_per_pixel_ <= 0.0) {
      gc_.SetFont(UiFont(face_, kProbePixels), colour);
      const double em = Width(wxString::FromUTF8("中"));
      // Example: if the 100-pixel probe glyph measures 125 wide, em_per_pixel_ is 1.25 and Use(14)
      // asks for 11.2. A zero width falls back to 1.0, leaving sizes as requested.
      em_per_pixel_ = em > 0.0 ? em / kProbePixels : 1.0;
    }
    gc_.SetFont(UiFont(face_, pixels / em_per_pixel_), colour);
  }

  double Width(const wxString& text) const {
    double w = 0, h = 0;
    gc_.GetTextExtent(text, &w, &h);
    return w;
  }

  void Centred(const wxString& text, const Box& box) {
    double w = 0, h = 0;
    gc_.GetTextExtent(text, &w, &h);
    // Centres by the full extent height, not by the baseline.
    gc_.DrawText(text, box.x + (box.w - w) / 2, box.y + (box.h - h) / 2);
  }

  // Placed by its baseline; `right_edge` aligns the text's end at x instead of its start.
  void OnBaseline(const wxString& text, double x, double baseline, bool right_edge = false) {
    double w = 0, h = 0, descent = 0, leading = 0;
    gc_.GetTextExtent(text, &w, &h, &descent, &leading);
    // The top is the baseline minus the ascent (h - descent), plus leading. Example: h 20, descent
    // 4, leading 0 on baseline 471 draws at y 455.
    gc_.DrawText(text, right_edge ? x - w : x, baseline - (h - descent) + leading);
  }

 private:
  static constexpr double kProbePixels = 100.0;

  wxGraphicsContext& gc_;
  // Held by reference: the face string must outlive the pen, as view.font_face does for every pen
  // made here.
  const wxString& face_;
  double em_per_pixel_ = 0.0;
};

void DrawPicture(wxGraphicsContext& gc, double scale, const PicturePair& picture, const Box& box) {
  gc.DrawBitmap(picture.ForScale(scale), box.x, box.y, box.w, box.h);
}

void DrawNamed(wxGraphicsContext& gc, double scale, const SurfaceView& view, const char* name,
               const Box& box) {
  DrawPicture(gc, scale, view.pictures.Get(name), box);
}

void FillRounded(wxGraphicsContext& gc, const wxBrush& brush, const Box& box, double radius) {
  gc.SetBrush(brush);
  gc.DrawRoundedRectangle(box.x, box.y, box.w, box.h, radius);
}

void FillWindowCard(wxGraphicsContext& gc, const wxGraphicsBrush& brush) {
  gc.SetBrush(brush);
  // Callers clip this to a band, so the band keeps the card's 12-pixel corners where it meets the
  // window's edge.
  gc.DrawRoundedRectangle(0, 0, kWindowWidth, kWindowHeight, 12);
}

void FocusRing(wxGraphicsContext& gc, const wxRect& area, double radius) {
  gc.SetBrush(*wxTRANSPARENT_BRUSH);
  gc.SetPen(gc.CreatePen(wxGraphicsPenInfo(kFocusRing, 2)));
  // Inset by 1 so the 2-pixel stroke, centred on the path, stays inside the control's area.
  gc.DrawRoundedRectangle(area.x + 1, area.y + 1, area.width - 2, area.height - 2, radius);
  gc.SetPen(wxNullGraphicsPen);
}

wxRect AreaOf(const SurfaceView& view, int index) {
  const InstallerState& state = view.controller.state;
  return ControlArea(index, state.slide(), state.exit_requested());
}

void DrawStatusBar(wxGraphicsContext& gc, const SurfaceView& view) {
  const InstallerState& state = view.controller.state;
  gc.PushState();
  // The dark band from 435 down to 492, where the progress strip begins.
  gc.Clip(0, 435, 744, 57);
  FillWindowCard(gc, gc.CreateBrush(wxBrush(kDarkBar)));
  gc.PopState();

  // The strip: a gradient up to g, then the track, with a hard edge between them.
  gc.PushState();
  gc.Clip(0, 492, 744, 8);
  const double g = std::clamp(view.shown_progress, 0.0, 1.0);
  // At zero progress the strip is plain track, with no gradient to build.
  if (g > 0) {
    // Two stops at g give the hard edge. Example: at g 0.4 the gradient runs over the first 40
    // percent of the width, then track fills the rest; at g 1 it is one plain gradient from start
    // to end colour.
    wxGraphicsGradientStops stops(kGradientStart, g < 1 ? kTrack : kGradientEnd);
    if (g < 1) {
      stops.Add(kGradientEnd, g);
      stops.Add(kTrack, g);
    }
    FillWindowCard(gc, gc.CreateLinearGradientBrush(0.425781, 496, 744.425781, 496, stops));
  } else {
    FillWindowCard(gc, gc.CreateBrush(wxBrush(kTrack)));
  }
  gc.PopState();

  TextPen text(gc, view.font_face);
  text.Use(15, kWhite);
  text.OnBaseline(state.StatusText(), 18, 471);
  text.OnBaseline(state.SpeedText(), 723, 471, /*right_edge=*/true);

  // The current dot is 16 wide, the others 6, with 4 between. Example: with slide 0 current, dots
  // start at 344, 364, 374 and so on.
  double x = 344;
  for (int i = 0; i < kSlideCount; ++i) {
    const bool current = i == state.slide();
    const double w = current ? 16 : 6;
    if (current) {
      gc.SetBrush(gc.CreateLinearGradientBrush(x, 433, x + w, 433, kGradientStart, kGradientEnd));
    } else {
      gc.SetBrush(wxBrush(kInactiveDot));
    }
    gc.DrawRoundedRectangle(x, 430, w, 6, 3);
    x += w + 4;
  }
}

void DrawResult(wxGraphicsContext& gc, double scale, const SurfaceView& view) {
  const InstallerState& state = view.controller.state;
  const InstallStatus& status = state.status();
  FillRounded(gc, wxBrush(kWhite), {0, 0, 744, 500}, 12);
  DrawNamed(gc, scale, view, "location-light", {0, 0, 744, 500});
  DrawNamed(gc, scale, view, "location-brand", {316, 132, 112, 118});

  TextPen text(gc, view.font_face);
  text.Use(22, kResultTitle);
  text.Centred(state.StatusText(), {162, 270, 420, 32});

  gc.PushState();
  gc.Clip(162, 310, 420, 66);
  text.Use(14, kResultBody);
  // Measured with the 14-pixel body font set just above, so the wrap matches what is drawn.
  const std::vector<wxString> lines =
      WrapText(ResultBody(status), 420, [&text](const wxString& s) { return text.Width(s); });
  // A fourth line would start at the clip's bottom edge: only three are visible.
  for (size_t n = 0; n < lines.size() && n < 3; ++n) {
    text.Centred(lines[n], {162, 310 + 22.0 * double(n), 420, 22});
  }
  gc.PopState();

  if (ShowsHelpLink(view.controller)) {
    text.Use(14, kHelpLink);
    text.Centred(Utf8("安装帮助与完整包"), {243, 436, 258, 28});
  }
  if (ShowsActionButton(status)) {
    DrawNamed(gc, scale, view, "action-background", {252, 380, 240, 48});
    text.Use(15, kResultTitle);
    text.Centred(ActionLabel(status), {252, 380, 240, 48});
  }
}

void DrawExitOverlay(wxGraphicsContext& gc, double scale, const SurfaceView& view) {
  const InstallerState& state = view.controller.state;
  // While cancelling is still possible, the whole dialog is one picture; otherwise it is composed
  // from parts and text.
  if (state.CanCancel()) {
    // Texts and buttons are part of the picture.
    DrawNamed(gc, scale, view, "cancel-dialog", {217, 180, 310, 140});
    return;
  }
  DrawNamed(gc, scale, view, "cancel-modal", {217, 180, 310, 140});
  // Chooses the wording only; in this branch the cancel button is always drawn greyed.
  const bool cancelling = state.cancelling();
  TextPen text(gc, view.font_face);
  text.Use(14, kWhite);
  text.OnBaseline(Utf8(cancelling ? "正在取消安装" : "请等待安装完成"), 234, 214);
  text.Use(12, kOverlayBody);
  text.OnBaseline(
      Utf8(cancelling ? "正在安全停止任务，请稍后…" : "当前正在授权、安装或启动，暂时不能退出。"),
      234, 245);
  DrawNamed(gc, scale, view, "cancel-close", {494, 201, 16, 16});
  FillRounded(gc, wxBrush(kDisabledFill), {364, 271, 68, 28}, 4);
  text.Use(12, kDisabledLabel);
  text.Centred(Utf8("取消安装"), {364, 271, 68, 28});
  DrawNamed(gc, scale, view, "cancel-continue", {442, 271, 68, 28});
}

void Prepare(wxGraphicsContext& gc, double scale) {
  gc.DisableOffset();
  // At exactly 1x or 2x the matching picture maps pixel for pixel, so smoothing would only blur;
  // fractional scales resample at best quality.
  gc.SetInterpolationQuality(scale == 1.0 || scale == 2.0 ? wxINTERPOLATION_NONE
                                                          : wxINTERPOLATION_BEST);
  gc.SetPen(wxNullGraphicsPen);
}

}  // namespace

wxFont UiFont(const wxString& face, double pixels) {
  // An absolute size, which the desktop's font resolution does not scale; the toolkit's own
  // pixel sizes fit the line height instead of the em.
  wxFont font(wxFontInfo(12).FaceName(face));
  // "Family, 9.5px": the comma ends the family list whatever words the face name holds;
  // the number is written the same in every locale.
  font.SetNativeFontInfo(face + ", " + wxString::FromCDouble(pixels, 3) + "px");
  return font;
}

std::vector<wxString> WrapText(const wxString& text, double width,
                               const std::function<double(const wxString&)>& measure) {
  // Greedy per-character wrapping. Example: at width 420 with 14-pixel glyphs, 30 fit and the 31st
  // starts a new line. Two newlines in a row give an empty line; a trailing newline adds none.
  std::vector<wxString> lines;
  wxString line;
  for (const wxUniChar c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
      continue;
    }
    wxString candidate = line + c;
    // A character wider than the whole line still gets a line of its own.
    if (!line.empty() && measure(candidate) > width) {
      lines.push_back(line);
      candidate = wxString(c);
    }
    line = candidate;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

void DrawSurface(wxGraphicsContext& gc, double scale, const SurfaceView& view) {
  Prepare(gc, scale);
  const LocationController& controller = view.controller;
  // Every stage other than Location, result and cancelled screens included, is painted by
  // DrawProgressSurface.
  if (controller.state.status().stage != Stage::Location) {
    DrawProgressSurface(gc, scale, view);
    return;
  }
  FillRounded(gc, wxBrush(kWhite), {0, 0, 744, 500}, 12);
  DrawNamed(gc, scale, view, "location-light", {0, 0, 744, 500});
  DrawNamed(gc, scale, view, "location-brand", {316, 132, 112, 118});
  DrawNamed(gc, scale, view, "location-label", {162, 275, 48, 13});
  DrawNamed(gc, scale, view, "install-button", {252, 380, 240, 48});
  DrawNamed(gc, scale, view, "close", {704, 16, 24, 24});

  gc.SetPen(gc.CreatePen(wxGraphicsPenInfo(kFieldBorder, 1)));
  // The half-pixel box lets the 1-pixel border land on whole pixels at scale 1.
  FillRounded(gc, wxBrush(kFieldFill), {162.5, 296.5, 419, 39}, 3.5);
  gc.SetPen(wxNullGraphicsPen);
  DrawNamed(gc, scale, view, "folder", {556, 308, 16, 16});

  gc.PushState();
  // The clip ends at 540, so a long path stops before the folder icon at 556 instead of running
  // under it.
  gc.Clip(172, 302, 368, 28);
  TextPen text(gc, view.font_face);
  text.Use(14, kPathText);
  text.OnBaseline(controller.install_path, 172, 321);
  gc.PopState();

  const int focus = view.focus_index;
  // Only controls numbered from kFolderControl through kCloseControl get a ring on this screen.
  if (focus >= kFolderControl && focus <= kCloseControl) {
    FocusRing(gc, AreaOf(view, focus), focus == kInstallControl ? 23 : 3);
  }
}

void DrawProgressSurface(wxGraphicsContext& gc, double scale, const SurfaceView& view) {
  const InstallerState& state = view.controller.state;
  gc.SetPen(wxNullGraphicsPen);
  if (ShowsProgressScreen(state)) {
    // A slide whose picture is not loaded or failed to load leaves that area unpainted; the status
    // bar is still drawn.
    if (const PicturePair* slide = view.pictures.Slide(state.slide())) {
      DrawPicture(gc, scale, *slide, {0, 0, 744, 435});
    }
    DrawStatusBar(gc, view);
  } else {
    DrawResult(gc, scale, view);
  }
  // Drawn after the content so it sits on top; the exit overlay and focus ring come after it.
  DrawNamed(gc, scale, view, "close", {704, 16, 24, 24});
  if (state.exit_requested()) DrawExitOverlay(gc, scale, view);
  const int focus = view.focus_index;
  if (focus >= 0) {
    // Example: with the overlay hidden, a focus index at or above kActionControl gets radius 19;
    // while the overlay shows, every ring gets 3.
    const double radius = state.exit_requested() || focus < kActionControl ? 3 : 19;
    FocusRing(gc, AreaOf(view, focus), radius);
  }
}

}  // namespace installer

/*
 * Draws the five carousel slides, each 744 by 435, from one table of Slide entries. DrawSlide lays
 * the same parts in a fixed order for every slide: background glows, the left text column, the
 * before/after card and a floating tool panel. The Slide's chip picks which guides the card gets
 * and which control the panel shows. The before and after portraits are drawn into a separate 300
 * by 300 Canvas that is masked and then placed on the slide. SlidePictures turns each table entry
 * into a named PictureRecipe.
 */
#include "slide_art.h"

#include <cmath>

#include "portrait.h"

namespace artwork {
namespace {

constexpr double kWidth = 744, kHeight = 435;
// The before/after card.
constexpr double kCardX = 396, kCardY = 54, kCardSize = 300;

// Alpha is rounded to the nearest byte, so 0.06 gives lround(15.3) = 15 and 0.18 gives
// lround(45.9) = 46.
wxColour Rgba(int r, int g, int b, double alpha) {
  return wxColour(r, g, b, static_cast<unsigned char>(std::lround(alpha * 255)));
}

enum class Chip { kSkinSlider, kRepaired, kSlimSlider, kPalette, kScenes };

// The look of one slide; `chip` picks both the card's extra guides and the panel's control.
struct Slide {
  const char* id;
  int number;
  const char* title;
  const char* lines[2];
  const char* tags[3];
  wxColour glow;
  PortraitStyle before, after;
  Chip chip;
};

// The 1-unit border is inset by half a unit so it lands on whole pixels, and a radius of (h - 1) /
// 2 makes both ends fully round: h = 26 gives a radius of 12.5.
void Pill(wxGraphicsContext& gc, double x, double y, double w, double h, const wxColour& fill,
          const wxColour& border) {
  gc.SetBrush(wxBrush(fill));
  gc.SetPen(gc.CreatePen(wxGraphicsPenInfo(border, 1)));
  gc.DrawRoundedRectangle(x + 0.5, y + 0.5, w - 1, h - 1, (h - 1) / 2);
  gc.SetPen(wxNullGraphicsPen);
}

void Background(Canvas& canvas, const Slide& slide) {
  canvas.Layer([](wxGraphicsContext& gc) {
    wxGraphicsGradientStops stops(wxColour(24, 22, 32), wxColour(4, 2, 2));
    stops.Add(wxColour(12, 10, 16), 0.78);
    gc.SetBrush(gc.CreateLinearGradientBrush(0, 0, 0, kHeight, stops));
    gc.DrawRectangle(0, 0, kWidth, kHeight);
  });
  canvas.Layer(
      [&](wxGraphicsContext& gc) {
        gc.SetBrush(wxBrush(slide.glow));
        gc.DrawEllipse(kCardX - 40, kCardY + 10, kCardSize + 80, kCardSize - 20);
      },
      {.blur = 60, .opacity = 0.42});
  canvas.Layer(
      [](wxGraphicsContext& gc) {
        gc.SetBrush(wxBrush(kBrandCyan));
        gc.DrawEllipse(-140, -160, 380, 300);
      },
      {.blur = 70, .opacity = 0.10});
}

void TextColumn(Canvas& canvas, const Slide& slide) {
  DrawBrandMark(canvas, 36, 28, 24, false);
  canvas.Layer([](wxGraphicsContext& gc) {
    gc.SetFont(Font(15, true), *wxWHITE);
    TextAt(gc, "Velmora", 68, 46);
  });
  // The eyebrow in the brand gradient.
  const wxString eyebrow = wxString::Format("0%d", slide.number) + Utf8("  ·  AI 人像精修");
  canvas.Layer(
      [&](wxGraphicsContext& gc) {
        gc.SetFont(Font(13, true), *wxWHITE);
        TextAt(gc, eyebrow, 56, 150);
      },
      {.filter = [](wxImage& image, double scale) {
        GradientFill(image, 56 * scale, 0, 230 * scale, 0, kBrandCyan, kBrandLavender);
      }});
  canvas.Layer([&](wxGraphicsContext& gc) {
    gc.SetFont(Font(34, true), *wxWHITE);
    TextAt(gc, Utf8(slide.title), 54, 196);
    gc.SetFont(Font(15), wxColour(176, 182, 194));
    TextAt(gc, Utf8(slide.lines[0]), 56, 232);
    TextAt(gc, Utf8(slide.lines[1]), 56, 256);
    double x = 56;
    gc.SetFont(Font(12), wxColour(214, 218, 226));
    for (const char* tag : slide.tags) {
      const wxString text = Utf8(tag);
      // Each tag pill is the text width plus 12 units of padding on each side, and the next pill
      // starts 8 units after it.
      const double w = TextWidth(gc, text) + 24;
      Pill(gc, x, 282, w, 26, Rgba(255, 255, 255, 0.06), Rgba(255, 255, 255, 0.18));
      TextInkCentred(gc, Font(12), wxColour(214, 218, 226), text, x, 282, w, 26);
      x += w + 8;
    }
  });
}

// Contour guides of the face before reshaping, with arrows pulling the jaw in.
void ContourGuides(Canvas& card, const Slide& slide) {
  card.Layer([&](wxGraphicsContext& gc) {
    // Clipped to the after half, so the dashed outline of the wider "before" face shows how far
    // the jaw was pulled in.
    gc.Clip(150, 0, 150, 300);
    gc.SetBrush(*wxTRANSPARENT_BRUSH);
    gc.SetPen(gc.CreatePen(
        wxGraphicsPenInfo(Rgba(255, 255, 255, 0.85), 1.4).Style(wxPENSTYLE_SHORT_DASH)));
    gc.StrokePath(FaceOutline(gc, 0, 0, slide.before.face_width));
    gc.SetPen(gc.CreatePen(wxGraphicsPenInfo(kBrandCyan, 1.8).Cap(wxCAP_ROUND)));
    for (const double ay : {160.0, 184.0}) {
      // The upper arrow runs from 212 to 201 and the lower one from 204 to 193; both heads sit at
      // `to` and point toward the face's centre at x 150.
      const double from = ay < 170 ? 212 : 204, to = from - 11;
      gc.StrokeLine(from, ay, to, ay);
      gc.StrokeLine(to, ay, to + 4, ay - 3.5);
      gc.StrokeLine(to, ay, to + 4, ay + 3.5);
    }
  });
}

void DetectionRings(Canvas& card) {
  card.Layer([](wxGraphicsContext& gc) {
    // Only the before half gets rings, since the after portrait no longer shows the blemishes.
    gc.Clip(0, 0, 150, 300);
    gc.SetBrush(*wxTRANSPARENT_BRUSH);
    gc.SetPen(gc.CreatePen(wxGraphicsPenInfo(Rgba(132, 255, 251, 0.95), 1.2)));
    for (const Spot& spot : kBlemishes) {
      // Each ring clears its spot by 5 units: the first spot, r 2.6, gets a ring of radius 7.6 in
      // the box (112.4, 142.4, 15.2, 15.2).
      const double r = spot.r + 5;
      gc.DrawEllipse(spot.x - r, spot.y - r, 2 * r, 2 * r);
    }
  });
}

void SplitHandle(Canvas& card) {
  card.Layer(
      [](wxGraphicsContext& gc) {
        gc.SetBrush(wxBrush(Rgba(0, 0, 0, 0.5)));
        // The shadow disc is 2 units wider than the 28-unit knob and centred 2 units lower, at
        // (150, 254), so the blur shows mostly below the knob.
        gc.DrawEllipse(150 - 15, 252 - 13, 30, 30);
      },
      {.blur = 3});
  card.Layer([](wxGraphicsContext& gc) {
    gc.SetBrush(wxBrush(Rgba(255, 255, 255, 0.95)));
    // The 2-unit divider spans x 149 to 151, centred on the split at 150 where the two portraits
    // meet.
    gc.DrawRectangle(149, 0, 2, 300);
    gc.DrawEllipse(150 - 14, 252 - 14, 28, 28);
    gc.SetBrush(*wxTRANSPARENT_BRUSH);
    gc.SetPen(gc.CreatePen(wxGraphicsPenInfo(wxColour(64, 68, 78), 1.8).Cap(wxCAP_ROUND)));
    wxGraphicsPath arrows = gc.CreatePath();
    arrows.MoveToPoint(146, 247);
    arrows.AddLineToPoint(141, 252);
    arrows.AddLineToPoint(146, 257);
    arrows.MoveToPoint(154, 247);
    arrows.AddLineToPoint(159, 252);
    arrows.AddLineToPoint(154, 257);
    gc.StrokePath(arrows);
    gc.SetPen(wxNullGraphicsPen);
    // Before and after labels.
    const wxFont font = Font(11, true);
    for (const auto& [text, right] : {std::pair{"原图", false}, std::pair{"效果", true}}) {
      gc.SetFont(font, *wxWHITE);
      const double w = TextWidth(gc, Utf8(text)) + 18;
      // The right label is right-aligned 12 units from the card edge; each pill is the text width
      // plus 18, and its radius 11 is half its 22-unit height.
      const double x = right ? 300 - 12 - w : 12;
      gc.SetBrush(wxBrush(Rgba(16, 16, 20, 0.55)));
      gc.DrawRoundedRectangle(x, 12, w, 22, 11);
      TextInkCentred(gc, font, *wxWHITE, Utf8(text), x, 12, w, 22);
    }
  });
}

void Card(Canvas& slide_canvas, const Slide& slide) {
  // The card gets its own canvas at the slide's scale, so it is drawn at the same pixel density
  // before Place copies it in.
  Canvas card(kCardSize, kCardSize, slide_canvas.scale());
  // Both portraits share the origin and differ only in the visible half, which gives one face
  // split down the middle.
  DrawPortrait(card, 0, 0, slide.before, wxRect2DDouble(0, 0, 150, 300));
  DrawPortrait(card, 0, 0, slide.after, wxRect2DDouble(150, 0, 150, 300));
  if (slide.chip == Chip::kSlimSlider) ContourGuides(card, slide);
  if (slide.chip == Chip::kRepaired) DetectionRings(card);
  SplitHandle(card);
  // Rounds the card's corners with radius 18 after all its layers are drawn.
  card.Mask([](wxGraphicsContext& gc) { gc.DrawRoundedRectangle(0, 0, kCardSize, kCardSize, 18); });

  slide_canvas.Layer(
      [](wxGraphicsContext& gc) {
        gc.SetBrush(wxBrush(*wxBLACK));
        gc.DrawRoundedRectangle(kCardX + 8, kCardY + 20, kCardSize - 16, kCardSize - 8, 18);
      },
      {.blur = 16, .opacity = 0.6});
  slide_canvas.Place(card, kCardX, kCardY);
  slide_canvas.Layer([](wxGraphicsContext& gc) {
    gc.SetBrush(*wxTRANSPARENT_BRUSH);
    gc.SetPen(gc.CreatePen(wxGraphicsPenInfo(Rgba(255, 255, 255, 0.16), 1)));
    // The hairline border is inset half a unit; its radius 17.5 is the mask's 18 minus that inset,
    // so the border follows the rounded corners.
    gc.DrawRoundedRectangle(kCardX + 0.5, kCardY + 0.5, kCardSize - 1, kCardSize - 1, 17.5);
  });
}

void Slider(wxGraphicsContext& gc, double x, double y, const char* label, int value) {
  gc.SetFont(Font(12), wxColour(200, 204, 214));
  TextAt(gc, Utf8(label), x + 16, y + 32);
  const double track_x = x + 56, track_w = 104, ty = y + 26;
  gc.SetBrush(wxBrush(Rgba(255, 255, 255, 0.16)));
  gc.DrawRoundedRectangle(track_x, ty, track_w, 4, 2);
  // `value` is a percentage of the 104-unit track: 70 fills 72.8 units and 40 fills 41.6.
  const double filled = track_w * value / 100.0;
  gc.SetBrush(
      gc.CreateLinearGradientBrush(track_x, 0, track_x + filled, 0, kBrandCyan, kBrandLavender));
  gc.DrawRoundedRectangle(track_x, ty, filled, 4, 2);
  gc.SetBrush(wxBrush(*wxWHITE));
  // The 14-unit knob is centred on the end of the fill; ty - 5 puts its centre at ty + 2, the
  // middle of the 4-unit track.
  gc.DrawEllipse(track_x + filled - 7, ty - 5, 14, 14);
  gc.SetFont(Font(12, true), *wxWHITE);
  TextAt(gc, wxString::Format("%d", value), track_x + track_w + 12, y + 32);
}

// A floating tool panel over the card's lower-left corner, showing the feature's control.
void ChipPanel(Canvas& canvas, const Slide& slide) {
  constexpr double x = 352, y = 318, h = 52;
  // The panel is 214 units wide for scenes, 222 for the palette and 204 for every other chip.
  const double w = slide.chip == Chip::kScenes ? 214 : slide.chip == Chip::kPalette ? 222 : 204;
  canvas.Layer(
      [&](wxGraphicsContext& gc) {
        gc.SetBrush(wxBrush(*wxBLACK));
        // The panel starts at x 352, left of the card's edge at 396, and its top at 318 lies above
        // the card's bottom at 354, so the panel overlaps the card's corner.
        gc.DrawRoundedRectangle(x + 4, y + 10, w - 8, h, 12);
      },
      {.blur = 10, .opacity = 0.55});
  canvas.Layer([&](wxGraphicsContext& gc) {
    gc.SetBrush(gc.CreateLinearGradientBrush(0, y, 0, y + h, Rgba(40, 40, 50, 0.96),
                                             Rgba(26, 26, 34, 0.96)));
    gc.SetPen(gc.CreatePen(wxGraphicsPenInfo(Rgba(255, 255, 255, 0.14), 1)));
    gc.DrawRoundedRectangle(x + 0.5, y + 0.5, w - 1, h - 1, 12);
    gc.SetPen(wxNullGraphicsPen);
    switch (slide.chip) {
      case Chip::kSkinSlider:
        Slider(gc, x, y + 1, "质感", 70);
        break;
      case Chip::kSlimSlider:
        Slider(gc, x, y + 1, "瘦脸", 40);
        break;
      case Chip::kRepaired: {
        gc.SetBrush(gc.CreateLinearGradientBrush(x + 16, 0, x + 40, 0, kBrandCyan, kBrandLavender));
        gc.DrawEllipse(x + 16, y + 14, 24, 24);
        gc.SetBrush(*wxTRANSPARENT_BRUSH);
        gc.SetPen(gc.CreatePen(wxGraphicsPenInfo(wxColour(26, 28, 34), 2).Cap(wxCAP_ROUND)));
        wxGraphicsPath tick = gc.CreatePath();
        tick.MoveToPoint(x + 22.5, y + 26.5);
        tick.AddLineToPoint(x + 26.5, y + 30.5);
        tick.AddLineToPoint(x + 33.5, y + 22);
        gc.StrokePath(tick);
        gc.SetPen(wxNullGraphicsPen);
        gc.SetFont(Font(13, true), *wxWHITE);
        // The shown count of 9 and the 4 + 3 + 2 breakdown are fixed strings; they match the nine
        // entries in kBlemishes only as long as that table keeps nine.
        TextAt(gc, Utf8("已修复 9 处瑕疵"), x + 52, y + 25);
        gc.SetFont(Font(11), wxColour(170, 176, 188));
        TextAt(gc, Utf8("痘印 4 · 斑点 3 · 细纹 2"), x + 52, y + 41);
        break;
      }
      case Chip::kPalette: {
        const wxColour swatches[] = {
            {246, 196, 140}, {236, 140, 110}, {214, 96, 110}, {150, 118, 196}, {96, 168, 200}};
        // The bound 5 must match the number of swatches in the array above.
        for (int i = 0; i < 5; ++i) {
          const double sx = x + 16 + i * 26;
          gc.SetBrush(wxBrush(swatches[i]));
          gc.DrawEllipse(sx, y + 15, 20, 20);
          if (i == 1) {
            gc.SetBrush(*wxTRANSPARENT_BRUSH);
            gc.SetPen(gc.CreatePen(wxGraphicsPenInfo(*wxWHITE, 1.6)));
            // The selection ring is 26 units wide at (sx - 3, y + 12), so its centre (sx + 10, y +
            // 25) is the centre of the 20-unit swatch below it.
            gc.DrawEllipse(sx - 3, y + 12, 26, 26);
            gc.SetPen(wxNullGraphicsPen);
          }
        }
        gc.SetFont(Font(12, true), *wxWHITE);
        TextAt(gc, Utf8("暖调胶片"), x + 152, y + 31);
        break;
      }
      case Chip::kScenes: {
        struct Thumb {
          wxColour top, bottom;
        } thumbs[] = {{{180, 180, 186}, {132, 132, 140}},
                      {{255, 204, 158}, {128, 96, 196}},
                      {{150, 210, 255}, {70, 110, 200}}};
        for (int i = 0; i < 3; ++i) {
          // Thumbnails are 36 by 32 and start every 44 units, leaving an 8-unit gap between them.
          const double tx = x + 14 + i * 44;
          gc.SetBrush(
              gc.CreateLinearGradientBrush(0, y + 10, 0, y + 42, thumbs[i].top, thumbs[i].bottom));
          gc.DrawRoundedRectangle(tx, y + 10, 36, 32, 6);
          // A tiny silhouette on each scene.
          gc.SetBrush(wxBrush(Rgba(40, 28, 26, 0.85)));
          gc.DrawEllipse(tx + 12, y + 16, 12, 13);
          gc.DrawRoundedRectangle(tx + 7, y + 30, 22, 12, 6);
          if (i == 1) {
            gc.SetBrush(*wxTRANSPARENT_BRUSH);
            gc.SetPen(
                gc.CreatePen(wxGraphicsPenInfo(*wxBLACK, 2)
                                 .LinearGradient(tx, 0, tx + 36, 0, kBrandCyan, kBrandLavender)));
            // The gradient ring is 41 by 37 at (tx - 2.5, y + 7.5); it is centred on the middle
            // thumbnail at (tx + 18, y + 26).
            gc.DrawRoundedRectangle(tx - 2.5, y + 7.5, 41, 37, 8);
            gc.SetPen(wxNullGraphicsPen);
          }
        }
        gc.SetFont(Font(12, true), *wxWHITE);
        TextAt(gc, Utf8("晚霞"), x + 152, y + 24);
        gc.SetFont(Font(11), wxColour(170, 176, 188));
        TextAt(gc, Utf8("场景背景"), x + 152, y + 40);
        break;
      }
    }
  });
}

// Call order sets the stacking: background, text, card and panel, then the bottom fade, with the
// mask applied last.
void DrawSlide(Canvas& canvas, const Slide& slide) {
  Background(canvas, slide);
  TextColumn(canvas, slide);
  Card(canvas, slide);
  ChipPanel(canvas, slide);
  // Fade into the window's dark status bar below.
  canvas.Layer([](wxGraphicsContext& gc) {
    gc.SetBrush(
        gc.CreateLinearGradientBrush(0, 372, 0, kHeight, Rgba(4, 2, 2, 0), Rgba(4, 2, 2, 1)));
    gc.DrawRectangle(0, 372, kWidth, kHeight - 372);
  });
  // Only the top corners are rounded: the status bar continues below.
  canvas.Mask(
      [](wxGraphicsContext& gc) { gc.DrawRoundedRectangle(0, 0, kWidth, kHeight + 24, 12); });
}

// Each slide's before and after styles differ only in the fields that show off its feature, for
// example face_width 1.16 against 0.95 for reshaping.
const Slide kSlides[] = {
    {"skin",
     1,
     "质感磨皮",
     {"智能区分皮肤与五官细节，", "磨平瑕疵的同时保留真实肌理。"},
     {"保留毛孔", "均匀肤色", "自然光泽"},
     {255, 160, 140},
     {.backdrop = Backdrop::kPeach, .grain = true},
     {.backdrop = Backdrop::kPeach, .sheen = true},
     Chip::kSkinSlider},
    {"blemish",
     2,
     "面部祛瑕疵",
     {"自动识别痘印、斑点与细纹，", "一键修复，不留涂抹痕迹。"},
     {"痘印", "斑点", "细纹"},
     {96, 226, 206},
     {.backdrop = Backdrop::kMint, .blemishes = true},
     {.backdrop = Backdrop::kMint, .sheen = true},
     Chip::kRepaired},
    {"reshape",
     3,
     "面部塑形",
     {"精准定位面部轮廓，", "瘦脸、下颌与五官比例自然调整。"},
     {"瘦脸", "下颌线", "五官比例"},
     {164, 132, 255},
     {.backdrop = Backdrop::kLilac, .face_width = 1.16},
     {.backdrop = Backdrop::kLilac, .face_width = 0.95},
     Chip::kSlimSlider},
    {"color",
     4,
     "智能调色",
     {"分析光线与肤色，", "一键匹配通透、温暖的人像色调。"},
     {"肤色校正", "胶片风格", "白平衡"},
     {255, 150, 90},
     {.backdrop = Backdrop::kGolden, .dull = true},
     {.backdrop = Backdrop::kGolden},
     Chip::kPalette},
    {"background",
     5,
     "换背景",
     {"发丝级精准抠图，", "纯色、渐变与场景背景随心替换。"},
     {"发丝抠图", "纯色背景", "场景合成"},
     {110, 140, 255},
     {.backdrop = Backdrop::kGreyWall},
     {.backdrop = Backdrop::kSunset},
     Chip::kScenes},
};

}  // namespace

std::vector<PictureRecipe> SlidePictures() {
  std::vector<PictureRecipe> pictures;
  for (const Slide& slide : kSlides) {
    // The lambda keeps a reference into the static kSlides table, so it stays valid after this
    // function returns. The name is left null here and filled in below.
    pictures.push_back({nullptr, kWidth, kHeight, [&slide](Canvas& c) { DrawSlide(c, slide); }});
  }
  // Names are matched to slides by index, so this list must have one entry per kSlides entry in
  // the same order, or the loop below reads past its end.
  static const char* const kNames[] = {"slide-skin", "slide-blemish", "slide-reshape",
                                       "slide-color", "slide-background"};
  for (size_t i = 0; i < pictures.size(); ++i) pictures[i].name = kNames[i];
  return pictures;
}

}  // namespace artwork

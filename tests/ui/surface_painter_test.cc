// Pixel checks on the window's renderings at 1x and 2x.
#include "ui/surface_painter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>

#include <wx/dcmemory.h>

#include "platform/host/ui_font.h"
#include "support/event_loop.h"
#include "ui/window_layout.h"
#include "window_fixture.h"

namespace installer::test {
namespace {

// Reference colours for the pixel checks: the gradient ends are matched within a tolerance, while
// the track, dark bar, inactive dot, focus ring and disabled cancel are compared exactly.
const Rgb kGradientStart{132, 255, 251};
const Rgb kGradientEnd{213, 166, 236};
const Rgb kTrack{80, 81, 84};
const Rgb kDarkBar{4, 2, 2};
const Rgb kInactiveDot{89, 89, 89};
const Rgb kFocusRing{13, 170, 255};
const Rgb kDisabledCancel{90, 92, 96};

// Maps a logical point to its device pixel by truncating x * scale and y * scale, so half-point
// positions matter: logical 9.5 reads row 9 at scale 1 but row 19 at scale 2.
Rgb At(const wxImage& image, double scale, double x, double y) {
  return PixelAt(image, static_cast<int>(x * scale), static_cast<int>(y * scale));
}

TEST(WrapText, BreaksBeforeTheOverflowingCharacterAndAtLineFeeds) {
  // Every character 14 wide: 30 fit in 420.
  const auto measure = [](const wxString& s) { return 14.0 * static_cast<double>(s.length()); };
  // At 14 per character, 30 characters fill 420 exactly and the 31st would overflow, so 70
  // characters wrap into 30, 30 and the remaining 10.
  const std::string long_line(70, 'x');
  const std::vector<wxString> lines = WrapText(long_line, 420, measure);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].length(), 30u);
  EXPECT_EQ(lines[1].length(), 30u);
  EXPECT_EQ(lines[2].length(), 10u);
  // A line feed forces a break and is kept in neither line; empty text yields no lines at all, not
  // one empty line.
  EXPECT_EQ(WrapText("ab\ncd", 420, measure), (std::vector<wxString>{"ab", "cd"}));
  EXPECT_TRUE(WrapText("", 420, measure).empty());
}

class Rendering : public WindowTest {};

// The columns of `area` holding ink of `colour`.
int InkColumns(const wxImage& image, const wxRect& area, const Rgb& colour) {
  // A column counts once however many of its rows match, so the result is a horizontal ink width;
  // the inner loop stops at the first match, and a tolerance of 24 per channel admits anti-aliased
  // edges.
  int columns = 0;
  // GetRight() is inclusive (x + width - 1), so the loop visits exactly width columns.
  for (int x = area.x; x < area.GetRight() + 1; ++x) {
    bool ink = false;
    for (int y = area.y; y <= area.GetBottom() && !ink; ++y)
      ink = Near(PixelAt(image, x, y), colour, 24);
    columns += ink ? 1 : 0;
  }
  return columns;
}

// The desktop's font resolution (Xft.dpi, GDK_DPI_SCALE) must not grow the text: the
// pictures and boxes around it are fixed. Full-width glyphs advance by one em.
TEST_F(Rendering, TextKeepsItsPixelSizeWhateverTheFontResolution) {
  // A close request while installing shows the exit overlay with its cancel button disabled, the
  // button measured below.
  Open();
  Enter(Stage::Installing);
  state.RequestClose();
  // "取消安装" at 12 pixels, centred in the disabled 68-pixel button: at most four ems of
  // ink (grown by the resolution it would overflow the button).
  for (const double scale : {1.0, 2.0}) {
    const wxImage image = Render(scale);
    const wxRect button(static_cast<int>(364 * scale), static_cast<int>(271 * scale),
                        static_cast<int>(68 * scale), static_cast<int>(28 * scale));
    const int ink = InkColumns(image, button, {160, 160, 160});
    // The lower bound of 32 rejects missing or shrunken text; the upper bound is four 12-pixel
    // ems, scaled, so text grown by the font resolution fails.
    EXPECT_GT(ink, 32 * scale);
    EXPECT_LE(ink, 48 * scale);
  }
  Enter(Stage::Location);
  frame->FocusControl(kLocationControl);
  int w = 0, h = 0;
  // Measured with the path field's own font: four full-width glyphs advancing 56 means an em of 14
  // pixels, within one pixel.
  frame->path_field()->GetTextExtent(wxString::FromUTF8("安装位置"), &w, &h);
  EXPECT_NEAR(w, 56, 1);
}

// The strip at g = 0, 0.5 and 1: both ends and the hard edge where the track begins.
TEST_F(Rendering, ProgressStripShowsTheDrawnValueWithAHardEdge) {
  Open();
  // Each case brings the frame to drawn fraction g through the fixture's shared state, so the
  // cases run in order.
  struct Case {
    double g;
    std::function<void()> reach;
  } const cases[] = {
      {0.0, [&] { Enter(Stage::Preparing); }},
      {0.5,
       [&] {
         // Both the wait and the assert after it compare exactly, so the easing has to settle on
         // 0.5 itself, not merely near it.
         Enter(Stage::Downloading, [](InstallStatus& s) { s.fraction = 0.5; });
         // The animation eases the bar to its target.
         ASSERT_TRUE(RunEventLoopUntil([&] { return frame->shown_progress() == 0.5; }));
       }},
      {1.0, [&] { Enter(Stage::Success); }},
  };
  for (const Case& c : cases) {
    c.reach();
    ASSERT_EQ(frame->shown_progress(), c.g);
    for (const double scale : {1.0, 2.0}) {
      SCOPED_TRACE(testing::Message() << "g " << c.g << " scale " << scale);
      const wxImage image = Render(scale);
      // Row 496 of the 500-high window is the strip row; x 20 and 720 sample near either end of
      // the 744-wide window.
      const int y = static_cast<int>(496 * scale);
      const Rgb left = PixelAt(image, static_cast<int>(20 * scale), y);
      const Rgb right = PixelAt(image, static_cast<int>(720 * scale), y);
      if (c.g == 0) {
        EXPECT_EQ(left, kTrack);
        EXPECT_EQ(right, kTrack);
        continue;
      }
      EXPECT_TRUE(Near(left, kGradientStart, 8)) << testing::PrintToString(left);
      if (c.g == 1) {
        EXPECT_TRUE(Near(right, kGradientEnd, 8)) << testing::PrintToString(right);
        continue;
      }
      EXPECT_EQ(right, kTrack);
      // The edge lies at a fixed offset plus 744 * g, scaled: at g 0.5 and scale 2 that is about
      // 744.85, so pixel 743 must be near the gradient's end colour and pixel 745 plain track,
      // while pixel 744 itself is left unchecked.
      const double edge = (0.425781 + 744 * c.g) * scale;
      const Rgb before = PixelAt(image, static_cast<int>(edge) - 1, y);
      EXPECT_TRUE(Near(before, kGradientEnd, 3)) << testing::PrintToString(before);
      EXPECT_EQ(PixelAt(image, static_cast<int>(edge) + 1, y), kTrack);
    }
  }
}

TEST_F(Rendering, CarouselDotsFollowTheCurrentSlide) {
  Open();
  Enter(Stage::Downloading);
  for (int slide = 0; slide < kSlideCount; ++slide) {
    state.SelectSlide(slide);
    // Dot cells tile from x 342 to 402 without gaps; each cell starts where the previous one
    // ended, and each dot's button has exactly its cell's rectangle.
    int cells_end = 342;
    for (int dot = 0; dot < kSlideCount; ++dot) {
      const wxRect cell = frame->ControlRect(kFirstDotControl + dot);
      EXPECT_EQ(cell.x, cells_end) << "slide " << slide << " dot " << dot;
      EXPECT_EQ(frame->button(kFirstDotControl + dot)->GetRect(), cell);
      cells_end = cell.GetRight() + 1;
    }
    EXPECT_EQ(cells_end, 402);
    for (const double scale : {1.0, 2.0}) {
      SCOPED_TRACE(testing::Message() << "slide " << slide << " scale " << scale);
      const wxImage image = Render(scale);
      // Drawn dots start at 344, the current dot 16 wide and the others 6, with 4 between them; on
      // slide 0 the middles sampled are 352, then 367.
      double x = 344;
      for (int dot = 0; dot < kSlideCount; ++dot) {
        const double width = dot == slide ? 16 : 6;
        const Rgb middle = At(image, scale, x + width / 2, 433);
        if (dot == slide) {
          EXPECT_TRUE(Near(middle, {172, 210, 243}, 12)) << testing::PrintToString(middle);
        } else {
          EXPECT_EQ(middle, kInactiveDot) << "dot " << dot;
        }
        x += width + 4;
      }
    }
  }
}

TEST_F(Rendering, FocusRingOutlinesTheFocusedControl) {
  controller.on_help = [] {};
  Open();
  struct Case {
    const char* name;
    std::function<void()> enter;
    int index;
  } const cases[] = {
      {"install button", [] {}, kInstallControl},
      {"retry button", [&] { Enter(Stage::Error, [](InstallStatus& s) { s.retryable = true; }); },
       kActionControl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.enter();
    const wxRect area = frame->ControlRect(c.index);
    // top is one logical pixel inside the control's rectangle and middle its horizontal centre.
    const double top = area.y + 1, middle = area.x + area.width / 2.0;
    // Before focusing, that row is not the ring colour, so the checks below see a ring being drawn
    // rather than a colour already present.
    EXPECT_NE(At(Render(1), 1, middle, top), kFocusRing);
    frame->FocusControl(c.index);
    EXPECT_EQ(frame->focus_index(), c.index);
    for (const double scale : {1.0, 2.0}) {
      const wxImage image = Render(scale);
      // A 2-pixel pen centred on the inset rectangle's edge.
      EXPECT_EQ(At(image, scale, middle, top - 0.5), kFocusRing);
      EXPECT_EQ(At(image, scale, middle, top + 0.5), kFocusRing);
      // The probes above and at top show the ring; one pixel further inside does not, which bounds
      // the ring's width from the inside.
      EXPECT_NE(At(image, scale, middle, top + 1.5), kFocusRing);
    }
  }
}

// progress_screen means the point (600, 440) is exactly the dark bar; a success counts as the
// progress screen only when it has no cleanup, reboot or launch-failed code.
TEST_F(Rendering, StateChoosesTheScreen) {
  Open();
  struct Case {
    const char* name;
    Stage stage;
    std::function<void(InstallStatus&)> adjust;
    bool progress_screen;
  } const cases[] = {
      {"location", Stage::Location, {}, false},
      {"working", Stage::Installing, {}, true},
      {"plain success", Stage::Success, {}, true},
      {"success with cleanup pending", Stage::Success,
       [](InstallStatus& s) { s.cleanup_pending = true; }, false},
      {"success with reboot", Stage::Success, [](InstallStatus& s) { s.reboot_required = true; },
       false},
      {"success without launch", Stage::Success, [](InstallStatus& s) { s.code = "launch-failed"; },
       false},
      {"error", Stage::Error, {}, false},
      {"cancelled", Stage::Cancelled, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Enter(c.stage, c.adjust);
    for (const double scale : {1.0, 2.0}) {
      const wxImage image = Render(scale);
      const Rgb bar = At(image, scale, 600, 440);
      if (c.progress_screen) {
        EXPECT_EQ(bar, kDarkBar);
      } else {
        // A channel sum above 600 means an average above 200, a light surface instead of the dark
        // bar.
        EXPECT_GT(bar.r + bar.g + bar.b, 600) << testing::PrintToString(bar);
      }
    }
  }
  // The plain success keeps the full bar.
  Enter(Stage::Success);
  // A plain success shows the full bar at once, without waiting for any easing.
  EXPECT_EQ(frame->shown_progress(), 1.0);
  EXPECT_EQ(state.StatusText(), wxString::FromUTF8("安装完成"));
}

// Whether the dialog's title has ink between x 320 and 331 (the last character of the
// longer waiting title; the cancelling title ends before it).
bool LongTitle(const wxImage& image) {
  // Scans a 12 by 14 block of device pixels for any pixel above 150 in all three channels; the
  // coordinates only make sense on a scale 1 render.
  for (int x = 320; x < 332; ++x) {
    for (int y = 200; y < 214; ++y) {
      const Rgb p = PixelAt(image, x, y);
      if (p.r > 150 && p.g > 150 && p.b > 150) return true;
    }
  }
  return false;
}

TEST_F(Rendering, ExitOverlayOffersCancellingOnlyWhenPossible) {
  Open();
  struct Case {
    const char* name;
    Stage stage;
    bool confirm;
    bool disabled_cancel;
    // The cancel check is an exact comparison with the disabled colour at (366, 285); the title is
    // checked only when cancelling is disabled, to tell the installing overlay from the one after
    // a confirmed exit.
    bool waiting_title;
  } const cases[] = {
      {"downloading", Stage::Downloading, false, false, false},
      {"installing", Stage::Installing, false, true, true},
      {"cancelling", Stage::Downloading, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case passes through Location before its stage, as a fresh run.
    Enter(Stage::Location);
    Enter(c.stage);
    state.RequestClose();
    if (c.confirm) {
      // Confirming while downloading is what disables the cancel; the assert requires the
      // confirmation to be accepted.
      ASSERT_TRUE(state.ConfirmExit());
    }
    for (const double scale : {1.0, 2.0}) {
      const wxImage image = Render(scale);
      EXPECT_EQ(At(image, scale, 366, 285) == kDisabledCancel, c.disabled_cancel);
    }
    if (c.disabled_cancel) {
      EXPECT_EQ(LongTitle(Render(1)), c.waiting_title);
    }
  }
}

TEST_F(Rendering, ResultBodyShowsAtMostThreeLines) {
  Open();
  // Each call enters Error with only the message set and renders at scale 1, so the two images
  // differ only in the body text.
  const auto body_rows = [&](const wxString& message) {
    Enter(Stage::Error, [&](InstallStatus& s) { s.message = message; });
    return Render(1);
  };
  const wxImage short_body = body_rows("x");
  // 160 copies of one wide character, far more than three lines of the 420-pixel body can hold.
  const wxImage long_body = body_rows(wxString(wxUniChar(0x6587), 160));
  const auto differs = [&](int top, int bottom) {
    for (int y = top; y < bottom; ++y) {
      for (int x = 162; x < 582; ++x) {
        if (PixelAt(short_body, x, y) != PixelAt(long_body, x, y)) return true;
      }
    }
    return false;
  };
  // Rows 354 to 375 hold the third line, which differs; rows 376 to 379 must match, so no fourth
  // line is drawn however long the message is.
  EXPECT_TRUE(differs(354, 376));   // the third line
  EXPECT_FALSE(differs(376, 380));  // where a fourth would begin
}

// Writes a one-colour picture pair.
void WritePair(const std::filesystem::path& directory, const char* name, int w, int h,
               const wxColour& one, const wxColour& two) {
  // The 1x picture is w by h in one colour and the 2x picture twice each side in another, so which
  // file a render used shows by colour alone.
  wxImage small(w, h), large(2 * w, 2 * h);
  small.SetRGB(wxRect(0, 0, w, h), one.Red(), one.Green(), one.Blue());
  large.SetRGB(wxRect(0, 0, 2 * w, 2 * h), two.Red(), two.Green(), two.Blue());
  ASSERT_TRUE(
      small.SaveFile((directory / (std::string(name) + ".png")).string(), wxBITMAP_TYPE_PNG));
  ASSERT_TRUE(
      large.SaveFile((directory / (std::string(name) + "@2x.png")).string(), wxBITMAP_TYPE_PNG));
}

TEST_F(Rendering, UsesTwiceSizedPicturesAboveScaleOne) {
  const AssetsCopy assets;
  // A red 1x and blue 2x close picture, written into a private copy so the shipped files stay
  // untouched.
  WritePair(assets.path(), "close", 24, 24, *wxRED, *wxBLUE);
  Open(assets.wx_path());
  const struct {
    double scale;
    Rgb expected;
  } cases[] = {{1.0, {255, 0, 0}}, {1.5, {0, 0, 255}}, {2.0, {0, 0, 255}}};
  for (const auto& c : cases) {
    const wxImage image = Render(c.scale);
    // The render is the logical 744 by 500 times the scale, rounded: 1116 by 750 at scale 1.5.
    EXPECT_EQ(image.GetWidth(), std::lround(744 * c.scale));
    EXPECT_EQ(image.GetHeight(), std::lround(500 * c.scale));
    EXPECT_EQ(At(image, c.scale, 716, 28), c.expected) << "scale " << c.scale;
  }
}

}  // namespace
}  // namespace installer::test

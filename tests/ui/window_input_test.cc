// The window under real input: pointer clicks and keys through the X server.
#include <gtest/gtest.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/frame.h>
#include <wx/uiaction.h>

#include <vector>

#include "support/event_loop.h"
#include "ui/location_frame.h"
#include "ui/window_layout.h"
#include "window_fixture.h"
#include "x_focus.h"

namespace installer::test {
namespace {

class RealInput : public WindowTest {
 protected:
  void OpenOnScreen() {
    Open();
    ASSERT_TRUE(RunEventLoopUntil([&] { return frame->IsShownOnScreen(); }));
    RunEventLoopFor(std::chrono::milliseconds(50));
  }

  // Switches to top-level `window` and waits until the toolkit has seen it.
  static bool Activate(wxWindow* window) {
    return FocusOnXServer(window) && RunEventLoopUntil([&] { return IsActiveWindow(window); });
  }

  // A left click in the middle of logical rectangle `area`, through the X server.
  void Click(const wxRect& area) {
    wxUIActionSimulator input;
    input.MouseMove(
        frame->panel()->ClientToScreen(wxPoint(area.x + area.width / 2, area.y + area.height / 2)));
    RunEventLoopFor(std::chrono::milliseconds(30));
    input.MouseClick();
    RunEventLoopFor(std::chrono::milliseconds(80));
  }
};

TEST_F(RealInput, ClickingAButtonLeavesTheKeyboardFocusWithTheRing) {
  std::vector<wxString> requested;
  controller.on_install = [&](const wxString& path) { requested.push_back(path); };
  OpenOnScreen();
  frame->FocusControl(kCloseControl);
  Click(frame->ControlRect(kInstallControl));
  ASSERT_TRUE(RunEventLoopUntil([&] { return requested.size() == 1; }));
  EXPECT_EQ(frame->focus_index(), kCloseControl);
  EXPECT_NE(wxWindow::FindFocus(), frame->button(kInstallControl));
  ExpectButtonsShowTheSurface();

  // A dot chosen with the pointer gets no keyboard ring.
  Enter(Stage::Downloading);
  Click(frame->ControlRect(kFirstDotControl + 2));
  EXPECT_TRUE(RunEventLoopUntil([&] { return state.slide() == 2; }));
  EXPECT_EQ(frame->focus_index(), -1);
  ExpectButtonsShowTheSurface();
}

TEST_F(RealInput, ClickingTheLocationFieldMovesTheRingToIt) {
  OpenOnScreen();
  frame->FocusControl(kInstallControl);
  Click(frame->ControlRect(kLocationControl));
  ASSERT_TRUE(RunEventLoopUntil([&] { return frame->editing(); }));
  EXPECT_EQ(frame->focus_index(), kLocationControl);
  ExpectButtonsShowTheSurface();
}

// Switching to another window and back keeps the edit and its caret: the next keystroke
// adds to the path instead of replacing it.
TEST_F(RealInput, EditingSurvivesSwitchingToAnotherWindowAndBack) {
  OpenOnScreen();
  auto* other = new wxFrame(nullptr, wxID_ANY, "other", wxPoint(0, 0), wxSize(100, 100));
  other->Show();
  ASSERT_TRUE(RunEventLoopUntil([&] { return other->IsShownOnScreen(); }));
  ASSERT_TRUE(Activate(frame.get()));
  frame->FocusControl(kLocationControl);
  frame->path_field()->ChangeValue("/opt/apps");
  frame->path_field()->SetInsertionPointEnd();

  ASSERT_TRUE(Activate(other));
  EXPECT_FALSE(IsActiveWindow(frame.get()));
  EXPECT_TRUE(frame->editing());
  ASSERT_TRUE(Activate(frame.get()));
  EXPECT_TRUE(frame->editing());
  wxUIActionSimulator input;
  input.Char('x');
  RunEventLoopUntil([&] { return frame->path_field()->GetValue().length() > 1; });
  RunEventLoopFor(std::chrono::milliseconds(30));
  EXPECT_EQ(frame->path_field()->GetValue(), "/opt/appsx");
  EXPECT_EQ(controller.install_path, "/opt/appsx");

  // Within the active window, the field losing the focus ends the edit.
  frame->button(kInstallControl)->SetFocus();
  EXPECT_TRUE(RunEventLoopUntil([&] { return !frame->editing(); }));
  EXPECT_TRUE(frame->button(kLocationControl)->IsShown());
  other->Destroy();
}

// Typing a character by its code with the toolkit's own input method (Ctrl+Shift+U, hex
// digits): while the composition shows, Enter and Escape belong to the input method.
TEST_F(RealInput, EnterAndEscapeWhileComposingBelongToTheInputMethod) {
  std::vector<wxString> requested;
  controller.on_install = [&](const wxString& path) { requested.push_back(path); };
  OpenOnScreen();
  ASSERT_TRUE(Activate(frame.get()));
  frame->FocusControl(kLocationControl);
  frame->path_field()->ChangeValue("/opt/");
  frame->path_field()->SetInsertionPointEnd();
  wxUIActionSimulator input;
  const auto compose = [&] {
    input.Char('u', wxMOD_CONTROL | wxMOD_SHIFT);
    input.Text("4e2d");
    RunEventLoopFor(std::chrono::milliseconds(50));
  };

  compose();
  input.Char(WXK_ESCAPE);  // abandons the composition only
  RunEventLoopFor(std::chrono::milliseconds(150));
  ASSERT_FALSE(Closed());
  EXPECT_TRUE(frame->editing());
  EXPECT_EQ(frame->path_field()->GetValue(), "/opt/");

  compose();
  input.Char(WXK_RETURN);  // ends the composition with its character
  EXPECT_TRUE(RunEventLoopUntil(
      [&] { return frame->path_field()->GetValue() == wxString::FromUTF8("/opt/中"); }));
  RunEventLoopFor(std::chrono::milliseconds(50));
  EXPECT_TRUE(requested.empty());

  input.Char(WXK_RETURN);  // nothing composing: installs
  RunEventLoopUntil([&] { return !requested.empty(); });
  EXPECT_EQ(requested, std::vector<wxString>{wxString::FromUTF8("/opt/中")});
}

// The drawn pixel composed over white, the window's background.
Rgb OverWhite(const wxImage& image, int x, int y) {
  const int a = Alpha(image, x, y);
  const Rgb p = PixelAt(image, x, y);
  const auto mix = [a](int c) { return (c * a + 255 * (255 - a) + 127) / 255; };
  return {mix(p.r), mix(p.g), mix(p.b)};
}

// What the X server shows of the window's client area.
wxImage OnScreen(const LocationFrame& frame) {
  const wxPoint origin = frame.panel()->ClientToScreen(wxPoint(0, 0));
  wxBitmap shot(kWindowWidth, kWindowHeight, 24);
  {
    wxScreenDC screen;
    wxMemoryDC copy(shot);
    copy.Blit(0, 0, kWindowWidth, kWindowHeight, &screen, origin.x, origin.y);
  }
  return shot.ConvertToImage();
}

// No compositor here: the shape cuts the rounded corners, and the edges show the drawn
// surface, with no outline of the toolkit's along them.
TEST_F(RealInput, ShapedEdgesShowTheSurfaceOnly) {
  OpenOnScreen();
  frame->Update();
  RunEventLoopFor(std::chrono::milliseconds(200));
  const wxImage screen = OnScreen(*frame);
  const wxImage drawn = Render(1);
  int differing = 0;
  for (int x = 20; x < kWindowWidth - 20; ++x) {
    for (const int y : {0, 1, kWindowHeight - 2, kWindowHeight - 1}) {
      differing += Near(PixelAt(screen, x, y), PixelAt(drawn, x, y), 8) ? 0 : 1;
    }
  }
  for (int y = 20; y < kWindowHeight - 20; ++y) {
    for (const int x : {0, 1, kWindowWidth - 2, kWindowWidth - 1}) {
      differing += Near(PixelAt(screen, x, y), PixelAt(drawn, x, y), 8) ? 0 : 1;
    }
  }
  EXPECT_EQ(differing, 0);
  // In the corners every pixel is either cut away (the desktop shows through) or the
  // drawn surface over the window's white.
  const Rgb desktop = PixelAt(screen, 0, 0);
  EXPECT_FALSE(Near(desktop, PixelAt(drawn, 20, 20), 8));
  for (const wxPoint corner :
       {wxPoint(0, 0), wxPoint(kWindowWidth - 14, 0), wxPoint(0, kWindowHeight - 14),
        wxPoint(kWindowWidth - 14, kWindowHeight - 14)}) {
    for (int y = corner.y; y < corner.y + 14; ++y) {
      for (int x = corner.x; x < corner.x + 14; ++x) {
        const Rgb shown = PixelAt(screen, x, y);
        const Rgb over_white = OverWhite(drawn, x, y);
        EXPECT_TRUE(shown == desktop || Near(shown, over_white, 4))
            << "(" << x << ", " << y << "): " << testing::PrintToString(shown) << " instead of "
            << testing::PrintToString(over_white);
      }
    }
  }
}

}  // namespace
}  // namespace installer::test

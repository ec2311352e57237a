// The window under real input: pointer clicks and keys through the X server.
#include <gtest/gtest.h>
#include <wx/uiaction.h>

#include <vector>

#include "support/event_loop.h"
#include "ui/location_frame.h"
#include "ui/window_layout.h"
#include "window_fixture.h"

namespace installer::test {
namespace {

class RealInput : public WindowTest {
 protected:
  void OpenOnScreen() {
    Open();
    ASSERT_TRUE(RunEventLoopUntil([&] { return frame->IsShownOnScreen(); }));
    RunEventLoopFor(std::chrono::milliseconds(50));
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
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(frame->focus_index(), kCloseControl);
  EXPECT_NE(wxWindow::FindFocus(), frame->button(kInstallControl));
  ExpectButtonsShowTheSurface();

  // A dot chosen with the pointer gets no keyboard ring.
  Enter(Stage::Downloading);
  Click(frame->ControlRect(kFirstDotControl + 2));
  EXPECT_EQ(state.slide(), 2);
  EXPECT_EQ(frame->focus_index(), -1);
  ExpectButtonsShowTheSurface();
}

TEST_F(RealInput, ClickingTheLocationFieldMovesTheRingToIt) {
  OpenOnScreen();
  frame->FocusControl(kInstallControl);
  Click(frame->ControlRect(kLocationControl));
  ASSERT_TRUE(frame->editing());
  EXPECT_EQ(frame->focus_index(), kLocationControl);
  ExpectButtonsShowTheSurface();
}

}  // namespace
}  // namespace installer::test

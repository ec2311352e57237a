// The window under real input: pointer clicks and keys through the X server.
#include <gtest/gtest.h>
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
  RunEventLoopFor(std::chrono::milliseconds(50));
  ASSERT_FALSE(Closed());
  EXPECT_TRUE(frame->editing());
  EXPECT_EQ(frame->path_field()->GetValue(), "/opt/");

  compose();
  input.Char(WXK_RETURN);  // ends the composition with its character
  RunEventLoopFor(std::chrono::milliseconds(50));
  EXPECT_TRUE(requested.empty());
  EXPECT_EQ(frame->path_field()->GetValue(), wxString::FromUTF8("/opt/中"));

  input.Char(WXK_RETURN);  // nothing composing: installs
  RunEventLoopFor(std::chrono::milliseconds(50));
  EXPECT_EQ(requested, std::vector<wxString>{wxString::FromUTF8("/opt/中")});
}

}  // namespace
}  // namespace installer::test

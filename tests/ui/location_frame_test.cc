// The window's controls, keys, timers and focus as the state changes.
#include "ui/location_frame.h"

#include <gtest/gtest.h>
#include <wx/app.h>

#include <optional>
#include <string>
#include <vector>

#include "support/event_loop.h"
#include "ui/window_layout.h"
#include "window_fixture.h"

namespace installer::test {
namespace {

// Converts a UTF-8 literal to wxString, so the labels below compare equal to what the controls
// report whatever narrow encoding the locale uses.
wxString U(const char* text) { return wxString::FromUTF8(text); }

// Indices of the shown controls, as "3 4 5".
std::string ShownControls(const LocationFrame& frame) {
  // Walks every index from 0 to kControlCount - 1 in order and joins the shown ones with single
  // spaces, so controls 3, 9 and 10 give "3 9 10" and a window with nothing shown gives "".
  std::string shown;
  for (int i = 0; i < kControlCount; ++i) {
    if (!frame.button(i)->IsShown()) continue;
    if (!shown.empty()) shown += ' ';
    shown += std::to_string(i);
  }
  return shown;
}

// One row of the stage table; an empty action_label or help_label means that label is not checked.
struct StageCase {
  const char* name;
  Stage stage;
  std::function<void(InstallStatus&)> adjust;
  bool help = false;          // the controller offers help
  bool confirmation = false;  // the user asked to leave
  const char* shown = "";
  const char* action_label = "";
  const char* help_label = "";
};

// Lets gtest print only the case name in failure messages instead of the struct's raw bytes.
void PrintTo(const StageCase& c, std::ostream* os) { *os << c.name; }

class ControlTable : public WindowTest, public testing::WithParamInterface<StageCase> {};

TEST_P(ControlTable, ShowsLabelsAndEnablesPerStage) {
  const StageCase& c = GetParam();
  // An on_help callback is what makes the controller offer help; without one the help control is
  // expected to stay hidden.
  if (c.help) controller.on_help = [] {};
  Open();
  Enter(c.stage, c.adjust);
  if (c.confirmation) state.RequestClose();
  EXPECT_EQ(ShownControls(*frame), c.shown);
  // Tests the first character, so the default "" skips the label checks.
  if (*c.action_label) {
    EXPECT_EQ(frame->button(kActionControl)->GetName(), U(c.action_label));
    EXPECT_EQ(frame->button(kActionControl)->GetToolTipText(), U(c.action_label));
  }
  if (*c.help_label) {
    EXPECT_EQ(frame->button(kHelpControl)->GetName(), U(c.help_label));
  }
  // The close control's tooltip switches label while the confirmation is showing.
  EXPECT_EQ(frame->button(kCloseControl)->GetToolTipText(),
            U(c.confirmation ? "继续安装" : "关闭"));
  // Whatever the stage, the cancel control's enabled state must mirror state.CanCancel().
  EXPECT_EQ(frame->button(kCancelControl)->IsEnabled(), state.CanCancel());
  // Hidden controls are checked too: each must sit exactly at the rectangle ControlRect gives for
  // its index.
  for (int i = 0; i < kControlCount; ++i) {
    EXPECT_EQ(frame->button(i)->GetRect(), frame->ControlRect(i)) << "control " << i;
  }
}

// Rows fill StageCase fields in declaration order, so "LaunchFailed" reads as: Success with code
// "launch-failed", help offered, no confirmation, controls 3, 9 and 10 shown, then the action and
// help labels. Test names come from each row's name, so names must stay unique and be valid gtest
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    Stages, ControlTable,
    testing::Values(
        StageCase{"Location", Stage::Location, {}, false, false, "0 1 2 3"},
        StageCase{"Downloading", Stage::Downloading, {}, false, false, "3 4 5 6 7 8"},
        StageCase{"DownloadingConfirming",
                  Stage::Downloading,
                  {},
                  false,
                  true,
                  "3 10 11",
                  "",
                  "继续安装"},
        StageCase{
            "InstallingConfirming", Stage::Installing, {}, true, true, "3 10 11", "", "继续安装"},
        StageCase{"PlainSuccess", Stage::Success, {}, true, false, "3"},
        StageCase{"LaunchFailed", Stage::Success,
                  [](InstallStatus& s) { s.code = "launch-failed"; }, true, false, "3 9 10",
                  "重试启动", "安装帮助与完整包"},
        StageCase{"SuccessNeedingReboot", Stage::Success,
                  [](InstallStatus& s) { s.reboot_required = true; }, true, false, "3"},
        StageCase{"RetryableError", Stage::Error, [](InstallStatus& s) { s.retryable = true; },
                  true, false, "3 9 10", "重试", "安装帮助与完整包"},
        StageCase{"FinalErrorWithoutHelp", Stage::Error, {}, false, false, "3"},
        StageCase{"RetryableCancel", Stage::Cancelled, [](InstallStatus& s) { s.retryable = true; },
                  false, false, "3 9", "重试"},
        StageCase{"FinalCancel", Stage::Cancelled, {}, false, false, "3 9", "关闭"}),
    [](const testing::TestParamInfo<StageCase>& info) { return info.param.name; });

class WindowKeys : public WindowTest {};

// Each step presses Tab with the given modifiers, then expects the focus index. While downloading,
// controls 3 to 8 are shown: from no focus Tab lands on 3, then 4; Shift+Tab goes back to 3 and
// then wraps to 8.
TEST_F(WindowKeys, TabCyclesOverShownAndEnabledControls) {
  struct Step {
    int modifiers;
    int focus;
  };
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::vector<Step> steps;
  } const cases[] = {
      {"working, from no focus forwards",
       [&] { Enter(Stage::Downloading); },
       {{wxMOD_NONE, 3}, {wxMOD_NONE, 4}, {wxMOD_SHIFT, 3}, {wxMOD_SHIFT, 8}}},
      {"working, from no focus backwards", [&] { Enter(Stage::Downloading); }, {{wxMOD_SHIFT, 8}}},
      {"confirmation with cancelling impossible",
       [&] {
         // While installing with the confirmation up, controls 3, 10 and 11 are shown, yet only 3
         // and 10 are reached.
         Enter(Stage::Installing);
         state.RequestClose();
       },
       {{wxMOD_NONE, 3}, {wxMOD_NONE, 10}, {wxMOD_SHIFT, 3}}},
      {"location with a blank path",
       [&] {
         // With a blank path, Tab from the folder control jumps to 3 and Shift+Tab from 3 lands on
         // 1, so index 2 is left out in both directions.
         Enter(Stage::Location);
         controller.install_path = "   ";
         frame->FocusControl(kFolderControl);
       },
       {{wxMOD_NONE, 3}, {wxMOD_SHIFT, 1}}},
  };
  // One window serves every case, so each case first returns to Location with a usable path,
  // keeping an earlier case's blank path or stage from leaking into the next.
  Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Enter(Stage::Location);
    controller.install_path = "/Applications/";
    c.setup();
    for (const Step& step : c.steps) {
      Key(WXK_TAB, step.modifiers);
      EXPECT_EQ(frame->focus_index(), step.focus);
      ExpectButtonsShowTheSurface();
    }
  }
}

// In Location, Escape and the primary modifier with W close the window outright; while working,
// Escape only raises the confirmation; with the confirmation already showing, Escape dismisses it
// without closing.
TEST_F(WindowKeys, EscapeDismissesTheConfirmationOrAsksToClose) {
  struct Case {
    const char* name;
    Stage stage;
    bool confirmation;
    int key, modifiers;
    bool closed, confirming_after;
  } const cases[] = {
      {"location", Stage::Location, false, WXK_ESCAPE, wxMOD_NONE, true, false},
      {"primary modifier and W", Stage::Location, false, 'W', wxMOD_CMD, true, false},
      {"working", Stage::Downloading, false, WXK_ESCAPE, wxMOD_NONE, false, true},
      {"confirmation showing", Stage::Downloading, true, WXK_ESCAPE, wxMOD_NONE, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens its own window because some cases close it.
    Open();
    Enter(c.stage);
    if (c.confirmation) state.RequestClose();
    Key(c.key, c.modifiers);
    EXPECT_EQ(Closed(), c.closed);
    EXPECT_EQ(state.exit_requested(), c.confirming_after);
    // wxWidgets defers destroying a top-level window until idle time, so ProcessIdle runs before
    // the next Open to finish tearing down whichever window is left.
    if (!Closed()) frame->Destroy();
    wxTheApp->ProcessIdle();
    Enter(Stage::Location);
  }
}

// Key returns whether the key went on to the controls. Arrows are consumed, and turn slides, only
// in a working stage with no confirmation showing; Left from slide 0 wraps to the last slide,
// index 4.
TEST_F(WindowKeys, ArrowsTurnSlidesOnlyWhileWorking) {
  Open();
  struct Case {
    const char* name;
    Stage stage;
    bool confirmation;
    int key;
    int slide;
    bool continues;  // to the controls
  } const cases[] = {
      {"location", Stage::Location, false, WXK_RIGHT, 0, true},
      {"working, right", Stage::Downloading, false, WXK_RIGHT, 1, false},
      {"working, left wraps", Stage::Downloading, false, WXK_LEFT, 4, false},
      {"confirmation showing", Stage::Downloading, true, WXK_RIGHT, 0, true},
      {"error", Stage::Error, false, WXK_RIGHT, 0, true},
      {"success, left", Stage::Success, false, WXK_LEFT, 0, true},
      {"cancelled", Stage::Cancelled, false, WXK_RIGHT, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Enter(Stage::Location);
    // The slide is reset while in Location, so every case starts from slide 0 before its own stage
    // is entered.
    state.SelectSlide(0);
    Enter(c.stage);
    if (c.confirmation) state.RequestClose();
    EXPECT_EQ(Key(c.key), c.continues);
    EXPECT_EQ(state.slide(), c.slide);
    // Clears a confirmation left by the previous case.
    state.DismissExit();
  }
}

TEST_F(WindowKeys, EnterInstallsOnlyAUsablePathFromTheField) {
  std::vector<wxString> requested;
  controller.on_install = [&](const wxString& path) { requested.push_back(path); };
  Open();
  // From no focus, Tab enters the location field in editing mode, and the location button is
  // hidden while the field stands in for it.
  Key(WXK_TAB);  // into the location field
  EXPECT_EQ(frame->focus_index(), kLocationControl);
  ASSERT_TRUE(frame->editing());
  EXPECT_FALSE(frame->button(kLocationControl)->IsShown());

  // A whitespace-only path disables Install; Return still leaves editing but requests nothing.
  frame->path_field()->SetValue("   ");
  EXPECT_FALSE(frame->button(kInstallControl)->IsEnabled());
  Key(WXK_RETURN);
  EXPECT_FALSE(frame->editing());
  EXPECT_TRUE(requested.empty());

  frame->FocusControl(kLocationControl);
  frame->path_field()->SetValue("/opt/Velmora Apps/");
  EXPECT_TRUE(frame->button(kInstallControl)->IsEnabled());
  // The numpad Enter acts as Return, and the request carries the field text exactly as typed,
  // spaces and trailing slash included; the location button's tooltip then shows that path.
  Key(WXK_NUMPAD_ENTER);
  EXPECT_EQ(requested, std::vector<wxString>{"/opt/Velmora Apps/"});
  EXPECT_EQ(frame->button(kLocationControl)->GetToolTipText(), "/opt/Velmora Apps/");
}

TEST_F(WindowTest, BrowseKeepsOrReplacesThePathAndFocusesTheFolderButton) {
  std::optional<wxString> answer;
  wxString asked_with;
  // The chooser is given the current path; while answer is empty it behaves as a cancelled dialog,
  // so the path stays as it was.
  Open(ShippedAssets(), [&](wxWindow*, const wxString& current) {
    asked_with = current;
    return answer;
  });
  Press(kFolderControl);
  EXPECT_EQ(asked_with, "/Applications/");
  EXPECT_EQ(controller.install_path, "/Applications/");
  EXPECT_EQ(frame->focus_index(), kFolderControl);

  // With an answer, both the controller's path and the field take it, and focus returns to the
  // folder control even from the close control.
  answer = "/srv/apps/";
  frame->FocusControl(kCloseControl);
  Press(kFolderControl);
  EXPECT_EQ(controller.install_path, "/srv/apps/");
  EXPECT_EQ(frame->path_field()->GetValue(), "/srv/apps/");
  EXPECT_EQ(frame->focus_index(), kFolderControl);
}

TEST_F(WindowTest, ConfirmationAnswersThroughItsButtons) {
  controller.on_help = [] {};
  Open();
  Enter(Stage::Downloading);
  state.RequestClose();
  // Raising the confirmation moves focus to the help control, and the close control moves into the
  // dialog at 494,201, 16 by 16, until the dialog is dismissed.
  EXPECT_EQ(frame->focus_index(), kHelpControl);
  EXPECT_EQ(frame->button(kCloseControl)->GetRect(), wxRect(494, 201, 16, 16));
  Press(kCloseControl);
  EXPECT_FALSE(state.exit_requested());
  EXPECT_FALSE(Closed());
  // Once dismissed, the close control is back at its window position, 24 by 24 at 704,16.
  EXPECT_EQ(frame->button(kCloseControl)->GetRect(), wxRect(704, 16, 24, 24));

  state.RequestClose();
  Press(kHelpControl);  // "继续安装"
  EXPECT_FALSE(state.exit_requested());
  EXPECT_FALSE(Closed());
}

// A confirmed cancel closes the window once the running step reports `Cancelled`; a
// cancellation that ends in an error leaves the failure on screen.
TEST_F(WindowTest, ConfirmedCancelClosesTheWindowOnlyWhenCancelled) {
  // Each outcome gets a fresh cancel counter and its own window; one press of the confirmed cancel
  // must call on_cancel exactly once.
  for (const Stage outcome : {Stage::Error, Stage::Cancelled}) {
    SCOPED_TRACE(static_cast<int>(outcome));
    int cancels = 0;
    state.on_cancel = [&] { ++cancels; };
    Open();
    Enter(Stage::Downloading);
    state.RequestClose();
    Press(kCancelControl);
    EXPECT_TRUE(state.cancelling());
    EXPECT_EQ(cancels, 1);
    Enter(outcome);
    // Whether the window closed is checked only after pending events have run.
    wxTheApp->ProcessPendingEvents();
    EXPECT_EQ(Closed(), outcome == Stage::Cancelled);
    // Once the cancel has ended in an error, a later Cancelled report no longer counts as the
    // confirmed cancel, so the window stays open and is destroyed by hand.
    if (outcome == Stage::Error) {
      // A later, unrelated cancellation does not close it either.
      Enter(Stage::Cancelled);
      wxTheApp->ProcessPendingEvents();
      EXPECT_FALSE(Closed());
      frame->Destroy();
    }
    wxTheApp->ProcessIdle();
    Enter(Stage::Location);
  }
}

// The action control's effect follows the stage: after a failed launch it launches again, on a
// retryable error it retries and moves the state to Preparing, and on a final cancel it closes the
// window.
TEST_F(WindowTest, ActionButtonLaunchesRetriesOrCloses) {
  int launches = 0, retries = 0;
  state.on_launch = [&] { ++launches; };
  state.on_retry = [&] { ++retries; };
  Open();
  Enter(Stage::Success, [](InstallStatus& s) { s.code = "launch-failed"; });
  Press(kActionControl);
  EXPECT_EQ(launches, 1);
  Enter(Stage::Error, [](InstallStatus& s) { s.retryable = true; });
  Press(kActionControl);
  EXPECT_EQ(retries, 1);
  EXPECT_EQ(state.status().stage, Stage::Preparing);
  Enter(Stage::Cancelled);
  Press(kActionControl);
  EXPECT_TRUE(Closed());
}

// A working stage runs the slide timer every 5000 ms and the animation timer every 16 ms. The
// confirmation pauses only the slides, dismissing it resumes them, and Success stops both.
TEST_F(WindowTest, TimersRunWhileTheStateAsksForThem) {
  Open();
  const auto running = [&] {
    return std::pair(frame->slide_timer().IsRunning(), frame->animation_timer().IsRunning());
  };
  EXPECT_EQ(running(), std::pair(false, false));
  Enter(Stage::PreflightReady);
  Enter(Stage::Downloading);
  EXPECT_EQ(running(), std::pair(true, true));
  EXPECT_EQ(frame->slide_timer().GetInterval(), 5000);
  EXPECT_EQ(frame->animation_timer().GetInterval(), 16);
  state.RequestClose();
  EXPECT_EQ(running(), std::pair(false, true));
  state.DismissExit();
  EXPECT_EQ(running(), std::pair(true, true));
  Enter(Stage::Success);
  EXPECT_EQ(running(), std::pair(false, false));
}

// A working stage reports progress many times a second; only what the controls show makes
// the window cut new pictures for them, and the pictures stay those of the surface.
TEST_F(WindowTest, ProgressReportsLeaveTheControlPicturesAlone) {
  Open();
  Enter(Stage::Installing);
  frame->FocusControl(kFirstDotControl + 1);
  const int before = frame->control_renderings();
  // Fifty progress reports, fractions 0.001 to 0.050, must leave the rendering count unchanged;
  // only a slide change or a new stage re-renders the controls.
  for (int i = 1; i <= 50; ++i) {
    Enter(Stage::Installing, [i](InstallStatus& s) { s.fraction = i / 1000.0; });
  }
  EXPECT_EQ(frame->control_renderings(), before);
  ExpectButtonsShowTheSurface();

  state.SelectSlide(3);
  EXPECT_GT(frame->control_renderings(), before);
  ExpectButtonsShowTheSurface();
  const int after_slide = frame->control_renderings();
  Enter(Stage::Launching);
  EXPECT_GT(frame->control_renderings(), after_slide);
  ExpectButtonsShowTheSurface();
}

// Focus survives a progress report and a slide change within one stage; entering Verifying clears
// it to -1.
TEST_F(WindowTest, FocusRingStaysWithinAStageAndLeavesOnTransitions) {
  Open();
  Enter(Stage::Downloading);
  frame->FocusControl(kFirstDotControl + 2);
  Enter(Stage::Downloading, [](InstallStatus& s) { s.received_bytes = 10; });
  state.SelectSlide(3);
  EXPECT_EQ(frame->focus_index(), kFirstDotControl + 2);
  Enter(Stage::Verifying);
  EXPECT_EQ(frame->focus_index(), -1);
}

TEST_F(WindowTest, MissingSlideBreaksTheRunOnlyWhenItBecomesCurrent) {
  // The copy lacks slide-color.png, so opening and slide 2 still work, and the run breaks only
  // when slide 3 becomes current: a non-retryable Error with an empty code and only control 3
  // shown.
  const AssetsCopy assets({"slide-color.png"});
  Open(assets.wx_path());
  Enter(Stage::Downloading);
  EXPECT_EQ(state.status().stage, Stage::Downloading);
  state.SelectSlide(2);
  EXPECT_EQ(state.status().stage, Stage::Downloading);
  state.SelectSlide(3);
  const InstallStatus& status = state.status();
  EXPECT_EQ(status.stage, Stage::Error);
  EXPECT_EQ(status.message, U("安装器宣传资源损坏，请重新下载安装器。"));
  EXPECT_TRUE(status.code.empty());
  EXPECT_FALSE(status.retryable);
  EXPECT_EQ(ShownControls(*frame), "3");
}

// A damaged slide stops a download as a confirmed exit would, and the failure stays on
// screen: the reports still on their way from the services no longer flip it back.
TEST_F(WindowTest, DamagedSlideStopsTheRunForGood) {
  // The damaged slide cancels a download once, but during installing there is nothing left to
  // cancel, so the count stays 0.
  struct Case {
    Stage stage;
    int cancels;  // in stages 8 to 10 nothing can be cancelled any more
  } const cases[] = {{Stage::Downloading, 1}, {Stage::Installing, 0}};
  const AssetsCopy assets({"slide-color.png"});
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.stage));
    // Uses its own controller and raw window instead of the fixture's, and destroys the window at
    // the end of each pass.
    LocationController fresh{wxString::FromUTF8("/Applications/")};
    int cancels = 0;
    fresh.state.on_cancel = [&] { ++cancels; };
    LocationFrame* window = new LocationFrame(fresh, assets.wx_path(), "Noto Sans CJK SC");
    InstallStatus working;
    working.stage = c.stage;
    fresh.state.SetStatus(working);
    fresh.state.SelectSlide(3);
    EXPECT_EQ(fresh.state.status().stage, Stage::Error);
    EXPECT_EQ(cancels, c.cancels);

    // Later progress and Cancelled reports must not replace the error, restart the animation or
    // cancel again.
    working.received_bytes = 10;
    fresh.state.SetStatus(working);
    InstallStatus cancelled;
    cancelled.stage = Stage::Cancelled;
    fresh.state.SetStatus(cancelled);
    EXPECT_EQ(fresh.state.status().stage, Stage::Error);
    EXPECT_EQ(fresh.state.status().message, U("安装器宣传资源损坏，请重新下载安装器。"));
    EXPECT_FALSE(window->animation_timer().IsRunning());
    EXPECT_EQ(cancels, c.cancels);
    window->Destroy();
    wxTheApp->ProcessIdle();
  }
}

TEST_F(WindowTest, MissingWindowPictureLeavesAnUnusableWindow) {
  // A single missing @2x picture is enough for assets_ok() to report false.
  const AssetsCopy assets({"cancel-close@2x.png"});
  frame = new LocationFrame(controller, assets.wx_path(), "Noto Sans CJK SC");
  EXPECT_FALSE(frame->assets_ok());
}

// Delivers a synthetic mouse event straight to the target; m_leftDown tells motion handlers
// whether the button is held.
void SendMouse(wxWindow* target, wxEventType type, wxPoint at, bool left_down) {
  wxMouseEvent event(type);
  event.SetPosition(at);
  event.m_leftDown = left_down;
  event.SetEventObject(target);
  target->ProcessWindowEvent(event);
}

TEST_F(WindowTest, DraggingTheSurfaceMovesTheWindowAndDropsTheFocusRing) {
  Open();
  frame->FocusControl(kInstallControl);
  const wxPoint start = frame->GetPosition();
  // Pressing on the surface drops the focus ring, and motion with the button held moves the window
  // by the pointer's offset: (150,120) minus (100,100) gives (50,20).
  SendMouse(frame->panel(), wxEVT_LEFT_DOWN, {100, 100}, true);
  EXPECT_EQ(frame->focus_index(), -1);
  SendMouse(frame->panel(), wxEVT_MOTION, {150, 120}, true);
  EXPECT_EQ(frame->GetPosition(), start + wxPoint(50, 20));
  SendMouse(frame->panel(), wxEVT_LEFT_UP, {150, 120}, false);
  EXPECT_FALSE(frame->panel()->HasCapture());
  // After release, motion without the button no longer moves the window.
  SendMouse(frame->panel(), wxEVT_MOTION, {300, 300}, false);
  EXPECT_EQ(frame->GetPosition(), start + wxPoint(50, 20));
}

// A confirmed cancel may complete while the user drags the window.
TEST_F(WindowTest, ClosingMidDragReleasesTheMouse) {
  Open();
  Enter(Stage::Downloading);
  state.RequestClose();
  Press(kCancelControl);
  // The drag starts after the confirmed cancel, so the Cancelled report closes the window while
  // the panel holds the mouse, and the capture must be released rather than left pointing at a
  // closed window.
  SendMouse(frame->panel(), wxEVT_LEFT_DOWN, {100, 100}, true);
  ASSERT_TRUE(frame->panel()->HasCapture());
  Enter(Stage::Cancelled);
  wxTheApp->ProcessPendingEvents();
  ASSERT_TRUE(Closed());
  EXPECT_EQ(wxWindow::GetCapture(), nullptr);
}

TEST_F(WindowTest, DisplayScaleChangeLaysTheControlsOutAgain) {
  Open();
  // Both the button and the client size are disturbed first, so the check shows that a DPI change
  // restores the fixed client size and lays the controls out again.
  frame->button(kInstallControl)->SetSize(0, 0, 10, 10);
  frame->SetClientSize(300, 200);
  wxDPIChangedEvent changed(wxSize(96, 96), wxSize(192, 192));
  changed.SetEventObject(frame.get());
  frame->ProcessWindowEvent(changed);
  wxTheApp->ProcessPendingEvents();
  EXPECT_EQ(frame->GetClientSize(), wxSize(kWindowWidth, kWindowHeight));
  EXPECT_EQ(frame->button(kInstallControl)->GetRect(), frame->ControlRect(kInstallControl));
}

}  // namespace
}  // namespace installer::test

namespace installer::test {
namespace {

// A slide is decoded ahead on a thread of its own; making it current then needs no file, and
// only the current slide's pictures are kept.
TEST_F(WindowTest, SlidesAreDecodedAheadAndOnlyTheCurrentOneIsKept) {
  const AssetsCopy assets;
  PictureSet pictures;
  // Slide 1 is decoded on its own thread; the event loop runs, for up to 10 seconds, until it is
  // ready.
  pictures.PrefetchSlide(assets.wx_path(), 1);
  ASSERT_TRUE(RunEventLoopUntil([&] { return pictures.Prefetched(1); }, std::chrono::seconds(10)));
  const std::string name = std::string("slide-") + SlideId(1);
  // Its files are deleted, so EnsureSlide(1) below can succeed only from the prefetched copy.
  std::filesystem::remove(assets.path() / (name + ".png"));
  std::filesystem::remove(assets.path() / (name + "@2x.png"));

  ASSERT_TRUE(pictures.EnsureSlide(assets.wx_path(), 0));
  ASSERT_TRUE(pictures.EnsureSlide(assets.wx_path(), 1));
  EXPECT_EQ(pictures.Slide(0), nullptr) << "a slide no longer shown is kept";
  ASSERT_NE(pictures.Slide(1), nullptr);
  // Index 0 holds the 1x size and index 1 the 2x size, which is twice as large.
  EXPECT_EQ(pictures.Slide(1)->size[0] * 2, pictures.Slide(1)->size[1]);
  // Gone from the folder and let go: it cannot come back.
  ASSERT_TRUE(pictures.EnsureSlide(assets.wx_path(), 2));
  EXPECT_FALSE(pictures.EnsureSlide(assets.wx_path(), 1));
}

}  // namespace
}  // namespace installer::test

// The window's fixed tables: control areas, ids, names, cursors and tips, and the keys'
// default targets, checked against the literal values.
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <wx/app.h>

#include <chrono>
#include <optional>

#include "support/event_loop.h"
#include "ui/location_frame.h"
#include "ui/window_layout.h"
#include "window_fixture.h"

namespace installer::test {
namespace {

// Decodes a UTF-8 literal, so the Chinese names and tips below compare equal to the strings the
// widgets hold.
wxString U(const char* text) { return wxString::FromUTF8(text); }

// Each case gives a control index, the carousel slide to select, whether a close request is
// pending, and the expected area. The area is checked against both ControlRect and the placed
// button, so the layout table and the real widget must agree. A pending close request moves
// controls 3 and 10: control 3 goes from {704, 16} to {494, 201}. Across the slides, the control
// at index 4 + slide is 20 wide and its neighbours 10. The row at y 422 therefore shifts as the
// slide changes.
TEST_F(WindowTest, ControlsSitAtTheirLiteralAreas) {
  struct Case {
    int index;
    int slide;
    bool confirmation;
    wxRect area;
  } const cases[] = {
      {0, 0, false, {162, 296, 386, 40}},  {1, 0, false, {548, 300, 32, 32}},
      {2, 0, false, {252, 380, 240, 48}},  {3, 0, false, {704, 16, 24, 24}},
      {3, 0, true, {494, 201, 16, 16}},    {4, 0, false, {342, 422, 20, 22}},
      {5, 0, false, {362, 422, 10, 22}},   {8, 0, false, {392, 422, 10, 22}},
      {4, 2, false, {342, 422, 10, 22}},   {5, 2, false, {352, 422, 10, 22}},
      {6, 2, false, {362, 422, 20, 22}},   {7, 2, false, {382, 422, 10, 22}},
      {8, 4, false, {382, 422, 20, 22}},   {9, 0, false, {252, 380, 240, 48}},
      {10, 0, false, {243, 436, 258, 28}}, {10, 0, true, {442, 271, 68, 28}},
      {11, 0, true, {364, 271, 68, 28}},
  };
  Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "control " << c.index << ", slide " << c.slide);
    // Each case starts from the downloading stage and ends by dismissing the exit request, so
    // every case is checked from the same starting point and the table order does not matter.
    Enter(Stage::Downloading);
    state.SelectSlide(c.slide);
    if (c.confirmation) state.RequestClose();
    EXPECT_EQ(frame->ControlRect(c.index), c.area);
    EXPECT_EQ(frame->button(c.index)->GetRect(), c.area);
    state.DismissExit();
  }
  // The path field is checked once the location control has focus. It sits inside control 0's
  // {162, 296, 386, 40}: 8 px in from its left, 4 from its right, 9 from its top and 7 from its
  // bottom.
  frame->FocusControl(kLocationControl);
  EXPECT_EQ(frame->path_field()->GetRect(), wxRect(170, 305, 374, 24));
}

// Cases are read by control index, so the table lists controls in index order. Id 6004 is absent
// because the path field holds it, as checked below. Only control 0 shows the text cursor; every
// other listed control shows the hand.
TEST_F(WindowTest, ControlsCarryTheirIdsNamesAndCursors) {
  struct Case {
    int id;
    const char* name;
    GdkCursorType cursor;
  } const cases[] = {
      {6000, "安装位置", GDK_XTERM},
      {6001, "选择安装目录", GDK_HAND2},
      {6002, "安装", GDK_HAND2},
      {6003, "关闭", GDK_HAND2},
      {6005, "质感磨皮", GDK_HAND2},
      {6006, "面部祛瑕疵", GDK_HAND2},
      {6007, "面部塑形", GDK_HAND2},
      {6008, "智能调色", GDK_HAND2},
      {6009, "换背景", GDK_HAND2},
      {6010, "重试启动", GDK_HAND2},
      {6011, "安装帮助与完整包", GDK_HAND2},
      {6012, "取消安装", GDK_HAND2},
  };
  Open();
  for (int i = 0; i < kControlCount; ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    wxBitmapButton* button = frame->button(i);
    EXPECT_EQ(button->GetId(), c.id);
    EXPECT_EQ(button->GetName(), U(c.name));
    EXPECT_EQ(gdk_cursor_get_cursor_type(button->GetCursor().GetCursor()), c.cursor);
    EXPECT_EQ(button->GetParent(), frame->panel());
  }
  // The location control's tip shows the path "/Applications/", while the path field over it has
  // no tip at all.
  EXPECT_EQ(frame->button(kLocationControl)->GetToolTipText(), "/Applications/");
  EXPECT_EQ(frame->button(kFolderControl)->GetToolTipText(), U("选择安装目录"));
  EXPECT_EQ(frame->path_field()->GetId(), 6004);
  EXPECT_EQ(frame->path_field()->GetName(), U("安装位置"));
  EXPECT_EQ(frame->path_field()->GetToolTip(), nullptr);
}

// The panel gets a tooltip only while the error status carries a message. Leaving the error stage
// removes it again.
TEST_F(WindowTest, PanelTipShowsTheSnapshotMessage) {
  Open();
  EXPECT_EQ(frame->panel()->GetToolTip(), nullptr);
  Enter(Stage::Error, [](InstallStatus& s) { s.message = U("磁盘空间不足"); });
  EXPECT_EQ(frame->panel()->GetToolTipText(), U("磁盘空间不足"));
  Enter(Stage::Downloading);
  EXPECT_EQ(frame->panel()->GetToolTip(), nullptr);
}

// While no control is ringed, Key returns true and the key travels on. Once the third dot is
// ringed, Space is consumed and selects slide 2.
TEST_F(WindowTest, SpacePressesTheRingedControlFromTheFolderButtonOn) {
  Open();
  Enter(Stage::Downloading);
  EXPECT_TRUE(Key(WXK_SPACE));  // no ring: the key continues
  frame->FocusControl(kFirstDotControl + 2);
  EXPECT_FALSE(Key(WXK_SPACE));
  EXPECT_EQ(state.slide(), 2);

  int asked = 0;
  Enter(Stage::Location);
  // Destroying the frame and then running idle processing deletes the old top-level window before
  // Open builds a new one with a folder picker that returns no path.
  frame->Destroy();
  wxTheApp->ProcessIdle();
  Open(ShippedAssets(), [&](wxWindow*, const wxString&) {
    ++asked;
    return std::optional<wxString>();
  });
  frame->FocusControl(kLocationControl);
  frame->FocusControl(kFolderControl);
  EXPECT_FALSE(Key(WXK_SPACE));
  // One Space press on the ringed folder button opens the folder picker exactly once.
  EXPECT_EQ(asked, 1);
}

// Enter with no ring acts on the stage's default control.
TEST_F(WindowTest, EnterActsOnEachStagesDefaultControl) {
  // Counters record which callback each Enter press reaches, one stage at a time.
  int retries = 0, launches = 0;
  state.on_retry = [&] { ++retries; };
  state.on_launch = [&] { ++launches; };
  std::vector<wxString> requested;
  controller.on_install = [&](const wxString& path) { requested.push_back(path); };
  Open();

  // At the location stage, with nothing ringed, Enter requests exactly one install.
  Key(WXK_RETURN);  // location, no ring: install
  EXPECT_EQ(requested.size(), 1u);

  // A success status with the code "launch-failed" makes the launch retry the default, so Enter
  // increments launches.
  Enter(Stage::Success, [](InstallStatus& s) { s.code = "launch-failed"; });
  Key(WXK_RETURN);  // "重试启动"
  EXPECT_EQ(launches, 1);

  Enter(Stage::Error, [](InstallStatus& s) { s.retryable = true; });
  Key(WXK_RETURN);  // "重试"
  EXPECT_EQ(retries, 1);

  // During downloading there is no default control, so Enter leaves the stage unchanged. A close
  // request then puts the ring on the help control.
  Enter(Stage::Downloading);
  Key(WXK_RETURN);  // nothing to act on
  EXPECT_EQ(state.status().stage, Stage::Downloading);
  state.RequestClose();
  EXPECT_EQ(frame->focus_index(), kHelpControl);
  // A press on the surface takes the ring away; Enter then answers "继续安装".
  for (const wxEventType type : {wxEVT_LEFT_DOWN, wxEVT_LEFT_UP}) {
    wxMouseEvent mouse(type);
    mouse.SetPosition({100, 100});
    mouse.SetEventObject(frame->panel());
    frame->panel()->ProcessWindowEvent(mouse);
  }
  // A focus index of -1 means no control is ringed. The following Enter then answers the
  // confirmation by continuing, so the exit request clears and the window stays open.
  EXPECT_EQ(frame->focus_index(), -1);
  Key(WXK_RETURN);
  EXPECT_FALSE(state.exit_requested());
  EXPECT_FALSE(Closed());
}

// The 16-millisecond tick only repaints the bar: the buttons' pictures stay as they were.
TEST_F(WindowTest, AnimationTickLeavesTheButtonsAlone) {
  Open();
  Enter(Stage::Downloading, [](InstallStatus& s) { s.fraction = 0.5; });
  // A solid red 24×24 marker replaces the close button's picture. It is still red at pixel (5, 5)
  // after the bar has animated to 0.5, so the tick did not reassign the button pictures.
  wxImage marker(24, 24);
  marker.SetRGB(wxRect(0, 0, 24, 24), 255, 0, 0);
  frame->button(kCloseControl)->SetBitmap(wxBitmap(marker));
  ASSERT_TRUE(RunEventLoopUntil([&] { return frame->shown_progress() == 0.5; }));
  EXPECT_EQ(PixelAt(frame->button(kCloseControl)->GetBitmapLabel().ConvertToImage(), 5, 5),
            (Rgb{255, 0, 0}));
}

// Reports arriving every half second do not postpone the next slide.
TEST_F(WindowTest, StateChangesDoNotPostponeTheNextSlide) {
  // A report with a growing byte count is entered every 500 ms while the loop waits up to 6 s for
  // slide 1. Reports go out at 0, 0.5, …, 4.0 s, so received ≥ 9 means at least 4 s passed before
  // the slide changed.
  Open();
  Enter(Stage::Downloading);
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t received = 0;
  auto next_report = start;
  EXPECT_TRUE(RunEventLoopUntil(
      [&] {
        if (std::chrono::steady_clock::now() >= next_report) {
          Enter(Stage::Downloading, [&](InstallStatus& s) { s.received_bytes = ++received; });
          next_report += std::chrono::milliseconds(500);
        }
        return state.slide() == 1;
      },
      std::chrono::milliseconds(6000)));
  EXPECT_GE(received, 9u);
}

}  // namespace
}  // namespace installer::test

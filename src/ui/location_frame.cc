#include "ui/location_frame.h"

#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/dirdlg.h>
#include <wx/image.h>
#include <wx/region.h>

#include <cmath>
#include <cstring>

#include "ui/native_widgets.h"
#include "ui/presentation.h"
#include "ui/surface_controls.h"
#include "ui/surface_painter.h"

namespace installer {
namespace {

wxString Utf8(const char* text) { return wxString::FromUTF8(text); }

// An empty text removes the tip instead of showing an empty one.
void SetTip(wxWindow* window, const wxString& text) {
  if (text.empty()) {
    window->UnsetToolTip();
  } else if (window->GetToolTipText() != text) {
    window->SetToolTip(text);
  }
}

// The toolkit keeps a window's name to itself; screen readers get it separately.
void NameControl(wxWindow* window, const wxString& label) {
  window->SetName(label);
  SetAccessibleName(window, label);
  SetTip(window, label);
}

// The window card's corner radius.
constexpr int kCardRadius = 12;

// A rounded rectangle of whole pixels: a pixel belongs to it when its centre lies within
// the rounded outline.
wxRegion RoundedRegion(int width, int height, int radius) {
  wxRegion region(0, radius, width, height - 2 * radius);
  for (int row = 0; row < radius; ++row) {
    const double dy = radius - row - 0.5;
    const int inset = static_cast<int>(std::lround(radius - std::sqrt(radius * radius - dy * dy)));
    region.Union(inset, row, width - 2 * inset, 1);
    region.Union(inset, height - 1 - row, width - 2 * inset, 1);
  }
  return region;
}

}  // namespace

std::optional<wxString> DefaultFolderPicker(wxWindow* parent, const wxString& current) {
  wxDirDialog dialog(parent, Utf8("选择安装位置"), current,
                     wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
  if (dialog.ShowModal() != wxID_OK) return std::nullopt;
  return dialog.GetPath();
}

LocationFrame::LocationFrame(LocationController& controller, const wxString& assets_directory,
                             const wxString& font_face, FolderPicker folder_picker)
    : controller_(controller),
      folder_picker_(folder_picker ? std::move(folder_picker) : FolderPicker(DefaultFolderPicker)),
      font_face_(font_face),
      assets_directory_(assets_directory),
      slide_timer_(this, kSlideTimerId),
      animation_timer_(this, kAnimationTimerId) {
  // The style can only be chosen before the window exists.
  if (!SetBackgroundStyle(wxBG_STYLE_TRANSPARENT)) {
    assets_ok_ = false;
    return;
  }
  if (!Create(nullptr, wxID_ANY, Utf8("Velmora企业版安装器"), wxDefaultPosition, wxDefaultSize,
              wxBORDER_NONE | wxFRAME_SHAPED, "frame")) {
    assets_ok_ = false;
    return;
  }
  // GTK shows a see-through top-level window only under a compositing manager and can
  // tell only once the window exists; without one the shape cuts the rounded corners.
  transparent_ = IsTransparentBackgroundSupported();
  if (!pictures_.LoadWindowPictures(assets_directory_)) {
    assets_ok_ = false;
    return;
  }
  SetClientSize(kWindowWidth, kWindowHeight);
  SetBackgroundColour(*wxWHITE);
  CreateControls();
  BindEvents();
  controller_.state.on_changed = [this, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.expired()) OnStateChanged();
  };
  LayoutControls();
  OnStateChanged();
  CentreOnScreen(wxBOTH);
  panel_->SetFocus();
}

LocationFrame::~LocationFrame() {
  alive_.reset();
  StopDragging();
  slide_timer_.Stop();
  animation_timer_.Stop();
  if (path_field_ != nullptr) {
    path_field_->Unbind(wxEVT_KILL_FOCUS, &LocationFrame::OnEditorBlur, this);
  }
}

void LocationFrame::CreateControls() {
  panel_ = new FocusPanel(this);
  for (int i = 0; i < kControlCount; ++i) {
    const ControlInfo& info = ControlAt(i);
    const wxRect area = ControlRect(i);
    auto* button = new SurfaceButton(panel_, info.id, area);
    // A click acts on its button but leaves the keyboard focus, and so the ring, where it
    // is; only the keyboard moves them.
    KeepFocusOnClick(button);
    NameControl(button, Utf8(info.label));
    button->SetCursor(
        wxCursor(info.cursor == ControlCursor::kText ? wxCURSOR_IBEAM : wxCURSOR_HAND));
    buttons_[static_cast<size_t>(i)] = button;
  }
  path_field_ = new SurfaceTextField(panel_, kPathFieldId, kPathFieldArea);
  path_field_->SetName(Utf8("安装位置"));
  SetAccessibleName(path_field_, Utf8("安装位置"));
  path_field_->SetBackgroundColour(wxColour(247, 248, 250));
  path_field_->SetForegroundColour(wxColour(51, 51, 51));
  path_field_->SetFont(UiFont(font_face_, 14));
  TrackComposition(path_field_);
  path_field_->Hide();
}

void LocationFrame::BindEvents() {
  path_field_->Bind(wxEVT_TEXT, [this](wxCommandEvent&) {
    controller_.install_path = path_field_->GetValue();
    button(kInstallControl)->Enable(controller_.CanRequestInstall());
  });
  path_field_->Bind(wxEVT_KILL_FOCUS, &LocationFrame::OnEditorBlur, this);
  for (int i = 0; i < kControlCount; ++i) {
    button(i)->Bind(wxEVT_BUTTON, [this, i](wxCommandEvent&) { OnButton(i); });
    button(i)->Bind(wxEVT_SET_FOCUS, [this, i](wxFocusEvent& event) {
      event.Skip();
      if (focus_index_ == i) return;
      // Focused other than through FocusControl (an accessibility tool, say): move the
      // ring along, so Enter and Space act on the control that shows it.
      focus_index_ = i;
      UpdateControls();
    });
  }
  Bind(wxEVT_CHAR_HOOK, &LocationFrame::OnKey, this);
  Bind(wxEVT_CLOSE_WINDOW, &LocationFrame::OnClose, this);
  Bind(
      wxEVT_TIMER, [this](wxTimerEvent&) { controller_.state.AdvanceSlide(); }, kSlideTimerId);
  Bind(
      wxEVT_TIMER, [this](wxTimerEvent&) { OnAnimationTick(); }, kAnimationTimerId);
  Bind(wxEVT_DPI_CHANGED, [this](wxDPIChangedEvent& event) {
    event.Skip();
    CallAfter([this] {
      LayoutControls();
      UpdateControls();
    });
  });
  panel_->Bind(wxEVT_PAINT, [this](wxPaintEvent&) { OnPaint(); });
  panel_->Bind(wxEVT_LEFT_DOWN, &LocationFrame::OnLeftDown, this);
  panel_->Bind(wxEVT_MOTION, &LocationFrame::OnMouseMove, this);
  panel_->Bind(wxEVT_LEFT_UP, &LocationFrame::OnLeftUp, this);
  panel_->Bind(wxEVT_MOUSE_CAPTURE_LOST, [this](wxMouseCaptureLostEvent&) { dragging_ = false; });
}

wxRect LocationFrame::ControlRect(int index) const {
  const InstallerState& state = controller_.state;
  return ControlArea(index, state.slide(), state.exit_requested());
}

void LocationFrame::LayoutControls() {
  SetClientSize(kWindowWidth, kWindowHeight);
  panel_->SetSize(0, 0, kWindowWidth, kWindowHeight);
  if (HasFlag(wxFRAME_SHAPED)) {
    bool shaped = false;
    if (transparent_) {
      shaped = SetShape(wxRegion(0, 0, kWindowWidth, kWindowHeight));
    } else {
      // A region, not a path: the toolkit outlines a path-shaped window in grey.
      shaped = SetShape(RoundedRegion(kWindowWidth, kWindowHeight, kCardRadius));
    }
    if (!shaped) assets_ok_ = false;
  }
  for (int i = 0; i < kControlCount; ++i) button(i)->SetSize(ControlRect(i));
  path_field_->SetFont(UiFont(font_face_, 14));
  path_field_->SetSize(kPathFieldArea);
}

void LocationFrame::FocusControl(int index) {
  EndEditing();
  focus_index_ = index;
  if (index == kLocationControl && controller_.state.status().stage == Stage::Location) {
    StartEditing();
  } else {
    panel_->SetFocus();
    if (index >= 0) button(index)->SetFocus();
  }
  UpdateControls();
}

void LocationFrame::Browse() {
  EndEditing();
  if (std::optional<wxString> chosen = folder_picker_(this, controller_.install_path)) {
    controller_.install_path = *chosen;
    path_field_->ChangeValue(*chosen);
    UpdateControls();
  }
  EndEditing();
  focus_index_ = kFolderControl;
  panel_->SetFocus();
  button(kFolderControl)->SetFocus();
  UpdateControls();
}

void LocationFrame::StartEditing() {
  focus_index_ = kLocationControl;
  path_field_->ChangeValue(controller_.install_path);
  button(kLocationControl)->Hide();
  path_field_->Show();
  path_field_->SetFocus();
  path_field_->SelectAll();
}

void LocationFrame::EndEditing() {
  if (!path_field_->IsShown()) return;
  controller_.install_path = path_field_->GetValue();
  // Hidden first: losing the focus below comes back here through OnEditorBlur.
  path_field_->Hide();
  panel_->SetFocus();
  button(kLocationControl)->Show();
  UpdateControls();
}

void LocationFrame::OnEditorBlur(wxFocusEvent& event) {
  // The user switching to another window is no end of the edit: the field gets the focus
  // back, caret and all, when the window is active again.
  if (IsInActiveWindow(path_field_)) EndEditing();
  event.Skip();
}

void LocationFrame::OnClose(wxCloseEvent& event) {
  if (controller_.state.RequestClose() || !event.CanVeto()) {
    // The window may close in the middle of a drag (a confirmed cancel completing); a
    // window destroyed while holding the mouse breaks the toolkit.
    StopDragging();
    event.Skip();
    return;
  }
  // Working: the exit confirmation now shows instead.
  event.Veto();
}

void LocationFrame::OnButton(int index) {
  InstallerState& state = controller_.state;
  switch (index) {
    case kLocationControl:
      StartEditing();
      // The ring moves from whichever control had it to the field.
      UpdateControls();
      return;
    case kFolderControl:
      Browse();
      return;
    case kInstallControl:
      controller_.RequestInstall();
      return;
    case kCloseControl:
      if (state.exit_requested()) {
        state.DismissExit();
      } else {
        Close();
      }
      return;
    case kActionControl:
      OnActionButton();
      return;
    case kHelpControl:
      if (!state.exit_requested() && controller_.on_help) {
        controller_.on_help();
      } else {
        state.DismissExit();
      }
      return;
    case kCancelControl:
      // Set first: a service may report the cancellation from inside ConfirmExit.
      cancel_pending_ = true;
      if (!state.ConfirmExit()) cancel_pending_ = false;
      return;
    default:
      state.SelectSlide(index - kFirstDotControl);
  }
}

void LocationFrame::OnActionButton() {
  InstallerState& state = controller_.state;
  const InstallStatus& status = state.status();
  if (status.stage == Stage::Success) {
    state.Launch();
  } else if (status.stage == Stage::Error ||
             (status.stage == Stage::Cancelled && status.retryable)) {
    state.Retry();
  } else {
    Close();
  }
}

bool LocationFrame::IsUsable(int index) const {
  return button(index)->IsShown() && button(index)->IsEnabled();
}

void LocationFrame::Press(int index) {
  if (!IsUsable(index)) return;
  wxBitmapButton* target = button(index);
  wxCommandEvent pressed(wxEVT_BUTTON, target->GetId());
  pressed.SetEventObject(target);
  target->ProcessWindowEvent(pressed);
}

void LocationFrame::Activate() {
  if (controller_.state.status().stage == Stage::Location) {
    if (focus_index_ == kCloseControl) {
      Close();
    } else if (focus_index_ == kFolderControl) {
      Browse();
    } else {
      EndEditing();
      controller_.RequestInstall();
    }
    return;
  }
  int index = focus_index_;
  if (index < 0) index = controller_.state.exit_requested() ? kHelpControl : kActionControl;
  Press(index);
}

void LocationFrame::OnKey(wxKeyEvent& event) {
  InstallerState& state = controller_.state;
  // Keys reach this hook before the input method: while it composes text in the field,
  // Enter, Escape and the rest are its own.
  if (editing() && IsComposing(path_field_)) {
    event.Skip();
    return;
  }
  const int key = event.GetKeyCode();
  if (key == WXK_ESCAPE) {
    if (state.exit_requested()) {
      state.DismissExit();
    } else {
      Close();
    }
    return;
  }
  if (event.GetModifiers() == wxMOD_CMD && key == 'W') {
    Close();
    return;
  }
  if (key == WXK_TAB) {
    const bool backwards = event.ShiftDown();
    int index = focus_index_;
    if (index < 0) index = backwards ? 0 : kControlCount - 1;
    for (int tried = 0; tried < kControlCount; ++tried) {
      index = (index + (backwards ? kControlCount - 1 : 1)) % kControlCount;
      if (IsUsable(index)) {
        FocusControl(index);
        return;
      }
    }
    return;
  }
  const bool enter = key == WXK_RETURN || key == WXK_NUMPAD_ENTER;
  if (enter) {
    Activate();
  } else if (key == WXK_SPACE) {
    if (focus_index_ < 1) {
      event.Skip();
    } else {
      Press(focus_index_);
    }
  } else if ((key == WXK_LEFT || key == WXK_RIGHT) && state.IsWorking() &&
             !state.exit_requested()) {
    // Slides move only while working; elsewhere the arrows continue to the controls.
    state.SelectSlide((state.slide() + (key == WXK_LEFT ? kSlideCount - 1 : 1)) % kSlideCount);
  } else {
    event.Skip();
  }
}

void LocationFrame::OnStateChanged() {
  InstallerState& state = controller_.state;
  const InstallStatus& status = state.status();

  if (status.stage == Stage::Success || state.DisplayFraction() < shown_progress_) {
    shown_progress_ = state.DisplayFraction();
  }

  const bool transition = status.stage != last_stage_ || state.exit_requested() != last_exit_;
  // Progress reports of a working stage change only the strip and the status text, which no
  // control covers: cutting fresh control pictures for each of them (two full renderings)
  // would keep the GUI thread busy for as long as reports keep coming.
  const bool progress_only = !transition && state.slide() == last_slide_ && state.IsWorking();
  last_stage_ = status.stage;
  last_slide_ = state.slide();
  last_exit_ = state.exit_requested();

  if (ShowsProgressScreen(state) && !pictures_.EnsureSlide(assets_directory_, state.slide())) {
    assets_ok_ = false;
    InstallStatus damaged;
    damaged.stage = Stage::Error;
    damaged.message = Utf8("安装器宣传资源损坏，请重新下载安装器。");
    damaged.retryable = false;
    damaged.fraction = -1.0;
    // Re-enters this handler, which presents the error completely. The run cannot go on
    // behind it: a download is cancelled as after a confirmed exit, and later reports of
    // the services no longer replace the error.
    state.Abandon(std::move(damaged));
    return;
  }

  // The slide shown next is decoded while the window shows this one.
  if (ShowsProgressScreen(state)) {
    pictures_.PrefetchSlide(assets_directory_, (state.slide() + 1) % kSlideCount);
  } else if (status.stage == Stage::Location) {
    pictures_.PrefetchSlide(assets_directory_, state.slide());
  }

  if (editing() && status.stage != Stage::Location) EndEditing();
  if (transition) focus_index_ = state.exit_requested() ? kHelpControl : -1;

  UpdateControlTable();
  UpdateTimers();
  for (int i = 0; i < kControlCount; ++i) {
    const wxRect area = ControlRect(i);
    if (button(i)->GetRect() != area) button(i)->SetSize(area);
  }
  SetTip(panel_, status.message);
  if (progress_only && !state.exit_requested()) {
    // What a progress report changes, the status texts and the strip, lies in the strip's
    // area: repainting the whole window (the slide included) ten times a second kept the GUI
    // thread and the display server busy for nothing.
    panel_->RefreshRect(kProgressStrip, false);
  } else if (progress_only) {
    panel_->Refresh(true);  // the exit overlay follows the state too
  } else {
    UpdateControls();
  }
  if (transition) panel_->SetFocus();

  if (status.stage == Stage::Cancelled && cancel_pending_) {
    // The cancellation the user confirmed is complete: leave. Posted, so the close runs
    // after the service's report has been handled.
    cancel_pending_ = false;
    CallAfter([this] { Close(); });
  } else if (status.stage == Stage::Error) {
    cancel_pending_ = false;
  }
}

void LocationFrame::UpdateControlTable() {
  const InstallerState& state = controller_.state;
  const InstallStatus& status = state.status();
  const bool location = status.stage == Stage::Location;
  const bool exit = state.exit_requested();
  auto set = [this](int index, bool shown, bool enabled) {
    button(index)->Show(shown);
    button(index)->Enable(enabled);
  };

  // The location button stays hidden under the text field while editing.
  set(kLocationControl, location && !editing(), true);
  set(kFolderControl, location, true);
  set(kInstallControl, location, controller_.CanRequestInstall());
  set(kCloseControl, true, true);
  SetTip(button(kCloseControl), Utf8(exit ? "继续安装" : "关闭"));
  for (int i = 0; i < kSlideCount; ++i) set(kFirstDotControl + i, state.IsWorking() && !exit, true);

  set(kActionControl, ShowsActionButton(status), true);
  NameControl(button(kActionControl), ActionLabel(status));

  const bool help =
      controller_.on_help && (status.stage == Stage::Error || status.code == "launch-failed");
  set(kHelpControl, exit || help, true);
  NameControl(button(kHelpControl), Utf8(exit ? "继续安装" : "安装帮助与完整包"));

  set(kCancelControl, exit, state.CanCancel());
}

void LocationFrame::UpdateTimers() {
  const InstallerState& state = controller_.state;
  if (!state.CanRotate()) {
    slide_timer_.Stop();
  } else if (!slide_timer_.IsRunning()) {
    // Started only when idle, so a state change never postpones the next slide.
    slide_timer_.Start(5000);
  }
  if (!state.IsWorking()) {
    animation_timer_.Stop();
  } else if (!animation_timer_.IsRunning()) {
    last_tick_ = std::chrono::steady_clock::now();
    animation_timer_.Start(16);
  }
}

void LocationFrame::OnAnimationTick() {
  const auto now = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(now - last_tick_).count();
  last_tick_ = now;
  InstallerState& state = controller_.state;
  state.AdvanceDisplayProgress(seconds);
  const double next = SmoothProgress(shown_progress_, state.DisplayFraction(), seconds);
  if (next != shown_progress_) {
    shown_progress_ = next;
    panel_->RefreshRect(kProgressStrip, false);
  }
}

void LocationFrame::Draw(wxGraphicsContext& gc, double scale) const {
  DrawSurface(gc, scale, {controller_, pictures_, font_face_, shown_progress_, focus_index_});
}

void LocationFrame::DrawProgress(wxGraphicsContext& gc, double scale) const {
  DrawProgressSurface(gc, scale,
                      {controller_, pictures_, font_face_, shown_progress_, focus_index_});
}

wxBitmap LocationFrame::RenderBitmap(double scale) const {
  return RenderArea({0, 0, kWindowWidth, kWindowHeight}, scale);
}

wxBitmap LocationFrame::RenderArea(const wxRect& area, double scale) const {
  const int width = static_cast<int>(std::lround(area.width * scale));
  const int height = static_cast<int>(std::lround(area.height * scale));
  wxImage image(width, height, /*clear=*/true);
  image.InitAlpha();
  std::memset(image.GetAlpha(), 0, static_cast<size_t>(width) * static_cast<size_t>(height));
  wxBitmap bitmap(image, 32);
  wxMemoryDC dc(bitmap);
  {
    std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(dc));
    if (gc) {
      gc->Scale(scale, scale);
      gc->Translate(-area.x, -area.y);
      Draw(*gc, scale);
    }
  }
  dc.SelectObject(wxNullBitmap);
  return bitmap;
}

void LocationFrame::UpdateControls() {
  ++control_renderings_;
  for (int i = 0; i < kControlCount; ++i) {
    wxBitmapButton* control = button(i);
    if (!control->IsShown()) continue;
    // Only the controls' own areas: two renderings of the whole window per change took
    // tens of milliseconds of the GUI thread.
    const wxRect area = ControlRect(i);
    const wxBitmapBundle picture =
        wxBitmapBundle::FromBitmaps(RenderArea(area, 1.0), RenderArea(area, 2.0));
    control->SetBitmap(picture);
    control->SetBitmapPosition(wxLEFT);
    control->SetBitmapPressed(picture);
  }
  panel_->Refresh(true);
  SetTip(button(kLocationControl), controller_.install_path);
  button(kInstallControl)->Enable(controller_.CanRequestInstall());
}

void LocationFrame::OnPaint() {
  wxPaintDC dc(panel_);
  std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(dc));
  if (gc) Draw(*gc, GetContentScaleFactor());
}

void LocationFrame::OnLeftDown(wxMouseEvent& event) {
  panel_->SetFocus();
  focus_index_ = -1;
  if (controller_.state.status().stage == Stage::Location) EndEditing();
  UpdateControls();
  dragging_ = true;
  drag_offset_ = panel_->ClientToScreen(event.GetPosition()) - GetPosition();
  if (!panel_->HasCapture()) panel_->CaptureMouse();
}

void LocationFrame::OnMouseMove(wxMouseEvent& event) {
  if (dragging_ && event.LeftIsDown()) {
    Move(panel_->ClientToScreen(event.GetPosition()) - drag_offset_);
  }
}

void LocationFrame::OnLeftUp(wxMouseEvent&) { StopDragging(); }

void LocationFrame::StopDragging() {
  dragging_ = false;
  if (panel_ != nullptr && panel_->HasCapture()) panel_->ReleaseMouse();
}

}  // namespace installer

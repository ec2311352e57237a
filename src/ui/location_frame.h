#pragma once

#include <wx/bmpbuttn.h>
#include <wx/frame.h>
#include <wx/graphics.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "state/location_controller.h"
#include "ui/focus_panel.h"
#include "ui/pictures.h"
#include "ui/window_layout.h"

namespace installer {

// Asks the user for a folder, starting at the current path text; nothing when cancelled.
using FolderPicker =
    std::function<std::optional<wxString>(wxWindow* parent, const wxString& current)>;

// The toolkit's folder dialog.
std::optional<wxString> DefaultFolderPicker(wxWindow* parent, const wxString& current);

// The installer's only window: a borderless 744 x 500 surface drawn from the controller's
// state, with invisible buttons over its clickable areas for the keyboard and for
// accessibility tools. GUI thread only.
class LocationFrame : public wxFrame {
 public:
  // Without a picker the toolkit's folder dialog is used. Check assets_ok() before use: a
  // window whose pictures could not be loaded must be destroyed.
  LocationFrame(LocationController& controller, const wxString& assets_directory,
                const wxString& font_face, FolderPicker folder_picker = {});
  ~LocationFrame() override;

  bool assets_ok() const { return assets_ok_; }

  wxRect ControlRect(int index) const;
  void LayoutControls();
  void FocusControl(int index);
  void Browse();
  void EndEditing();
  void OnStateChanged();
  void OnKey(wxKeyEvent& event);

  // Drawing: the window in its 744 x 500 logical space at `scale`.
  void Draw(wxGraphicsContext& gc, double scale) const;
  void DrawProgress(wxGraphicsContext& gc, double scale) const;
  wxBitmap RenderBitmap(double scale) const;
  // The logical `area` of the window alone, at `scale`.
  wxBitmap RenderArea(const wxRect& area, double scale) const;
  // Cuts the invisible buttons' pictures from fresh renderings and refreshes the surface.
  void UpdateControls();

  // What the window shows, for its owner and tests.
  int focus_index() const { return focus_index_; }
  double shown_progress() const { return shown_progress_; }
  // How often the controls' pictures were cut from fresh renderings.
  int control_renderings() const { return control_renderings_; }
  bool editing() const { return path_field_ != nullptr && path_field_->IsShown(); }
  wxBitmapButton* button(int index) const { return buttons_.at(static_cast<size_t>(index)); }
  wxTextCtrl* path_field() const { return path_field_; }
  FocusPanel* panel() const { return panel_; }
  const wxTimer& slide_timer() const { return slide_timer_; }
  const wxTimer& animation_timer() const { return animation_timer_; }

 private:
  void CreateControls();
  void BindEvents();
  void StartEditing();
  void UpdateControlTable();
  void UpdateTimers();
  bool IsUsable(int index) const;
  void Press(int index);
  void Activate();
  void OnButton(int index);
  void OnActionButton();
  void OnClose(wxCloseEvent& event);
  void OnEditorBlur(wxFocusEvent& event);
  void OnAnimationTick();
  void OnPaint();
  void OnLeftDown(wxMouseEvent& event);
  void OnMouseMove(wxMouseEvent& event);
  void OnLeftUp(wxMouseEvent& event);
  void StopDragging();

  LocationController& controller_;
  FolderPicker folder_picker_;
  PictureSet pictures_;
  bool assets_ok_ = true;
  // False where the desktop cannot show a see-through window: the shape cuts the corners.
  bool transparent_ = false;
  wxString font_face_;
  wxString assets_directory_;
  wxTimer slide_timer_;
  wxTimer animation_timer_;
  std::chrono::steady_clock::time_point last_tick_;
  double shown_progress_ = 0.0;
  Stage last_stage_ = Stage::Location;
  int last_slide_ = -1;
  bool last_exit_ = false;
  int focus_index_ = -1;
  int control_renderings_ = 0;
  bool cancel_pending_ = false;
  bool dragging_ = false;
  wxPoint drag_offset_;
  FocusPanel* panel_ = nullptr;
  std::array<wxBitmapButton*, kControlCount> buttons_{};
  wxTextCtrl* path_field_ = nullptr;
  // Cleared first on destruction: the state's change callback may outlive the window.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace installer

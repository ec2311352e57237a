#pragma once

#include <wx/gdicmn.h>

namespace installer {

// The window's fixed logical size; everything is drawn in this coordinate space.
inline constexpr int kWindowWidth = 744;
inline constexpr int kWindowHeight = 500;

// The twelve invisible buttons, by focus index.
inline constexpr int kControlCount = 12;
inline constexpr int kLocationControl = 0;
inline constexpr int kFolderControl = 1;
inline constexpr int kInstallControl = 2;
inline constexpr int kCloseControl = 3;
inline constexpr int kFirstDotControl = 4;
inline constexpr int kActionControl = 9;
inline constexpr int kHelpControl = 10;
inline constexpr int kCancelControl = 11;

inline constexpr int kPathFieldId = 6004;
inline constexpr int kSlideTimerId = 6013;
inline constexpr int kAnimationTimerId = 6014;

enum class ControlCursor { kText, kHand };

struct ControlInfo {
  int id;
  const char* label;  // UTF-8; the button's name and tool tip
  ControlCursor cursor;
};

// Throws std::out_of_range for an index outside 0 to 11.
const ControlInfo& ControlAt(int index);

// The area of control `index` for the current slide and exit-confirmation flag.
wxRect ControlArea(int index, int slide, bool exit_requested);

// The path text field while editing.
inline const wxRect kPathFieldArea{170, 305, 374, 24};

// The strip the animation tick repaints.
inline const wxRect kProgressStrip{0, 444, 744, 56};

}  // namespace installer

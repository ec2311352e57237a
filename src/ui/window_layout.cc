/*
 * Maps each of the twelve focus indices to a fixed record of id, label and cursor, and to a hit
 * rectangle in the 744 x 500 logical space. ControlAt and ControlArea both check the index first
 * and throw std::out_of_range outside 0 to 11. A rectangle can depend on the current carousel
 * slide and on the exit-requested flag, so callers must ask again whenever either of them changes.
 */
#include "ui/window_layout.h"

#include <array>
#include <stdexcept>

namespace installer {
namespace {

// Ordered by focus index, so entry i belongs to the control constant of value i; 6004 is skipped
// because the path field uses it, and only the location field gets the text cursor.
constexpr std::array<ControlInfo, kControlCount> kControls{{
    {6000, "安装位置", ControlCursor::kText},
    {6001, "选择安装目录", ControlCursor::kHand},
    {6002, "安装", ControlCursor::kHand},
    {6003, "关闭", ControlCursor::kHand},
    {6005, "质感磨皮", ControlCursor::kHand},
    {6006, "面部祛瑕疵", ControlCursor::kHand},
    {6007, "面部塑形", ControlCursor::kHand},
    {6008, "智能调色", ControlCursor::kHand},
    {6009, "换背景", ControlCursor::kHand},
    {6010, "重试启动", ControlCursor::kHand},
    {6011, "继续安装", ControlCursor::kHand},
    {6012, "取消安装", ControlCursor::kHand},
}};

void CheckIndex(int index) {
  if (index < 0 || index >= kControlCount) throw std::out_of_range("control index");
}

}  // namespace

const ControlInfo& ControlAt(int index) {
  CheckIndex(index);
  return kControls[static_cast<size_t>(index)];
}

wxRect ControlArea(int index, int slide, bool exit_requested) {
  CheckIndex(index);
  switch (index) {
    case kLocationControl:
      return {162, 296, 386, 40};
    case kFolderControl:
      return {548, 300, 32, 32};
    case kInstallControl:
    case kActionControl:
      // Install and action share one rectangle.
      return {252, 380, 240, 48};
    case kCloseControl:
      // With exit requested, close shrinks to 16 pixels, and help moves to y 271 beside cancel,
      // which is 68 pixels to its left.
      return exit_requested ? wxRect(494, 201, 16, 16) : wxRect(704, 16, 24, 24);
    case kHelpControl:
      return exit_requested ? wxRect(442, 271, 68, 28) : wxRect(243, 436, 258, 28);
    case kCancelControl:
      return {364, 271, 68, 28};
    default: {
      // Carousel dots: the current one is a double-width cell; the five cells always span
      // x 342 to 402.
      const int dot = index - kFirstDotControl;
      // With slide 2, the dots start at x 342, 352, 362 (width 20), 382 and 392, so the last one
      // ends at 402.
      const int x = 342 + 10 * dot + (dot > slide ? 10 : 0);
      return {x, 422, dot == slide ? 20 : 10, 22};
    }
  }
}

}  // namespace installer

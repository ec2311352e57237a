/*
 * Supports the window tests. AssetsCopy builds a temporary folder holding the shipped pictures
 * minus the named files. WindowTest owns a controller, opens a LocationFrame over it, drives it
 * with synthetic keys and button presses, and renders it to images; free helpers read and compare
 * pixels. Enter replaces the state's status with a fresh snapshot each time, so fields set by an
 * earlier adjust never carry over. The frame is held through a weak reference, so it reads as null
 * once the toolkit has deleted the window.
 */
#include "window_fixture.h"

#include <wx/app.h>

#include <cstdlib>
#include <ostream>
#include <stdexcept>
#include <string>

#include "platform/host/ui_font.h"
#include "support/event_loop.h"
#include "ui/window_layout.h"

namespace installer::test {

wxString ShippedAssets() { return wxString::FromUTF8(VELMORA_ASSETS_DIR); }

AssetsCopy::AssetsCopy(std::initializer_list<const char*> without) {
  // mkdtemp replaces the trailing XXXXXX in place and creates the folder, so pattern then holds
  // the real path; a failure throws instead of copying into nothing.
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora-assets-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
  for (const auto& entry : std::filesystem::directory_iterator(VELMORA_ASSETS_DIR)) {
    const std::string name = entry.path().filename().string();
    bool skip = false;
    // A file is skipped when its name matches any entry of without; directory_iterator does not
    // descend, and copy_file throws if a copy fails.
    for (const char* removed : without) skip = skip || name == removed;
    if (!skip) std::filesystem::copy_file(entry.path(), path_ / name);
  }
}

AssetsCopy::~AssetsCopy() {
  // The error-code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

WindowTest::WindowTest() = default;

WindowTest::~WindowTest() {
  // frame is already null if the window was deleted during the test.
  if (frame) frame->Destroy();
  // Top-level windows are deleted at idle time.
  wxTheApp->ProcessIdle();
}

void WindowTest::Open(const wxString& assets, FolderPicker picker) {
  frame = new LocationFrame(controller, assets, host::kUiFontFace, std::move(picker));
  ASSERT_TRUE(frame->assets_ok());
  frame->Show();
}

void WindowTest::Enter(Stage stage, const std::function<void(InstallStatus&)>& adjust) {
  InstallStatus status;
  status.stage = stage;
  if (adjust) adjust(status);
  state.SetStatus(std::move(status));
}

bool WindowTest::Key(int code, int modifiers) {
  // A char-hook event reaches the top-level window before any control; the return reports whether
  // the hook skipped it, letting it continue.
  wxKeyEvent event(wxEVT_CHAR_HOOK);
  event.m_keyCode = code;
  event.m_shiftDown = (modifiers & wxMOD_SHIFT) != 0;
  event.m_controlDown = (modifiers & wxMOD_CONTROL) != 0;
  event.SetEventObject(frame.get());
  frame->ProcessWindowEvent(event);
  return event.GetSkipped();
}

void WindowTest::Press(int index) {
  wxBitmapButton* button = frame->button(index);
  // Same id and event object as a real click, so handlers matching by id or by source both see it.
  wxCommandEvent pressed(wxEVT_BUTTON, button->GetId());
  pressed.SetEventObject(button);
  button->ProcessWindowEvent(pressed);
}

bool WindowTest::Closed() const {
  // A destroyed top-level window lives on until idle time, so being deleted or scheduled for
  // destruction already counts as closed.
  return !frame || frame->IsBeingDeleted() || wxTheApp->IsScheduledForDestruction(frame.get());
}

namespace {

// Within two levels per channel: a control's picture is rendered on its own, and curves
// crossing it may be smoothed a shade differently than in the whole window; a stale focus ring
// or label differs by far more.
bool SamePixels(const wxImage& a, const wxImage& b) {
  if (a.GetSize() != b.GetSize()) return false;
  for (int y = 0; y < a.GetHeight(); ++y) {
    for (int x = 0; x < a.GetWidth(); ++x) {
      if (!Near(PixelAt(a, x, y), PixelAt(b, x, y), 2)) return false;
    }
  }
  return true;
}

}  // namespace

void WindowTest::ExpectButtonsShowTheSurface() const {
  const wxImage surface = Render(1);
  // Compares each shown button's normal and pressed pictures with the scale 1 surface under its
  // control rectangle; hidden controls are skipped.
  for (int i = 0; i < kControlCount; ++i) {
    wxBitmapButton* button = frame->button(i);
    if (!button->IsShown()) continue;
    const wxImage beneath = surface.GetSubImage(frame->ControlRect(i));
    EXPECT_TRUE(SamePixels(button->GetBitmapLabel().ConvertToImage(), beneath)) << "control " << i;
    EXPECT_TRUE(SamePixels(button->GetBitmapPressed().ConvertToImage(), beneath))
        << "control " << i << " pressed";
  }
}

wxImage WindowTest::Render(double scale) const {
  return frame->RenderBitmap(scale).ConvertToImage();
}

void PrintTo(const Rgb& rgb, std::ostream* os) {
  *os << "(" << rgb.r << ", " << rgb.g << ", " << rgb.b << ")";
}

Rgb PixelAt(const wxImage& image, int x, int y) {
  return {image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y)};
}

int Alpha(const wxImage& image, int x, int y) {
  // An image without an alpha channel counts as fully opaque.
  return image.HasAlpha() ? image.GetAlpha(x, y) : 255;
}

bool Near(const Rgb& a, const Rgb& b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

}  // namespace installer::test

// Fontconfig keeps its font caches until the process ends; the leak checker of sanitized
// builds should not report them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

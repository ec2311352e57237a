#pragma once

#include <gtest/gtest.h>
#include <wx/image.h>
#include <wx/weakref.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>

#include "state/location_controller.h"
#include "ui/location_frame.h"

namespace installer::test {

// The shipped window pictures.
wxString ShippedAssets();

// A private copy of the shipped pictures in a temporary folder, without the named files;
// removed again afterwards.
class AssetsCopy {
 public:
  explicit AssetsCopy(std::initializer_list<const char*> without = {});
  ~AssetsCopy();
  AssetsCopy(const AssetsCopy&) = delete;
  AssetsCopy& operator=(const AssetsCopy&) = delete;

  const std::filesystem::path& path() const { return path_; }
  wxString wx_path() const { return wxString::FromUTF8(path_.string()); }

 private:
  std::filesystem::path path_;
};

// A window on the test display over a fresh controller.
class WindowTest : public testing::Test {
 protected:
  WindowTest();
  ~WindowTest() override;

  // Creates the window; `assets` defaults to the shipped pictures.
  void Open(const wxString& assets = ShippedAssets(), FolderPicker picker = {});

  // Hands the state a snapshot of `stage`, adjusted by `adjust`.
  void Enter(Stage stage, const std::function<void(InstallStatus&)>& adjust = {});

  // Sends a key through the window's key hook, as the toolkit does before the controls
  // see it; true when the hook lets the key continue to the controls.
  bool Key(int code, int modifiers = wxMOD_NONE);

  // Presses control `index` as a click would.
  void Press(int index);

  // True once the window has closed (it is then destroyed at the next idle time).
  bool Closed() const;

  // Every shown button's picture is the rendered surface beneath it: no stale focus ring.
  void ExpectButtonsShowTheSurface() const;

  // Renders the window at `scale`; the pixel of logical point (x, y) sits at
  // (x * scale, y * scale).
  wxImage Render(double scale) const;

  LocationController controller{wxString::FromUTF8("/Applications/")};
  InstallerState& state = controller.state;
  wxWeakRef<LocationFrame> frame;
};

// The colour of one pixel, for readable failure messages.
struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};
void PrintTo(const Rgb& rgb, std::ostream* os);
Rgb PixelAt(const wxImage& image, int x, int y);
int Alpha(const wxImage& image, int x, int y);
// Every channel within `tolerance`.
bool Near(const Rgb& a, const Rgb& b, int tolerance);

}  // namespace installer::test

#pragma once

#include <wx/graphics.h>
#include <wx/image.h>
#include <wx/string.h>

#include <future>
#include <map>
#include <string>

namespace installer {

// One window picture at 1x and 2x, kept only as the graphics bitmaps a paint draws: made
// straight from the decoded pixels, so that no toolkit bitmap doubles the memory, and on any
// thread, since they belong to no window.
struct PicturePair {
  wxGraphicsBitmap graphics[2];
  wxSize size[2];

  bool IsOk() const { return !graphics[0].IsNull() && !graphics[1].IsNull(); }
  // Above scale 1 the 2x picture is drawn.
  const wxGraphicsBitmap& ForScale(double scale) const { return graphics[scale > 1.0 ? 1 : 0]; }
};

// Loads `name`.png and `name`@2x.png from `directory`; an empty pair when either cannot be
// read as PNG. The toolkit's own log messages are kept quiet: the caller reports.
PicturePair LoadPicturePair(const wxString& directory, const std::string& name);

// The pictures every window layout draws; all are required.
inline constexpr const char* kWindowPictureNames[] = {
    "location-light", "location-brand",  "location-label",    "install-button",
    "folder",         "close",           "action-background", "cancel-modal",
    "cancel-close",   "cancel-continue", "cancel-dialog",
};

class PictureSet {
 public:
  // Loads every name of kWindowPictureNames; false when one is missing or unreadable.
  bool LoadWindowPictures(const wxString& directory);

  // The slide picture of carousel slide `index`, as prefetched or loaded now. False when it
  // cannot be loaded (the failure is remembered, not retried). Other slides' pictures are let
  // go: one slide at both scales takes about 6.5 MB.
  bool EnsureSlide(const wxString& directory, int index);

  // Starts decoding slide `index` and making its graphics bitmaps on a thread of its own, so
  // that making it current later leaves the GUI thread no pixel work. Nothing when it is
  // loaded or under way.
  void PrefetchSlide(const wxString& directory, int index);
  // True once a prefetch of slide `index` has finished decoding.
  bool Prefetched(int index) const;

  const PicturePair& Get(const std::string& name) const;
  const PicturePair* Slide(int index) const;

 private:
  std::map<std::string, PicturePair> pictures_;
  std::map<int, PicturePair> slides_;
  // Slides made off the GUI thread; an empty pair when unreadable.
  std::map<int, std::future<PicturePair>> prefetches_;
};

}  // namespace installer

#pragma once

#include <wx/bitmap.h>
#include <wx/graphics.h>
#include <wx/image.h>
#include <wx/string.h>

#include <future>
#include <map>
#include <string>

namespace installer {

// One window picture at 1x and 2x, each also kept as a graphics bitmap so a paint does
// not convert pixels again.
struct PicturePair {
  wxBitmap bitmap[2];
  wxGraphicsBitmap graphics[2];

  bool IsOk() const { return bitmap[0].IsOk() && bitmap[1].IsOk(); }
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

  // The slide picture of carousel slide `index`, from its prefetched pixels or loaded now.
  // False when it cannot be loaded (the failure is remembered, not retried). Other slides'
  // pictures are let go: one slide at both scales takes about 13 MB.
  bool EnsureSlide(const wxString& directory, int index);

  // Starts decoding slide `index` on a thread of its own, so that making it current later
  // does not hold the GUI thread for the PNG decoding. Nothing when it is loaded or under way.
  void PrefetchSlide(const wxString& directory, int index);
  // True once a prefetch of slide `index` has finished decoding.
  bool Prefetched(int index) const;

  const PicturePair& Get(const std::string& name) const;
  const PicturePair* Slide(int index) const;

 private:
  // A slide's pixels at 1x and 2x, decoded off the GUI thread; empty when unreadable.
  struct DecodedSlide {
    wxImage image[2];
  };

  std::map<std::string, PicturePair> pictures_;
  std::map<int, PicturePair> slides_;
  std::map<int, std::future<DecodedSlide>> prefetches_;
};

}  // namespace installer

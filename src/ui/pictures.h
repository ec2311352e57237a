#pragma once

#include <wx/bitmap.h>
#include <wx/graphics.h>
#include <wx/string.h>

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

  // The slide picture of carousel slide `index`, loaded on first need. False when it
  // cannot be loaded (the failure is remembered, not retried).
  bool EnsureSlide(const wxString& directory, int index);

  const PicturePair& Get(const std::string& name) const;
  const PicturePair* Slide(int index) const;

 private:
  std::map<std::string, PicturePair> pictures_;
  std::map<int, PicturePair> slides_;
};

}  // namespace installer

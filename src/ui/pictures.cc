#include "ui/pictures.h"

#include <wx/filename.h>
#include <wx/image.h>
#include <wx/log.h>

#include <stdexcept>

#include "state/installer_state.h"

namespace installer {
namespace {

wxBitmap LoadPng(const wxString& path) {
  if (!wxFileName::FileExists(path)) return {};
  wxLogNull quiet;
  wxImage image;
  if (!image.LoadFile(path, wxBITMAP_TYPE_PNG) || !image.IsOk()) return {};
  return wxBitmap(image, 32);
}

}  // namespace

PicturePair LoadPicturePair(const wxString& directory, const std::string& name) {
  PicturePair pair;
  const wxString base = directory + wxFileName::GetPathSeparator() + wxString::FromUTF8(name);
  pair.bitmap[0] = LoadPng(base + ".png");
  pair.bitmap[1] = LoadPng(base + "@2x.png");
  if (!pair.IsOk()) return {};
  wxGraphicsRenderer* renderer = wxGraphicsRenderer::GetDefaultRenderer();
  for (int i = 0; i < 2; ++i) pair.graphics[i] = renderer->CreateBitmap(pair.bitmap[i]);
  return pair;
}

bool PictureSet::LoadWindowPictures(const wxString& directory) {
  for (const char* name : kWindowPictureNames) {
    PicturePair pair = LoadPicturePair(directory, name);
    if (!pair.IsOk()) return false;
    pictures_[name] = std::move(pair);
  }
  return true;
}

bool PictureSet::EnsureSlide(const wxString& directory, int index) {
  auto found = slides_.find(index);
  if (found == slides_.end()) {
    found =
        slides_.emplace(index, LoadPicturePair(directory, std::string("slide-") + SlideId(index)))
            .first;
  }
  return found->second.IsOk();
}

const PicturePair& PictureSet::Get(const std::string& name) const {
  const auto found = pictures_.find(name);
  if (found == pictures_.end()) throw std::logic_error("window picture not loaded: " + name);
  return found->second;
}

const PicturePair* PictureSet::Slide(int index) const {
  const auto found = slides_.find(index);
  return found != slides_.end() && found->second.IsOk() ? &found->second : nullptr;
}

}  // namespace installer

#include "ui/pictures.h"

#include <wx/filename.h>
#include <wx/image.h>
#include <wx/log.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>

#include "state/installer_state.h"

namespace installer {
namespace {

// Any thread; the caller keeps the toolkit's log quiet.
wxImage DecodePng(const wxString& path) {
  if (!wxFileName::FileExists(path)) return {};
  wxImage image;
  if (!image.LoadFile(path, wxBITMAP_TYPE_PNG) || !image.IsOk()) return {};
  // A transparent colour becomes alpha, which the graphics bitmap keeps.
  if (image.HasMask() && !image.HasAlpha()) image.InitAlpha();
  return image;
}

wxString PictureBase(const wxString& directory, const std::string& name) {
  return directory + wxFileName::GetPathSeparator() + wxString::FromUTF8(name);
}

std::string SlideName(int index) { return std::string("slide-") + SlideId(index); }

// Drops the calling worker thread's log messages while it lives.
class QuietThreadLog : public wxLog {
 public:
  QuietThreadLog() { wxLog::SetThreadActiveTarget(this); }
  ~QuietThreadLog() override { wxLog::SetThreadActiveTarget(nullptr); }
  QuietThreadLog(const QuietThreadLog&) = delete;
  QuietThreadLog& operator=(const QuietThreadLog&) = delete;

 protected:
  void DoLogRecord(wxLogLevel, const wxString&, const wxLogRecordInfo&) override {}
};

// Any thread (the renderer is asked for on the GUI thread); an empty pair when a picture
// cannot be read. The decoded pixels are let go as soon as their bitmap is made.
PicturePair DecodePair(wxGraphicsRenderer* renderer, const wxString& one, const wxString& two) {
  PicturePair pair;
  const wxString paths[] = {one, two};
  for (int i = 0; i < 2; ++i) {
    const wxImage image = DecodePng(paths[i]);
    if (!image.IsOk()) return {};
    pair.size[i] = image.GetSize();
    pair.graphics[i] = renderer->CreateBitmapFromImage(image);
    if (pair.graphics[i].IsNull()) return {};
  }
  return pair;
}

}  // namespace

PicturePair LoadPicturePair(const wxString& directory, const std::string& name) {
  wxLogNull quiet;
  const wxString base = PictureBase(directory, name);
  return DecodePair(wxGraphicsRenderer::GetDefaultRenderer(), base + ".png", base + "@2x.png");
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
    PicturePair pair;
    if (auto prefetch = prefetches_.find(index); prefetch != prefetches_.end()) {
      pair = prefetch->second.get();
      prefetches_.erase(prefetch);
    } else {
      pair = LoadPicturePair(directory, SlideName(index));
    }
    found = slides_.emplace(index, std::move(pair)).first;
  }
  // Failures stay remembered; pictures of other slides are read again when they return.
  std::erase_if(slides_,
                [&](const auto& slide) { return slide.first != index && slide.second.IsOk(); });
  return found->second.IsOk();
}

void PictureSet::PrefetchSlide(const wxString& directory, int index) {
  if (slides_.contains(index) || prefetches_.contains(index)) return;
  SlideId(index);  // refuses an index outside the carousel here, not on the thread
  const wxString base = PictureBase(directory, SlideName(index));
  // The strings are copied for the thread: wxString's storage is not shared safely.
  const std::wstring one = (base + ".png").ToStdWstring();
  const std::wstring two = (base + "@2x.png").ToStdWstring();
  wxGraphicsRenderer* renderer = wxGraphicsRenderer::GetDefaultRenderer();
  try {
    prefetches_.emplace(index, std::async(std::launch::async, [renderer, one, two] {
                          // A worker's log messages would reach the user as a message box.
                          QuietThreadLog quiet;
                          return DecodePair(renderer, wxString(one), wxString(two));
                        }));
  } catch (const std::system_error&) {
    // No thread to spare: the slide is loaded when it becomes current.
  }
}

bool PictureSet::Prefetched(int index) const {
  const auto found = prefetches_.find(index);
  return found != prefetches_.end() &&
         found->second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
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

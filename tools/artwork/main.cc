// Draws every window picture and carousel slide at 1x and 2x into the assets folder:
//   velmora-artwork <assets folder> [name ...]
// The pictures are generated, never edited by hand; run it after changing the drawing.
#include <wx/app.h>
#include <wx/filename.h>
#include <wx/image.h>
#include <wx/init.h>

#include <cstdio>
#include <set>
#include <string>

#include "slide_art.h"
#include "window_art.h"

namespace {

bool Save(const wxImage& image, const wxString& path) {
  wxImage copy = image;
  copy.SetOption(wxIMAGE_OPTION_PNG_COMPRESSION_LEVEL, 9);
  return copy.SaveFile(path, wxBITMAP_TYPE_PNG);
}

int Generate(const wxString& directory, const std::set<std::string>& only) {
  std::vector<artwork::PictureRecipe> pictures = artwork::WindowPictures();
  for (artwork::PictureRecipe& slide : artwork::SlidePictures())
    pictures.push_back(std::move(slide));
  int failures = 0;
  for (const artwork::PictureRecipe& picture : pictures) {
    if (!only.empty() && only.count(picture.name) == 0) continue;
    for (int scale : {1, 2}) {
      artwork::Canvas canvas(picture.width, picture.height, scale);
      picture.draw(canvas);
      const wxString path = directory + "/" + picture.name + (scale == 1 ? ".png" : "@2x.png");
      if (!Save(canvas.image(), path)) {
        std::fprintf(stderr, "cannot write %s\n", static_cast<const char*>(path.utf8_str()));
        ++failures;
      }
    }
    std::printf("%s\n", picture.name);
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: velmora-artwork <assets folder> [name ...]\n", stderr);
    return 2;
  }
  // Text is drawn through the GUI toolkit, which needs a display.
  wxApp::SetInstance(new wxApp());
  int toolkit_argc = 1;
  if (!wxEntryStart(toolkit_argc, argv)) {
    std::fputs("cannot initialise the GUI toolkit (no display?)\n", stderr);
    return 1;
  }
  wxInitAllImageHandlers();
  std::set<std::string> only(argv + 2, argv + argc);
  const int result = Generate(wxString::FromUTF8(argv[1]), only);
  wxEntryCleanup();
  return result;
}

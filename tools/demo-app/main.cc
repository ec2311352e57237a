// Velmora: the small application the installer installs in demos and end-to-end tests. It
// opens a window with the brand mark, tells its launcher when it has finished launching, and
// quits politely on SIGTERM.
#include <wx/filename.h>
#include <wx/stdpaths.h>
#include <wx/wx.h>

#include <atomic>
#include <csignal>

#include "platform/host/launch_notify.h"

namespace {

std::atomic<bool> quit_requested{false};

extern "C" void OnQuitRequest(int) { quit_requested.store(true); }

constexpr int kQuitPollMs = 100;

class DemoFrame : public wxFrame {
 public:
  DemoFrame() : wxFrame(nullptr, wxID_ANY, "Velmora", wxDefaultPosition, wxSize(360, 300)) {
    SetBackgroundColour(*wxWHITE);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    wxBitmap mark = BrandMark();
    if (mark.IsOk()) {
      sizer->Add(new wxStaticBitmap(this, wxID_ANY, mark), 0, wxALIGN_CENTER | wxTOP, 48);
    } else {
      sizer->Add(new wxStaticText(this, wxID_ANY, "Velmora"), 0, wxALIGN_CENTER | wxTOP, 96);
    }
    SetSizer(sizer);
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
      if (quit_requested.load()) Close();
    });
    quit_timer_.SetOwner(this);
    quit_timer_.Start(kQuitPollMs);
  }

 private:
  // Contents/Resources/assets beside Contents/MacOS, where the bundle keeps its pictures.
  static wxBitmap BrandMark() {
    wxFileName picture(wxStandardPaths::Get().GetExecutablePath());
    picture.RemoveLastDir();
    picture.AppendDir("Resources");
    picture.AppendDir("assets");
    picture.SetFullName("location-brand.png");
    wxLogNull quiet;
    wxImage image;
    if (!picture.FileExists() || !image.LoadFile(picture.GetFullPath(), wxBITMAP_TYPE_PNG)) {
      return wxNullBitmap;
    }
    return wxBitmap(image);
  }

  wxTimer quit_timer_;
};

class DemoApp : public wxApp {
 public:
  bool OnInit() override {
    std::signal(SIGTERM, OnQuitRequest);
    wxInitAllImageHandlers();
    auto* frame = new DemoFrame();
    frame->Show();
    // Finished launching once the window is up and the loop runs.
    CallAfter([] { installer::host::NotifyFinishedLaunching(); });
    return true;
  }
};

}  // namespace

wxIMPLEMENT_APP(DemoApp);

// Renders every screen at 1x and 2x into the build folder, for review and for the docs.
#include <gtest/gtest.h>
#include <wx/log.h>

#include <cmath>
#include <filesystem>

#include "support/event_loop.h"
#include "window_fixture.h"

namespace installer::test {
namespace {

struct Screen {
  const char* name;
  Stage stage;
  std::function<void(InstallStatus&)> adjust;
  bool exit_requested;
  bool cancelling;
};

class Screenshots : public WindowTest {};

TEST_F(Screenshots, RenderEveryScreen) {
  const std::filesystem::path directory = VELMORA_SCREENSHOT_DIR;
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  ASSERT_FALSE(error) << error.message();
  controller.on_help = [] {};
  Open();
  const Screen screens[] = {
      {"location", Stage::Location, {}, false, false},
      {"progress", Stage::Downloading,
       [](InstallStatus& s) {
         s.received_bytes = 103'886'080;
         s.total_bytes = 146'800'640;
         s.speed = 6'815'744;
       },
       false, false},
      {"success", Stage::Success, {}, false, false},
      {"success-launch-failed", Stage::Success,
       [](InstallStatus& s) {
         s.code = "launch-failed";
         s.message = wxString::FromUTF8("安装已完成，但系统未能启动应用。");
       },
       false, false},
      {"success-reboot", Stage::Success, [](InstallStatus& s) { s.reboot_required = true; }, false,
       false},
      {"success-cleanup", Stage::Success, [](InstallStatus& s) { s.cleanup_pending = true; }, false,
       false},
      {"error", Stage::Error,
       [](InstallStatus& s) {
         s.code = "space-insufficient";
         s.message = wxString::FromUTF8("目标磁盘空间不足：还需要 512.0 MiB。");
         s.retryable = true;
       },
       false, false},
      {"cancelled", Stage::Cancelled, [](InstallStatus& s) { s.retryable = true; }, false, false},
      {"exit-confirm", Stage::Downloading,
       [](InstallStatus& s) {
         s.received_bytes = 30'000'000;
         s.total_bytes = 146'800'640;
         s.speed = 2'088'960;
       },
       true, false},
      {"exit-wait", Stage::Installing, {}, true, false},
      {"exit-cancelling", Stage::Downloading, {}, true, true},
  };
  for (const Screen& screen : screens) {
    SCOPED_TRACE(screen.name);
    // Each screen starts a fresh run, with the bar eased to its value.
    Enter(Stage::Location);
    Enter(screen.stage, screen.adjust);
    if (screen.exit_requested) state.RequestClose();
    if (screen.cancelling) {
      ASSERT_TRUE(state.ConfirmExit());
    }
    ASSERT_TRUE(RunEventLoopUntil(
        [&] { return std::abs(frame->shown_progress() - state.DisplayFraction()) < 0.001; }));
    for (int scale : {1, 2}) {
      const std::filesystem::path file =
          directory / (std::string(screen.name) + "@" + std::to_string(scale) + "x.png");
      // Replaced, not rewritten: an earlier run may have been another user's.
      std::filesystem::remove(file, error);
      // A failure is reported here, not in a log window that would wait for a click.
      wxLogNull quiet;
      EXPECT_TRUE(frame->RenderBitmap(scale).SaveFile(file.string(), wxBITMAP_TYPE_PNG)) << file;
    }
  }
}

}  // namespace
}  // namespace installer::test

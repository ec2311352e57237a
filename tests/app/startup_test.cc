// Start-up of the real installer executables on the test's private display.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/scratch_folder.h"
#include "support/window_finder.h"

namespace installer {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::FindWindow;

// The toolkit's own options included: none of them may act before the refusal (a module
// loaded, a display opened).
TEST(Startup, AnyArgumentEndsSilently) {
  for (const char* exe : {VELMORA_INSTALLER_EXE, VELMORA_INSTALLER_TEST_EXE}) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {""},
             {"--help"},
             {"x", "y"},
             {"-psn_0_12345"},
             {"--gtk-module=velmora-absent-module"},
             {"--display=:65000"},
             {"--g-fatal-warnings", "--gtk-module=velmora-absent-module"}}) {
      std::vector<std::string> argv = {exe};
      argv.insert(argv.end(), args.begin(), args.end());
      ChildProcess installer(argv);
      const auto status = installer.Wait(20s);
      ASSERT_TRUE(status.has_value()) << "still running with argument '" << args[0] << "'";
      // A message box would have kept it running; nothing is printed either.
      EXPECT_TRUE(WIFEXITED(*status));
      EXPECT_NE(WEXITSTATUS(*status), 0);
      EXPECT_EQ(installer.err(), "") << args[0];
      EXPECT_EQ(installer.out(), "");
    }
  }
}

TEST(Startup, MissingFontIsFatalWithMessageOnStandardErrorAndInABox) {
  // A font configuration without any font folder: the UI face does not exist.
  test::ScratchFolder dir;
  const std::string config = dir.path().string() + "/fonts.conf";
  std::ofstream(config) << "<?xml version=\"1.0\"?>\n<fontconfig><cachedir>" << dir.path().string()
                        << "/cache</cachedir></fontconfig>\n";

  ChildProcess installer({VELMORA_INSTALLER_TEST_EXE},
                         {"FONTCONFIG_FILE=" + config, "HOME=" + dir.path().string()});
  const std::string message = "系统缺少安装程序所需的字体，无法显示界面。\n";
  ASSERT_TRUE(installer.WaitForStderr(message, 20s)) << installer.err();

  const std::string box = FindWindow("Velmora安装器");
  ASSERT_FALSE(box.empty()) << "no message box titled Velmora安装器";
  EXPECT_FALSE(installer.Wait(500ms).has_value()) << "the box must wait for the user";

  // Dismissing the box ends start-up with the toolkit's failure status.
  ASSERT_TRUE(test::RunToEnd({"xdotool", "windowfocus", "--sync", box}, 10s).has_value());
  ASSERT_TRUE(test::RunToEnd({"xdotool", "key", "Return"}, 10s).has_value());
  const auto status = installer.Wait(20s);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_NE(WEXITSTATUS(*status), 0);
  EXPECT_EQ(installer.err().find("系统网络组件不可用"), std::string::npos);
}

TEST(Startup, ShowsTheWindowAndExitsWithZeroWhenNothingWasInstalled) {
  test::ScratchFolder home;
  ChildProcess installer({VELMORA_INSTALLER_TEST_EXE}, {"HOME=" + home.path().string()});
  const std::string window = FindWindow("Velmora企业版安装器");
  ASSERT_FALSE(window.empty()) << installer.err();

  // In the location stage nothing is working, so Escape closes the window at once.
  ASSERT_TRUE(test::RunToEnd({"xdotool", "windowfocus", "--sync", window}, 10s).has_value());
  ASSERT_TRUE(test::RunToEnd({"xdotool", "key", "Escape"}, 10s).has_value());
  const auto status = installer.Wait(20s);
  ASSERT_TRUE(status.has_value()) << "the window did not close";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// The window draws with cairo alone: opening the display must not load a GL driver, which
// with a software renderer is over 50 MiB of resident memory.
TEST(Startup, OpensTheWindowWithoutLoadingAGlDriver) {
  test::ScratchFolder home;
  ChildProcess installer({VELMORA_INSTALLER_TEST_EXE}, {"HOME=" + home.path().string()});
  ASSERT_FALSE(FindWindow("Velmora企业版安装器").empty()) << installer.err();
  std::ifstream maps("/proc/" + std::to_string(installer.pid()) + "/maps");
  ASSERT_TRUE(maps.is_open());
  int mappings = 0;
  for (std::string line; std::getline(maps, line); ++mappings) {
    for (const char* library : {"/libGL.", "/libGLX", "/libEGL", "/dri/", "/libLLVM"}) {
      EXPECT_EQ(line.find(library), std::string::npos) << line;
    }
  }
  EXPECT_GT(mappings, 0);
}

TEST(Startup, DamagedPicturesAreFatal) {
  // A copy of the test bundle whose folder icon at 2x is missing.
  test::ScratchFolder dir;
  namespace fs = std::filesystem;
  const fs::path contents = fs::path(VELMORA_INSTALLER_TEST_EXE).parent_path().parent_path();
  const fs::path copy = fs::path(dir.path()) / "VelmoraInstallerTest.app" / "Contents";
  fs::create_directories(copy);
  fs::copy(contents, copy, fs::copy_options::recursive);
  fs::remove(copy / "Resources" / "assets" / "folder@2x.png");

  ChildProcess installer({(copy / "MacOS" / "velmora-installer-test").string()},
                         {"HOME=" + dir.path().string()});
  ASSERT_TRUE(
      installer.WaitForStderr("安装程序资源损坏，无法显示界面。请重新下载安装程序。\n", 20s))
      << installer.err();
  const std::string box = FindWindow("Velmora安装器");
  ASSERT_FALSE(box.empty());
  EXPECT_TRUE(FindWindow("Velmora企业版安装器", 1).empty()) << "the window must be gone";
}

}  // namespace
}  // namespace installer

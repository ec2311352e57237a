// Whole runs of the local test entry: the real installer and its helper against the vendor
// server serving releases made by the release tool, on the test's private display, driven
// with the mouse as a person would.
#include "installer_run_fixture.h"

namespace installer::e2e {
namespace {

TEST_F(InstallerRunTest, FreshInstallStartsTheApplicationAndClosesWithExitCodeZero) {
  Publish("1.0.0");
  StartServer();
  StartInstaller();
  Click(kInstallX, kInstallY);

  EXPECT_EQ(ExitCode(60s), 0) << installer_->err();
  EXPECT_TRUE(WaitFor([&] { return !ProcessesOf(AppExecutable()).empty(); }, 5s))
      << "the installed application is not running";
  EXPECT_FALSE(fs::exists(data() / "installer-error.txt"));
}

TEST_F(InstallerRunTest, CancelDuringTheDownloadExitsWithOne) {
  Publish("1.0.0");
  StartServer();
  // The artifact stops flowing after its first bytes, so the download is still running.
  server_->SetFaults(json::array({{{"path", "/installer/releases/*"}, {"stall_after", 65536}}}));
  StartInstaller();
  Click(kInstallX, kInstallY);
  ASSERT_TRUE(WaitFor([&] { return !ArtifactRequests().empty(); }, 20s)) << installer_->err();

  Click(kCloseX, kCloseY);
  // The window animates the download and never idles: a fixed wait.
  std::this_thread::sleep_for(300ms);
  Click(kConfirmExitX, kConfirmExitY);

  EXPECT_EQ(ExitCode(20s), 1) << installer_->err();
  EXPECT_FALSE(fs::exists(AppExecutable()));
}

// A release whose image was changed after publishing, and one signed by a stranger: the
// error stays on screen and the run ends with exit code 2 when the window is closed.
class RefusedReleaseTest : public InstallerRunTest,
                           public testing::WithParamInterface<const char*> {};

TEST_P(RefusedReleaseTest, ShowsTheErrorAndExitsWithTwo) {
  const std::string kind = GetParam();
  if (kind == "tampered-image") {
    Publish("1.0.0");
    const fs::path image = Artifact("1.0.0");
    std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(fs::file_size(image) / 2));
    file.put('\x5a');
  } else {
    Publish("1.0.0", VELMORA_DEMO_BUNDLE, "foreign");
  }
  StartServer();
  StartInstaller();
  Click(kInstallX, kInstallY);

  ASSERT_TRUE(WaitFor([&] { return !ErrorFile().empty(); }, 60s)) << installer_->err();
  const std::string text = ErrorFile();
  EXPECT_TRUE(text.starts_with("小安装器 0.4.0  ·  错误 ")) << text;
  EXPECT_NE(text.find("完整包 1.0.0"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(AppExecutable()));
  EXPECT_FALSE(installer_->Wait(500ms).has_value()) << "the window left the error screen";

  ExpectHelpOpensAndCloses();

  Click(kCloseX, kCloseY);
  EXPECT_EQ(ExitCode(20s), 2) << installer_->err();
}

INSTANTIATE_TEST_SUITE_P(Releases, RefusedReleaseTest,
                         testing::Values("tampered-image", "forged-signature"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// No vendor server, an invalid manifest, or a release this installer is too old for: the run
// ends before the download, and closing then reports the failure, which a deployment script
// must not count as an install.
class PreflightEndTest : public InstallerRunTest,
                         public testing::WithParamInterface<const char*> {};

TEST_P(PreflightEndTest, ShowsTheErrorAndClosesWithExitCodeTwo) {
  const std::string kind = GetParam();
  if (kind != "no-network") {
    Publish("1.0.0");
    std::string manifest = ReadFile(release() / "stable.json");
    const std::string from = kind == "installer-too-old" ? "\"minimum_installer_version\":\"0.4.0\""
                                                         : "\"version\":\"1.0.0\"";
    const std::string to = kind == "installer-too-old" ? "\"minimum_installer_version\":\"9.0.0\""
                                                       : "\"version\":\"1.0\"";
    ASSERT_NE(manifest.find(from), std::string::npos) << manifest;
    manifest.replace(manifest.find(from), from.size(), to);
    std::ofstream(release() / "stable.json", std::ios::binary | std::ios::trunc) << manifest;
    StartServer();
  }
  StartInstaller();
  Click(kInstallX, kInstallY);

  ASSERT_TRUE(WaitFor([&] { return !ErrorFile().empty(); }, 30s)) << installer_->err();
  EXPECT_TRUE(ErrorFile().starts_with("小安装器 0.4.0  ·  错误 ")) << ErrorFile();
  if (kind == "invalid-manifest") {
    EXPECT_NE(ErrorFile().find("错误 manifest-invalid"), std::string::npos) << ErrorFile();
  }
  Click(kCloseX, kCloseY);
  EXPECT_EQ(ExitCode(20s), 2) << installer_->err();
  EXPECT_FALSE(fs::exists(AppExecutable()));
}

INSTANTIATE_TEST_SUITE_P(Ends, PreflightEndTest,
                         testing::Values("installer-too-old", "no-network", "invalid-manifest"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST_F(InstallerRunTest, KilledDuringTheDownloadResumesWhereItStopped) {
  constexpr std::uint64_t kFirstBytes = 65536;
  Publish("1.0.0");
  StartServer();
  server_->SetFaults(json::array(
      {{{"path", "/installer/releases/*"}, {"stall_after", kFirstBytes}, {"times", 1}}}));
  StartInstaller();
  Click(kInstallX, kInstallY);
  // The bytes received so far are on disk in the download cache.
  const fs::path cache = data() / "installer-cache";
  ASSERT_TRUE(WaitFor(
      [&] {
        std::error_code error;
        for (fs::recursive_directory_iterator it(cache, error), end; !error && it != end;
             it.increment(error)) {
          if (it->is_regular_file() && it->file_size() == kFirstBytes) return true;
        }
        return false;
      },
      20s))
      << installer_->err();
  ::kill(installer_->pid(), SIGKILL);
  installer_->Wait(5s);
  server_->ClearRequests();

  StartInstaller();
  Click(kInstallX, kInstallY);
  EXPECT_EQ(ExitCode(60s), 0) << installer_->err();

  const std::vector<json> requests = ArtifactRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(Header(requests.front(), "range"), "bytes=" + std::to_string(kFirstBytes) + "-")
      << requests.front().dump();
  EXPECT_TRUE(Header(requests.front(), "if-match").has_value()) << requests.front().dump();
  EXPECT_TRUE(WaitFor([&] { return !ProcessesOf(AppExecutable()).empty(); }, 5s));
}

TEST_F(InstallerRunTest, UpgradeQuitsTheRunningVersionAndStartsTheNewOne) {
  const std::vector<pid_t> old_pids = InstallFirstVersion();
  ASSERT_FALSE(old_pids.empty());

  Publish("1.0.1", DemoBundle("1.0.1"));
  StartInstaller();
  Click(kInstallX, kInstallY);
  EXPECT_EQ(ExitCode(60s), 0) << installer_->err();

  const std::string plist = ReadFile(home() /
                                     "Applications/OrdaneInstallerTest/"
                                     "OrdaneInstallerTest.app/Contents/Info.plist");
  EXPECT_NE(plist.find("1.0.1"), std::string::npos);
  std::vector<pid_t> new_pids;
  EXPECT_TRUE(WaitFor(
      [&] {
        new_pids = ProcessesOf(AppExecutable());
        return !new_pids.empty();
      },
      5s));
  for (pid_t pid : old_pids) {
    EXPECT_EQ(std::count(new_pids.begin(), new_pids.end(), pid), 0) << "old copy still runs";
  }
}

// The window gives the run up (its slide pictures turn out damaged) while the install is past
// its commit point: the install still completes and starts the application, and the run
// exits as installed.
TEST_F(InstallerRunTest, AnInstallCompletedAfterTheWindowGaveUpExitsWithZero) {
  // The started version, held stopped: the upgrade's install, past its commit point, asks it
  // to quit and waits for it.
  const std::vector<pid_t> old_pids = InstallFirstVersion();
  ASSERT_FALSE(old_pids.empty());
  held_ = old_pids;
  for (pid_t pid : held_) ::kill(pid, SIGSTOP);

  Publish("1.0.1", DemoBundle("1.0.1"));
  // A copy of the test entry, whose pictures can be damaged while it runs.
  const fs::path entry = fs::path(VELMORA_INSTALLER_TEST_EXE);
  const fs::path bundle = entry.parent_path().parent_path().parent_path();
  const fs::path copy = scratch_.path() / bundle.filename();
  ASSERT_TRUE(test::RunToEnd({"cp", "-a", bundle.string(), copy.string()}, 60s).has_value());
  StartInstaller(copy / "Contents" / "MacOS" / entry.filename());
  Click(kInstallX, kInstallY);
  ASSERT_TRUE(WaitFor([&] { return AskedToQuit(old_pids.front()); }, 60s)) << installer_->err();

  for (const char* id : {"skin", "blemish", "reshape", "color", "background"}) {
    for (const char* suffix : {".png", "@2x.png"}) {
      std::ofstream(copy / "Contents/Resources/assets" / (std::string("slide-") + id + suffix),
                    std::ios::binary | std::ios::trunc)
          << "not a picture";
    }
  }
  // The first and the last carousel dot: one of them shows a slide not yet decoded, which
  // is read now and found damaged.
  Click(347, 430);
  Click(397, 430);
  WaitForIdleWindow();
  ExpectHelpOpensAndCloses();  // the help is offered on an error screen only

  Release();
  EXPECT_EQ(ExitCode(60s), 0) << installer_->err();
  const std::string plist = ReadFile(home() /
                                     "Applications/OrdaneInstallerTest/"
                                     "OrdaneInstallerTest.app/Contents/Info.plist");
  EXPECT_NE(plist.find("1.0.1"), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return !ProcessesOf(AppExecutable()).empty(); }, 5s))
      << "the installed application is not running";
}

// The installer killed while it replaces the installed version: the next run recovers from
// its journal and completes the upgrade.
TEST_F(InstallerRunTest, KilledDuringTheInstallRecoversAndTheNextInstallCompletes) {
  Publish("1.0.0");
  StartServer();
  StartInstaller();
  Click(kInstallX, kInstallY);
  ASSERT_EQ(ExitCode(60s), 0) << installer_->err();
  for (pid_t pid : ProcessesOf(AppExecutable())) ::kill(pid, SIGTERM);

  // A large member keeps the transaction busy long enough to be interrupted.
  Publish("1.0.1", DemoBundle("1.0.1", 48 * 1024 * 1024));
  const fs::path location = home() / "Applications" / "OrdaneInstallerTest";
  const auto journal = [&] {
    std::error_code error;
    for (fs::recursive_directory_iterator it(location, error), end; !error && it != end;
         it.increment(error)) {
      if (it->path().filename() == "journal.json") return it->path();
      if (it.depth() >= 1) it.disable_recursion_pending();
    }
    return fs::path();
  };
  StartInstaller();
  Click(kInstallX, kInstallY);
  ASSERT_TRUE(WaitFor([&] { return !journal().empty(); }, 60s)) << installer_->err();
  ::kill(installer_->pid(), SIGKILL);
  installer_->Wait(5s);
  ASSERT_FALSE(journal().empty()) << "the install ended before it was interrupted";

  StartInstaller();
  Click(kInstallX, kInstallY);
  EXPECT_EQ(ExitCode(60s), 0) << installer_->err();
  EXPECT_TRUE(journal().empty());
  const std::string plist = ReadFile(location / "OrdaneInstallerTest.app/Contents/Info.plist");
  EXPECT_NE(plist.find("1.0.1"), std::string::npos);
  EXPECT_TRUE(fs::exists(location / "OrdaneInstallerTest.app/Contents/Resources/extra.bin"));
  EXPECT_TRUE(WaitFor([&] { return !ProcessesOf(AppExecutable()).empty(); }, 5s));
}

// A download cache the installer may not write: retry offers the recovery choices.
class RecoveryTest : public InstallerRunTest {
 protected:
  void FailOnTheCache() {
    Publish("1.0.0");
    StartServer();
    fs::create_directories(cache());
    fs::permissions(cache(), fs::perms(0555));
    StartInstaller();
    Click(kInstallX, kInstallY);
    ASSERT_TRUE(WaitFor([&] { return !ErrorFile().empty(); }, 30s)) << installer_->err();
    EXPECT_NE(ErrorFile().find("错误 cache-unwritable"), std::string::npos) << ErrorFile();
    Click(kInstallX, kInstallY);  // 重试
    ASSERT_FALSE(test::FindWindow("选择下一步").empty()) << "no recovery choices";
  }

  fs::path cache() const { return data() / "installer-cache"; }
};

// Leaving the folder dialog of "更换下载缓存目录" starts nothing.
TEST_F(RecoveryTest, LeavingTheFolderDialogStartsNothing) {
  FailOnTheCache();
  Key("Return");  // the first choice
  ASSERT_FALSE(test::FindWindow("选择有可用空间的下载目录").empty()) << "no folder dialog";
  Key("Escape");
  ASSERT_TRUE(
      WaitFor([&] { return test::FindWindow("选择有可用空间的下载目录", 1).empty(); }, 10s));
  server_->ClearRequests();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(installer_->Wait(100ms).has_value());
  EXPECT_TRUE(server_->Requests().empty()) << server_->Requests().dump();
  EXPECT_FALSE(fs::exists(data() / "installer-cache-location.txt"));
  fs::permissions(cache(), fs::perms(0755));
}

// Pictures of a real run at 1x and 2x for review and the docs: the location, the download,
// and a refused download's error with its help dialog.
class RealRunScreenshots : public InstallerRunTest, public testing::WithParamInterface<int> {
 protected:
  void Shoot(const std::string& window, const std::string& name) {
    const fs::path file =
        fs::path(VELMORA_SCREENSHOT_DIR) / ("run-" + name + "@" + std::to_string(scale_) + "x.png");
    std::error_code error;
    fs::remove(file, error);
    ASSERT_TRUE(test::RunToEnd({"import", "-window", window, file.string()}, 20s).has_value());
    EXPECT_GT(fs::file_size(file, error), 0u) << file;
  }

  // The picture of a stage that passes by on its own: some runs reach the next stage, or
  // the end, before the picture is taken, and have none.
  void ShootPassing(const std::string& window, const std::string& name) {
    const fs::path file =
        fs::path(VELMORA_SCREENSHOT_DIR) / ("run-" + name + "@" + std::to_string(scale_) + "x.png");
    if (!test::RunToEnd({"import", "-window", window, file.string()}, 10s).has_value()) {
      std::printf("no picture of %s: the stage passed before it was taken\n", name.c_str());
    }
  }
};

TEST_P(RealRunScreenshots, LocationDownloadErrorAndHelp) {
  scale_ = GetParam();
  Publish("1.0.0");
  StartServer();
  server_->SetFaults(json::array({{{"path", "/installer/releases/*"},
                                   {"stall_after", 131072},
                                   {"stall_ms", 1500},
                                   {"times", 1}}}));
  StartInstaller();
  Shoot(window_, "location");
  Click(kInstallX, kInstallY);
  ASSERT_TRUE(WaitFor([&] { return !ArtifactRequests().empty(); }, 20s)) << installer_->err();
  Move(20, 480);
  // The window animates the download and never idles: a fixed wait.
  std::this_thread::sleep_for(300ms);
  ShootPassing(window_, "downloading");
  ASSERT_EQ(ExitCode(60s), 0) << installer_->err();
  for (pid_t pid : ProcessesOf(AppExecutable())) ::kill(pid, SIGTERM);

  Publish("1.0.1", DemoBundle("1.0.1"));
  const fs::path image = Artifact("1.0.1");
  std::fstream(image, std::ios::in | std::ios::out | std::ios::binary).put('\x5a');
  StartInstaller();
  Click(kInstallX, kInstallY);
  ASSERT_TRUE(WaitFor([&] { return !ErrorFile().empty(); }, 60s)) << installer_->err();
  Move(20, 480);
  WaitForIdleWindow();
  Shoot(window_, "error");
  Click(kHelpX, kHelpY);
  ASSERT_FALSE(test::FindWindow("安装帮助").empty());
  WaitForIdleWindow();
  Shoot("root", "error-help");
  Key("Escape");
  Click(kCloseX, kCloseY);
  EXPECT_EQ(ExitCode(20s), 2);
}

INSTANTIATE_TEST_SUITE_P(Scales, RealRunScreenshots, testing::Values(1, 2),
                         [](const auto& info) { return std::to_string(info.param) + "x"; });

}  // namespace
}  // namespace installer::e2e

// Pictures of the stages of a real run that pass by on their own, at 1x and 2x, for review
// and the docs: waiting to retry a refused download, verifying, installing, starting the
// installed application, and the result when the application does not start. The run is
// held at each stage (the file system of its image or the started application stopped)
// until the window has drawn it.
#include "installer_run_fixture.h"

namespace installer::e2e {
namespace {

class StageScreenshots : public InstallerRunTest, public testing::WithParamInterface<int> {
 protected:
  // The installer's window as run-<name>@<scale>x.png: it must show something, and something
  // other than the picture before.
  void Shoot(const std::string& name) {
    const fs::path file =
        fs::path(VELMORA_SCREENSHOT_DIR) / ("run-" + name + "@" + std::to_string(scale_) + "x.png");
    std::error_code error;
    fs::remove(file, error);
    const auto shot = test::RunToEnd({"import", "-window", window_, file.string()}, 20s);
    ASSERT_TRUE(shot && WIFEXITED(*shot) && WEXITSTATUS(*shot) == 0) << name;
    std::string colours;
    test::RunToEnd({"identify", "-format", "%k", file.string()}, 20s, &colours);
    EXPECT_GT(std::atoi(colours.c_str()), 16) << name << " is blank: " << colours;
    if (!previous_.empty()) {
      std::string output;
      const auto status = test::RunToEnd(
          {"compare", "-metric", "AE", previous_.string(), file.string(), "null:"}, 20s, &output);
      EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 1)
          << name << " shows what " << previous_.filename() << " showed: " << output;
    }
    previous_ = file;
  }

  fs::path previous_;
};

TEST_P(StageScreenshots, RetryVerifyInstallLaunchAndLaunchFailure) {
  scale_ = GetParam();
  Publish("1.0.0", DemoBundle("1.0.0", kLongVerifiedBytes));
  StartServer();
  // Two refusals the installer retries by itself; the second is followed by a two-second wait.
  server_->SetFaults(
      json::array({{{"path", "/installer/releases/*"}, {"status", 503}, {"times", 2}}}));
  StartInstaller();
  Click(kInstallX, kInstallY);
  Move(20, 480);

  ASSERT_TRUE(WaitFor([&] { return ArtifactRequests().size() >= 2; }, 30s))
      << installer_->err() << ErrorFile();
  // The window animates the wait for the retry and never idles: a fixed wait.
  std::this_thread::sleep_for(400ms);
  const std::size_t requests = server_->Requests().size();
  Shoot("retry-waiting");
  EXPECT_EQ(server_->Requests().size(), requests) << "the retry began before the picture";

  // Verifying the bundle inside the image, then installing from it: each held on screen.
  const std::string verified = HoldNextImage("");
  WaitForIdleWindow();
  Shoot("verifying");
  EXPECT_EQ(ImageFolder(), verified) << "the verification ended before the picture";
  Release();
  if (HoldTheStagingCopy(verified)) {
    WaitForIdleWindow();
    Shoot("installing");
  } else {
    std::printf("no picture of installing: the install passed its copy before the hold\n");
  }
  Release();

  // The installer waits for the started application to report; held stopped, it cannot.
  std::vector<pid_t> app;
  ASSERT_TRUE(WaitFor(
      [&] {
        app = ProcessesOf(AppExecutable());
        return !app.empty();
      },
      60s))
      << installer_->err();
  held_ = app;
  for (pid_t pid : held_) ::kill(pid, SIGSTOP);
  WaitForIdleWindow();
  Shoot("launching");
  EXPECT_FALSE(installer_->Wait(0ms).has_value()) << "the window closed before the picture";
  Release();
  ASSERT_EQ(ExitCode(60s), 0) << installer_->err();

  // A release whose program ends at once: installed, but not started.
  for (pid_t pid : ProcessesOf(AppExecutable())) ::kill(pid, SIGTERM);
  ASSERT_TRUE(WaitFor([&] { return ProcessesOf(AppExecutable()).empty(); }, 10s));
  Publish("1.0.1", DemoBundle("1.0.1", 0, "/bin/true"));
  server_->SetFaults(json::array());
  StartInstaller();
  Click(kInstallX, kInstallY);
  Move(20, 480);
  ASSERT_TRUE(WaitFor([&] { return ErrorFile().find("launch-failed") != std::string::npos; }, 60s))
      << installer_->err();
  WaitForIdleWindow();
  Shoot("launch-failed");
  Click(kCloseX, kCloseY);
  // The files are in place: no failure of the install.
  EXPECT_EQ(ExitCode(20s), 0) << installer_->err();
}

INSTANTIATE_TEST_SUITE_P(Scales, StageScreenshots, testing::Values(1, 2),
                         [](const auto& info) { return std::to_string(info.param) + "x"; });

}  // namespace
}  // namespace installer::e2e

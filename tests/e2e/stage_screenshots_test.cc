// Pictures of the stages of a real run that pass by on their own, at 1x and 2x, for review
// and the docs: waiting to retry a refused download, verifying, installing, starting the
// installed application, and the result when the application does not start. The run is
// held at each stage (the file system of its image or the started application stopped)
// until the window has drawn it.
#include "installer_run_fixture.h"

namespace installer::e2e {
namespace {

// A member large enough that the image stays mounted for a while as it is verified.
constexpr std::uint64_t kExtraBytes = 32 * 1024 * 1024;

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

  // The private folder of the disk image the installer has mounted, found through the lock
  // it holds there; empty while it has none.
  std::string ImageFolder() const {
    std::error_code error;
    const fs::path fds = fs::path("/proc") / std::to_string(installer_->pid()) / "fd";
    for (fs::directory_iterator it(fds, error), end; !error && it != end; it.increment(error)) {
      std::error_code link_error;
      const std::string target = fs::read_symlink(it->path(), link_error).string();
      if (!link_error && target.starts_with("/tmp/ordane-image-")) {
        return fs::path(target).parent_path().string();
      }
    }
    return {};
  }

  // The file-system processes serving the image in `folder`.
  static std::vector<pid_t> ImageServers(const std::string& folder) {
    std::vector<pid_t> found;
    for (pid_t pid : ProcessesOf("/usr/bin/squashfuse")) {
      const std::string command = ReadFile(fs::path("/proc") / std::to_string(pid) / "cmdline");
      if (command.find(folder + "/") != std::string::npos) found.push_back(pid);
    }
    return found;
  }

  // Holds the installer's work on the next image it mounts, other than `previous`, by
  // stopping the file system that serves it: every read of the image waits meanwhile.
  // Returns the image's folder.
  std::string HoldNextImage(const std::string& previous) {
    // Polled often: the image of the verification is mounted only briefly.
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      const std::string folder = ImageFolder();
      if (!folder.empty() && folder != previous) {
        held_ = ImageServers(folder);
        for (pid_t pid : held_) ::kill(pid, SIGSTOP);
        if (!held_.empty()) return folder;
      }
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "no image mounted " << installer_->err();
        return {};
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  void Release() {
    for (pid_t pid : held_) ::kill(pid, SIGCONT);
    held_.clear();
  }

  // Waits until the installer's main thread sleeps in its event loop: every state change
  // has been drawn.
  void WaitForIdleWindow() {
    const fs::path stat = fs::path("/proc") / std::to_string(installer_->pid()) / "task" /
                          std::to_string(installer_->pid()) / "stat";
    int sleeping = 0;
    EXPECT_TRUE(WaitFor(
        [&] {
          const std::string text = ReadFile(stat);
          const std::size_t end = text.rfind(')');
          sleeping = end != std::string::npos && text.size() > end + 2 && text[end + 2] == 'S'
                         ? sleeping + 1
                         : 0;
          return sleeping >= 5;
        },
        20s));
  }

  void TearDown() override {
    Release();
    InstallerRunTest::TearDown();
  }

  fs::path previous_;
  std::vector<pid_t> held_;
};

TEST_P(StageScreenshots, RetryVerifyInstallLaunchAndLaunchFailure) {
  scale_ = GetParam();
  Publish("1.0.0", DemoBundle("1.0.0", kExtraBytes));
  StartServer();
  // Two refusals the installer retries by itself; the second is followed by a two-second wait.
  server_->SetFaults(
      json::array({{{"path", "/installer/releases/*"}, {"status", 503}, {"times", 2}}}));
  StartInstaller();
  Click(kInstallX, kInstallY);
  Move(20, 480);

  ASSERT_TRUE(WaitFor([&] { return ArtifactRequests().size() >= 2; }, 30s))
      << installer_->err() << ErrorFile();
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
  const std::string installed = HoldNextImage(verified);
  WaitForIdleWindow();
  Shoot("installing");
  EXPECT_EQ(ImageFolder(), installed) << "the install ended before the picture";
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

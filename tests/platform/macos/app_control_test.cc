#include "platform/macos/app_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/preflight_error.h"
#include "platform/host/app_launch.h"
#include "platform/host/running_process.h"
#include "platform/macos/transaction_fixture.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::InstallScene;
using test::RaisedError;

// Short waits: the behaviour is the same, the suite need not sit out 15 seconds.
constexpr AppWaitLimits kQuick{600ms, 50ms, 5000ms, 10ms, 2000ms};

// A program inside a bundle, started the way a user would.
class RunningCopy {
 public:
  explicit RunningCopy(const fs::path& bundle)
      : RunningCopy(bundle / "Contents" / "MacOS" / "Velmora", {}) {}
  // `argument`: a program that takes one (a sleeper deaf to SIGTERM).
  RunningCopy(const fs::path& executable, const std::string& argument) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!argument.empty()) ::signal(SIGTERM, SIG_IGN);
      ::execl(executable.c_str(), executable.c_str(), argument.empty() ? nullptr : argument.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Wait until it runs the bundle's executable rather than this test.
    for (int i = 0; i < 200 && !Runs(executable); ++i) std::this_thread::sleep_for(10ms);
  }
  ~RunningCopy() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // True when it ended, reaping it.
  bool Ended() { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }
  bool EndsWithin(std::chrono::milliseconds limit) {
    for (auto waited = 0ms; waited < limit; waited += 10ms) {
      if (Ended()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  bool Runs(const fs::path& executable) const {
    for (const host::ProcessImage& image : host::ListProcessImages()) {
      if (image.pid == pid_ && image.executable == executable) return true;
    }
    return false;
  }
  pid_t pid_;
};

class AppControlTest : public testing::Test {
 protected:
  AppControlTest() {
    fs::copy(scene_.MakeBundle("new", "2.0.0"), scene_.target(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  InstallScene scene_;
};

TEST_F(AppControlTest, OnlyTheCopyInstalledAtTheTargetIsAskedToQuit) {
  const fs::path elsewhere = scene_.Source("elsewhere") / scene_.policy().BundleName();
  fs::create_directories(elsewhere.parent_path());
  fs::copy(scene_.target(), elsewhere,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  RunningCopy installed(scene_.target());
  RunningCopy other(elsewhere);
  EXPECT_EQ(
      RaisedError([&] { QuitMacApplication(scene_.target(), scene_.policy(), kQuick); }).code(),
      "");
  EXPECT_TRUE(installed.Ended());
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(other.Ended());
}

TEST_F(AppControlTest, AnApplicationIgnoringTheRequestIsLeftRunningAfterTheTimeOut) {
  // A program of the bundle that ignores the polite request.
  const fs::path sleeper = scene_.target() / "Contents" / "MacOS" / "sleeper";
  fs::copy_file("/bin/sleep", sleeper);
  RunningCopy deaf(sleeper, "30");
  const auto started = std::chrono::steady_clock::now();
  const PreflightError error =
      RaisedError([&] { QuitMacApplication(scene_.target(), scene_.policy(), kQuick); });
  EXPECT_GE(std::chrono::steady_clock::now() - started, kQuick.quit_timeout);
  EXPECT_EQ(error.code(), "app-running");
  EXPECT_STREQ(error.what(), "等待旧应用正常退出超时；未强制结束，请关闭后重试。");
  EXPECT_TRUE(error.retryable());
  EXPECT_FALSE(deaf.Ended());
}

TEST_F(AppControlTest, NothingRunningIsNothingToDo) {
  EXPECT_EQ(RaisedError([&] { QuitMacApplication(scene_.target(), scene_.policy()); }).code(), "");
}

TEST_F(AppControlTest, LaunchWaitsUntilTheApplicationFinishedLaunching) {
  if (::geteuid() == 0) {
    const PreflightError error = RaisedError(
        [&] { LaunchMacApplication(scene_.target(), scene_.policy(), "2.0.0", kQuick); });
    EXPECT_EQ(error.code(), "launch-privilege");
    EXPECT_STREQ(error.what(), "应用只能由原普通用户启动。");
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  LaunchMacApplication(scene_.target(), scene_.policy(), "2.0.0", kQuick);
  // The application said so itself, well before the settle time.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kQuick.launch_settle);
  std::optional<host::ProcessImage> launched;
  for (const host::ProcessImage& image : host::ListProcessImages()) {
    if (image.executable == scene_.target() / "Contents" / "MacOS" / "Velmora") launched = image;
  }
  ASSERT_TRUE(launched);
  EXPECT_EQ(::getsid(launched->pid), launched->pid);
  QuitMacApplication(scene_.target(), scene_.policy(), kQuick);
  ::waitpid(launched->pid, nullptr, 0);
}

TEST_F(AppControlTest, AnApplicationExitingBeforeItFinishedLaunchingIsReported) {
  if (::geteuid() == 0) GTEST_SKIP() << "launching is refused to root";
  fs::copy_file("/bin/true", scene_.target() / "Contents" / "MacOS" / "Velmora",
                fs::copy_options::overwrite_existing);
  test::SignTestBundle(scene_.target(), test::kTestAppIdentifier);
  const PreflightError error =
      RaisedError([&] { LaunchMacApplication(scene_.target(), scene_.policy(), "2.0.0", kQuick); });
  EXPECT_EQ(error.code(), "launch-failed");
  EXPECT_STREQ(error.what(), "安装已完成，但应用未完成启动或已提前退出。");
}

TEST_F(AppControlTest, AnUnverifiedBundleIsNeverStarted) {
  if (::geteuid() == 0) GTEST_SKIP() << "launching is refused to root";
  test::WriteFile(scene_.target() / "Contents" / "Resources" / "part0.dat", "damaged");
  EXPECT_EQ(RaisedError([&] {
              LaunchMacApplication(scene_.target(), scene_.policy(), "2.0.0", kQuick);
            }).code(),
            "signature-invalid");
  for (const host::ProcessImage& image : host::ListProcessImages()) {
    EXPECT_NE(image.executable, scene_.target() / "Contents" / "MacOS" / "Velmora");
  }
}

}  // namespace
}  // namespace installer

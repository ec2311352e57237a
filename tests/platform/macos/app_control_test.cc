/*
 * Tests QuitMacApplication and LaunchMacApplication against a real scene: a signed 2.0.0 bundle
 * copied to the target, programs started from it by fork and exec, and processes found by listing
 * process images. RunningCopy runs an executable of a bundle, and BundleUser takes up the bundle
 * from outside it (as a script interpreter, working folder, open file or mapping). Both kill and
 * reap their process on destruction, so no test leaves one behind. Quit tests check which
 * processes end and which error a process that stays produces. Launch tests cover refusal to root,
 * readiness, session leadership, reaping, early exit, a broken signature and a bundle exchanged by
 * another user right after verification.
 */
#include "platform/macos/app_control.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <ostream>
#include <thread>

#include "common/preflight_error.h"
#include "common/unique_fd.h"
#include "platform/host/app_launch.h"
#include "platform/host/running_process.h"
#include "platform/macos/bundle_verification.h"
#include "platform/macos/install_transaction.h"
#include "platform/macos/transaction_fixture.h"
#include "support/child_process.h"
#include "support/other_user.h"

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
  // Delegates with an empty argument, so the bundle's Velmora executable runs with no argument and
  // keeps the default SIGTERM handling.
  explicit RunningCopy(const fs::path& bundle)
      : RunningCopy(bundle / "Contents" / "MacOS" / "Velmora", {}) {}
  // `argument`: a program that takes one (a sleeper deaf to SIGTERM).
  RunningCopy(const fs::path& executable, const std::string& argument) {
    // The constructor then polls up to 200 times at 10ms, about 2 seconds, until the listing shows
    // this pid running the executable. If it never does, it goes on without failing.
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only a program given an argument ignores SIGTERM, and an ignored signal stays ignored
      // across execl, so a polite quit request cannot end it. With an empty argument the argument
      // list ends at the first nullptr.
      if (!argument.empty()) ::signal(SIGTERM, SIG_IGN);
      ::execl(executable.c_str(), executable.c_str(), argument.empty() ? nullptr : argument.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Wait until it runs the bundle's executable rather than this test.
    for (int i = 0; i < 200 && !Runs(executable); ++i) std::this_thread::sleep_for(10ms);
  }
  // Kills and blocks to reap unconditionally, so a test may simply let copies go out of scope.
  ~RunningCopy() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // True when it ended, reaping it.
  bool Ended() { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }
  // Polls Ended every 10ms, so a 1000ms limit allows about 100 checks. It returns false once the
  // limit has passed.
  bool EndsWithin(std::chrono::milliseconds limit) {
    for (auto waited = 0ms; waited < limit; waited += 10ms) {
      if (Ended()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  // Matches pid and executable path together, so the forked child still running the test binary
  // before its exec does not count.
  bool Runs(const fs::path& executable) const {
    for (const host::ProcessImage& image : host::ListProcessImages()) {
      if (image.pid == pid_ && image.executable == executable) return true;
    }
    return false;
  }
  pid_t pid_;
};

// Each test starts with the new bundle installed at the target. Symlinks are copied as links
// rather than followed, keeping the signed layout intact.
class AppControlTest : public testing::Test {
 protected:
  AppControlTest() {
    fs::copy(scene_.MakeBundle("new", "2.0.0"), scene_.target(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  InstallScene scene_;
};

// Three identical bundles run at once, and only the one at the exact target path may be asked to
// quit.
TEST_F(AppControlTest, OnlyTheCopyInstalledAtTheTargetIsAskedToQuit) {
  const fs::path elsewhere = scene_.Source("elsewhere") / scene_.policy().BundleName();
  // Beside the target, a folder whose name differs only by letter case is another folder.
  const fs::path other_case = scene_.parent() / "ordaneinstallertest.APP";
  for (const fs::path& copy : {elsewhere, other_case}) {
    fs::create_directories(copy.parent_path());
    fs::copy(scene_.target(), copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  RunningCopy installed(scene_.target());
  RunningCopy other(elsewhere);
  RunningCopy differing_case(other_case);
  // An empty code means QuitMacApplication raised nothing.
  EXPECT_EQ(
      RaisedError([&] { QuitMacApplication(scene_.target(), scene_.policy(), kQuick); }).code(),
      "");
  // Checked at once, because a successful quit has already waited for the installed copy to exit.
  EXPECT_TRUE(installed.Ended());
  // Gives a wrongly signalled copy time to exit, so the two negative checks would catch it.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(other.Ended());
  EXPECT_FALSE(differing_case.Ended());
}

TEST_F(AppControlTest, AnApplicationIgnoringTheRequestIsLeftRunningAfterTheTimeOut) {
  // A program of the bundle that ignores the polite request.
  const fs::path sleeper = scene_.target() / "Contents" / "MacOS" / "sleeper";
  // A copy of sleep inside Contents/MacOS makes the process's executable lie in the bundle. With
  // the argument "30" it runs 30 seconds and ignores SIGTERM.
  fs::copy_file("/bin/sleep", sleeper);
  RunningCopy deaf(sleeper, "30");
  const auto started = std::chrono::steady_clock::now();
  const PreflightError error =
      RaisedError([&] { QuitMacApplication(scene_.target(), scene_.policy(), kQuick); });
  // The call must have waited out the full quit timeout before giving up.
  EXPECT_GE(std::chrono::steady_clock::now() - started, kQuick.quit_timeout);
  EXPECT_EQ(error.code(), "app-running");
  EXPECT_STREQ(error.what(), "等待旧应用正常退出超时；未强制结束，请关闭后重试。");
  EXPECT_TRUE(error.retryable());
  // No force kill: the process still runs after the error.
  EXPECT_FALSE(deaf.Ended());
}

TEST_F(AppControlTest, NothingRunningIsNothingToDo) {
  // Uses the default wait limits. Since no process uses the fresh bundle, no error is expected.
  EXPECT_EQ(RaisedError([&] { QuitMacApplication(scene_.target(), scene_.policy()); }).code(), "");
}

TEST_F(AppControlTest, LaunchWaitsUntilTheApplicationFinishedLaunching) {
  // Run as root, the launch must be refused with launch-privilege, so the test checks that and
  // stops.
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
  // Finds the launched application by its executable path; the last match in the listing wins.
  std::optional<host::ProcessImage> launched;
  for (const host::ProcessImage& image : host::ListProcessImages()) {
    if (image.executable == scene_.target() / "Contents" / "MacOS" / "Velmora") launched = image;
  }
  ASSERT_TRUE(launched);
  // A session id equal to the pid shows the application leads its own session, apart from the
  // test's.
  EXPECT_EQ(::getsid(launched->pid), launched->pid);
  // Quits it so the application does not outlive the test.
  QuitMacApplication(scene_.target(), scene_.policy(), kQuick);
}

TEST_F(AppControlTest, AStartedApplicationThatQuitsIsLeftNoZombieOfTheInstaller) {
  if (::geteuid() == 0) GTEST_SKIP() << "launching is refused to root";
  LaunchMacApplication(scene_.target(), scene_.policy(), "2.0.0", kQuick);
  std::optional<host::ProcessImage> launched;
  for (const host::ProcessImage& image : host::ListProcessImages()) {
    if (image.executable == scene_.target() / "Contents" / "MacOS" / "Velmora") launched = image;
  }
  ASSERT_TRUE(launched);
  // The application quits while the installer still runs.
  QuitMacApplication(scene_.target(), scene_.policy(), kQuick);
  // Nothing is left for the installer to reap: the application was never its child.
  errno = 0;
  // waitpid on a process that is not a child fails with ECHILD. errno is cleared first so a stale
  // value cannot pass the check.
  EXPECT_EQ(::waitpid(launched->pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(AppControlTest, AnApplicationExitingBeforeItFinishedLaunchingIsReported) {
  if (::geteuid() == 0) GTEST_SKIP() << "launching is refused to root";
  // /bin/true exits at once with status 0 and never reports that it finished launching.
  fs::copy_file("/bin/true", scene_.target() / "Contents" / "MacOS" / "Velmora",
                fs::copy_options::overwrite_existing);
  // Re-signing makes verification pass, so only the early exit is under test.
  test::SignTestBundle(scene_.target(), test::kTestAppIdentifier);
  const PreflightError error =
      RaisedError([&] { LaunchMacApplication(scene_.target(), scene_.policy(), "2.0.0", kQuick); });
  EXPECT_EQ(error.code(), "launch-failed");
  EXPECT_STREQ(error.what(), "安装已完成，但应用未完成启动或已提前退出。");
}

TEST_F(AppControlTest, AnUnverifiedBundleIsNeverStarted) {
  if (::geteuid() == 0) GTEST_SKIP() << "launching is refused to root";
  // Changing a resource after signing breaks the signature. The launch must fail with
  // signature-invalid, and no process of that executable may appear.
  test::WriteFile(scene_.target() / "Contents" / "Resources" / "part0.dat", "damaged");
  EXPECT_EQ(RaisedError([&] {
              LaunchMacApplication(scene_.target(), scene_.policy(), "2.0.0", kQuick);
            }).code(),
            "signature-invalid");
  for (const host::ProcessImage& image : host::ListProcessImages()) {
    EXPECT_NE(image.executable, scene_.target() / "Contents" / "MacOS" / "Velmora");
  }
}

// How a program whose own executable lies outside the bundle still uses it.
enum class Use { kInterpretedScript, kWorkingFolder, kOpenFile, kMappedFile };

// A launcher of the application, run by the system's interpreter from the bundle.
constexpr const char* kLauncherName = "launcher.sh";
// The endless loop keeps sh running with the script open. Each pass runs sleep as a child, and
// that child is what RunsAChild waits for.
constexpr const char* kLauncherScript = "while :; do /bin/sleep 0.1; done\n";

// A program outside the bundle that uses it, running until it is asked to quit (or, when
// `deaf`, until the test ends).
class BundleUser {
 public:
  BundleUser(Use use, const fs::path& bundle, bool deaf) {
    const fs::path resources = bundle / "Contents" / "Resources";
    const fs::path file = resources / "part0.dat";
    const fs::path script = resources / kLauncherName;
    // The script is written only when missing, so a launcher already signed into an installed
    // bundle is left as it is.
    if (use == Use::kInterpretedScript && !fs::exists(script)) {
      test::WriteFile(script, kLauncherScript);
    }
    int ready_pipe[2];
    // O_CLOEXEC keeps the pipe out of sh in the script case. The parent closes its write end, so a
    // child that exits early makes the parent's read return 0 rather than block.
    if (::pipe2(ready_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      // The ignored SIGTERM also survives the exec into sh.
      if (deaf) ::signal(SIGTERM, SIG_IGN);
      bool ready = true;
      switch (use) {
        case Use::kInterpretedScript:
          // The working folder moves to /, so only the interpreted script ties sh to the bundle.
          ready = ::chdir("/") == 0;
          if (ready) ::execl("/bin/sh", "sh", script.c_str(), static_cast<char*>(nullptr));
          ::_exit(127);
        case Use::kWorkingFolder:
          // Only the working folder refers to the bundle; no file is opened.
          ready = ::chdir(resources.c_str()) == 0;
          break;
        case Use::kOpenFile:
          // The descriptor stays open for the process's whole life. The working folder then leaves
          // the bundle, so the open file is the only tie.
          ready = ::open(file.c_str(), O_RDONLY) >= 0 && ::chdir("/") == 0;
          break;
        case Use::kMappedFile: {
          const int fd = ::open(file.c_str(), O_RDONLY);
          // Maps one byte, then closes the descriptor, so only the mapping still refers to the
          // file.
          ready = fd >= 0 && ::mmap(nullptr, 1, PROT_READ, MAP_PRIVATE, fd, 0) != MAP_FAILED &&
                  ::close(fd) == 0 && ::chdir("/") == 0;
          break;
        }
      }
      // Exits without writing, so the parent's read gets end of file and records a failure.
      if (!ready) ::_exit(1);
      (void)!::write(ready_pipe[1], "r", 1);
      // Waits for signals forever. Default SIGTERM handling ends it, and the destructor's SIGKILL
      // ends a deaf one.
      for (;;) ::pause();
    }
    ::close(ready_pipe[1]);
    char byte = 0;
    // For the script, the parent polls up to 500 times at 10ms, about 5 seconds, and reports no
    // failure if no child appears.
    if (use == Use::kInterpretedScript) {
      // The interpreter holds the script while it runs the loop's first command.
      for (int i = 0; i < 500 && !RunsAChild(); ++i) std::this_thread::sleep_for(10ms);
    } else if (::read(ready_pipe[0], &byte, 1) != 1) {
      ADD_FAILURE() << "the program could not take up the bundle";
    }
    ::close(ready_pipe[0]);
  }
  ~BundleUser() {
    if (reaped_ || pid_ <= 0) return;  // never kill(-1): it reaches every process of the user
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  BundleUser(const BundleUser&) = delete;
  BundleUser& operator=(const BundleUser&) = delete;

  // Works like RunningCopy's check but goes through Running, so reaping is recorded and the
  // destructor skips the kill.
  bool EndsWithin(std::chrono::milliseconds limit) {
    for (auto waited = 0ms; waited < limit; waited += 10ms) {
      if (!Running()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Reaps it once it ended.
  bool Running() {
    // Once waitpid has returned the pid, reaped_ stays true and waitpid is not called again for a
    // pid that may be reused.
    if (!reaped_ && pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
    return !reaped_ && pid_ > 0;
  }

 private:
  bool RunsAChild() const {
    // This procfs file lists the child pids of the main thread; it is non-empty once sh has
    // started sleep.
    const std::string task = "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_);
    return !test::ReadFile(task + "/children").empty();
  }

  // Stays -1 if fork is never reached, and Running and the destructor treat values up to 0 as no
  // process.
  pid_t pid_ = -1;
  bool reaped_ = false;
};

struct UseCase {
  const char* name;
  Use use;
};

// Lets gtest print a case by its name.
void PrintTo(const UseCase& c, std::ostream* out) { *out << c.name; }

// Runs each test below once for every Use.
class BundleInUse : public AppControlTest, public testing::WithParamInterface<UseCase> {};

TEST_P(BundleInUse, TheProgramIsAskedToQuitAndAwaited) {
  BundleUser user(GetParam().use, scene_.target(), false);
  ASSERT_TRUE(user.Running());
  EXPECT_EQ(
      RaisedError([&] { QuitMacApplication(scene_.target(), scene_.policy(), kQuick); }).code(),
      "");
  // The user must be reaped within a second of the quit returning.
  EXPECT_TRUE(user.EndsWithin(1000ms));
}

TEST_P(BundleInUse, AProgramThatStaysStopsTheInstallAtTheRunningCopyFailure) {
  BundleUser user(GetParam().use, scene_.target(), true);
  const PreflightError error =
      RaisedError([&] { QuitMacApplication(scene_.target(), scene_.policy(), kQuick); });
  EXPECT_EQ(error.code(), "app-running");
  EXPECT_STREQ(error.what(), "等待旧应用正常退出超时；未强制结束，请关闭后重试。");
  // The deaf user is still running after the timeout.
  EXPECT_TRUE(user.Running());
}

// The case name becomes the test name's suffix.
INSTANTIATE_TEST_SUITE_P(Uses, BundleInUse,
                         testing::Values(UseCase{"InterpretedScript", Use::kInterpretedScript},
                                         UseCase{"WorkingFolder", Use::kWorkingFolder},
                                         UseCase{"OpenFile", Use::kOpenFile},
                                         UseCase{"MappedFile", Use::kMappedFile}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AppControlInstallTest, ALauncherOfTheOldBundleHasEndedBeforeTheBundleIsMovedAside) {
  InstallScene scene;
  const fs::path old_source = scene.MakeBundle("old", "1.0.0");
  // Written before signing, so the launcher is part of the signed old bundle.
  test::WriteFile(old_source / "Contents" / "Resources" / kLauncherName, kLauncherScript);
  test::SignTestBundle(old_source, test::kTestAppIdentifier);
  InstallMacBundle(old_source, scene.target(), scene.policy(), "1.0.0");
  const fs::path source = scene.MakeBundle("new", "2.0.0");
  BundleUser launcher(Use::kInterpretedScript, scene.target(), false);
  ASSERT_TRUE(launcher.Running());
  // Starts true, so the test also fails if the backup-moved stage is never reported.
  bool running_at_move = true;
  InstallMacBundle(source, scene.target(), scene.policy(), "2.0.0", [&](const std::string& stage) {
    if (stage == "backup-moved") running_at_move = launcher.Running();
  });
  EXPECT_FALSE(running_at_move);
}

// How often `file` was closed after reading while `action` ran.
int ClosesDuring(const fs::path& file, const std::function<void()>& action) {
  // A nonblocking watch lets the read loop stop once the queued events are used up, rather than
  // wait for more.
  const UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  // Opens keep two closes from being merged into one event.
  if (!watch.valid() ||
      ::inotify_add_watch(watch.get(), file.c_str(), IN_OPEN | IN_CLOSE_NOWRITE) < 0)
    return -1;
  // Events are read only after the action returns, from the kernel's queue.
  action();
  int closes = 0;
  // Aligned for inotify_event. Each record is the header plus len bytes of name, which is how far
  // the loop advances.
  alignas(inotify_event) char events[4096];
  for (ssize_t length; (length = ::read(watch.get(), events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if ((event->mask & IN_CLOSE_NOWRITE) != 0) ++closes;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  // Returns -1 when the watch cannot be set up.
  return closes;
}

// Another user owns the folder the application was installed in, may write it, and exchanges
// the verified bundle for a program of its own the moment the verification has read the
// signature for the last time.
TEST(AppControlLaunchTest, ABundleSwappedAfterItsVerificationIsNeverStarted) {
  // Launching is refused to root.
  if (::geteuid() == 0) GTEST_SKIP() << "launching is refused to root";
  // Needs a second local user to own the shared folder and run the swapper.
  VELMORA_REQUIRE_FACILITY(test::OtherUserAvailable(), "second user velmora-other");
  InstallScene scene;
  const fs::path source = scene.MakeBundle("new", "2.0.0");
  // Counts the reads of the signature file in one verification. The swapper exchanges the bundles
  // after that many closes, that is, right after the launch's own verification last reads it.
  const int reads = ClosesDuring(source / "Contents" / "_CodeSignature" / "CodeSignature",
                                 [&] { VerifyMacBundle(source, scene.policy(), "2.0.0"); });
  // A count of zero would make the swapper exchange at once, before any verification.
  ASSERT_GT(reads, 0);
  // The attacker does not win every race against a launch that follows names; a few rounds
  // make it win.
  for (int round = 0; round < 5; ++round) {
    // Owned by the other user and writable by all, so both users can create entries in it.
    test::OtherUserFolder shared("0777");
    const fs::path target = shared.path() / scene.policy().BundleName();
    fs::copy(source, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const fs::path marker = shared.path() / "foreign-program-ran";
    test::ChildProcess swapper(
        test::AsOtherUser({VELMORA_BUNDLE_SWAPPER, target.string(), "Velmora",
                           std::to_string(reads), marker.string()}));
    // The launch starts only once the swapper watches the signature file.
    ASSERT_TRUE(swapper.WaitForStdout("ready", 20s)) << swapper.err();
    const PreflightError error =
        RaisedError([&] { LaunchMacApplication(target, scene.policy(), "2.0.0", kQuick); });
    // The exchange has happened by now.
    ASSERT_TRUE(swapper.WaitForStdout("swapped", 20s)) << swapper.err();
    // Whatever started was the verified application, now under the other user's name.
    QuitMacApplication(shared.path() / ".swapped.app", scene.policy(), kQuick);
    // The marker exists only if the other user's program was started.
    ASSERT_FALSE(fs::exists(marker)) << "round " << round << ": the other user's program ran ("
                                     << error.code() << " " << error.what() << ")";
    // The launch either succeeded or reported launch-failed; any other code fails the round.
    EXPECT_TRUE(error.code().empty() || error.code() == "launch-failed")
        << error.code() << " " << error.what();
  }
}

}  // namespace
}  // namespace installer

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/host/app_launch.h"
#include "platform/host/running_process.h"
#include "support/test_helpers.h"

namespace installer::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScratchFolder;
using test::WriteFile;

fs::path Script(const ScratchFolder& scratch, const std::string& name, const std::string& body) {
  const fs::path path = scratch / name;
  WriteFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

bool WaitUntil(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Frees a started application again, whatever the test saw.
void EndAndReap(StartedApplication& app) {
  ::kill(app.process.pid(), SIGKILL);
  ::waitpid(app.process.pid(), nullptr, 0);
}

TEST(StartApplicationTest, ReportsReadinessThroughTheNotifyDescriptor) {
  ScratchFolder scratch;
  const fs::path app_path = Script(scratch, "app",
                                   "[ -t 0 ] && exit 3\n"
                                   // The shell takes only one-digit numbers after >&.
                                   "printf R >/proc/self/fd/$VELMORA_LAUNCH_NOTIFY_FD\n"
                                   "exec sleep 30\n");
  std::optional<StartedApplication> app = StartApplication(app_path);
  ASSERT_TRUE(app);
  EXPECT_TRUE(WaitUntil([&] { return ReportedReady(*app); }));
  EXPECT_FALSE(app->process.HasExited());
  // Detached: a session of its own.
  EXPECT_EQ(::getsid(app->process.pid()), app->process.pid());
  EndAndReap(*app);
}

TEST(StartApplicationTest, AnExecutableThatCannotRunIsNotStarted) {
  ScratchFolder scratch;
  WriteFile(scratch / "plain", "not a program");
  EXPECT_FALSE(StartApplication(scratch / "plain"));
  EXPECT_FALSE(StartApplication(scratch / "missing"));
}

TEST(StartApplicationTest, AnEarlyExitIsSeenAndIsNotReadiness) {
  ScratchFolder scratch;
  std::optional<StartedApplication> app = StartApplication(Script(scratch, "app", "exit 0\n"));
  ASSERT_TRUE(app);
  EXPECT_TRUE(WaitUntil([&] { return app->process.HasExited(); }));
  EXPECT_FALSE(ReportedReady(*app));
  ::waitpid(app->process.pid(), nullptr, 0);
}

TEST(HeldProcessTest, FindsAProcessByItsExecutableAndAsksItToQuit) {
  ScratchFolder scratch;
  fs::copy_file("/bin/sleep", scratch / "sleeper");
  const fs::path runner =
      Script(scratch, "runner", "exec " + (scratch / "sleeper").string() + " 30\n");
  std::optional<StartedApplication> app = StartApplication(runner);
  ASSERT_TRUE(app);
  std::optional<ProcessImage> found;
  ASSERT_TRUE(WaitUntil([&] {
    for (const ProcessImage& image : ListProcessImages()) {
      if (image.pid == app->process.pid() && image.executable == scratch / "sleeper") found = image;
    }
    return found.has_value();
  }));
  std::optional<HeldProcess> held = HeldProcess::Hold(*found);
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->HasExited());
  EXPECT_TRUE(held->AskToQuit());
  EXPECT_TRUE(WaitUntil([&] { return held->HasExited(); }));
  int status = 0;
  ::waitpid(app->process.pid(), &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

}  // namespace
}  // namespace installer::host

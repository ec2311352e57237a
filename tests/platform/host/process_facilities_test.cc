/*
 * Tests the process facilities: starting an application from a file descriptor, finding and
 * holding a running process by its executable, parsing the Uid line of process status text, and
 * lowering one thread's priority. Start opens the file and hands the descriptor to
 * StartApplication. The test scripts report readiness by writing to the descriptor number in
 * VELMORA_LAUNCH_NOTIFY_FD, and End kills and waits so no child outlives its test. WaitUntil polls
 * up to 500 times at 10 ms intervals, about five seconds at most.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <thread>
#include <utility>

#include "platform/host/app_launch.h"
#include "platform/host/running_process.h"
#include "platform/host/thread_priority.h"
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
    // Up to about 5 seconds in all; callers that fail here see false rather than a hang.
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Starts the program at `path` the way the installer does: from a descriptor.
std::optional<StartedApplication> Start(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // An unopenable path gives nullopt before StartApplication is ever reached.
  if (!fd.valid()) return std::nullopt;
  return StartApplication(fd.get(), path);
}

// Frees a started application again, whatever the test saw.
void End(StartedApplication& app) {
  ::kill(app.process.pid(), SIGKILL);
  // The wait is what keeps a killed child from outliving the test.
  WaitUntil([&] { return app.process.HasExited(); });
}

TEST(StartApplicationTest, ReportsReadinessThroughTheNotifyDescriptor) {
  ScratchFolder scratch;
  // The script exits with status 3 if standard input is a terminal, so it only stays alive when
  // the launch does not pass a terminal as its input.
  const fs::path app_path = Script(scratch, "app",
                                   "[ -t 0 ] && exit 3\n"
                                   // The shell takes only one-digit numbers after >&.
                                   "printf R >/proc/self/fd/$VELMORA_LAUNCH_NOTIFY_FD\n"
                                   "exec sleep 30\n");
  std::optional<StartedApplication> app = Start(app_path);
  ASSERT_TRUE(app);
  EXPECT_TRUE(WaitUntil([&] { return ReportedReady(*app); }));
  EXPECT_FALSE(app->process.HasExited());
  // Detached: a session of its own.
  EXPECT_EQ(::getsid(app->process.pid()), app->process.pid());
  End(*app);
}

TEST(StartApplicationTest, AnExecutableThatCannotRunIsNotStarted) {
  ScratchFolder scratch;
  // The file has no execute bits and no interpreter line, so no process should result.
  WriteFile(scratch / "plain", "not a program");
  EXPECT_FALSE(Start(scratch / "plain"));
}

TEST(StartApplicationTest, AnEarlyExitIsSeenAndIsNotReadiness) {
  ScratchFolder scratch;
  std::optional<StartedApplication> app = Start(Script(scratch, "app", "exit 0\n"));
  ASSERT_TRUE(app);
  EXPECT_TRUE(WaitUntil([&] { return app->process.HasExited(); }));
  // Exiting without writing to the notify descriptor must not count as ready.
  EXPECT_FALSE(ReportedReady(*app));
}

TEST(HeldProcessTest, FindsAProcessByItsExecutableAndAsksItToQuit) {
  ScratchFolder scratch;
  // A private copy of sleep gives the process an executable path unique to this test, and exec in
  // the runner makes the started pid run it.
  fs::copy_file("/bin/sleep", scratch / "sleeper");
  const fs::path runner =
      Script(scratch, "runner", "exec " + (scratch / "sleeper").string() + " 30\n");
  std::optional<StartedApplication> app = Start(runner);
  ASSERT_TRUE(app);
  std::optional<ProcessImage> found;
  ASSERT_TRUE(WaitUntil([&] {
    for (const ProcessImage& image : ListProcessImages()) {
      // Matching on both pid and executable path avoids picking up another sleeper on the host.
      if (image.pid == app->process.pid() && image.executable == scratch / "sleeper") found = image;
    }
    return found.has_value();
  }));
  // The process is held through the found image, then asked to quit, and must exit within the
  // wait.
  std::optional<HeldProcess> held = HeldProcess::Hold(*found);
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->HasExited());
  EXPECT_TRUE(held->AskToQuit());
  EXPECT_TRUE(WaitUntil([&] { return held->HasExited(); }));
}

struct StatusCase {
  const char* name;
  std::string text;
  std::optional<std::pair<uid_t, uid_t>> users;  // real, effective
};

// Lets the parameter print as its name in failure messages instead of raw bytes.
void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class ProcessStatusUsers : public testing::TestWithParam<StatusCase> {};

TEST_P(ProcessStatusUsers, ReadsTheRealAndEffectiveUserOfTheUidLine) {
  const std::optional<ProcessUsers> users = ParseProcessStatusUsers(GetParam().text);
  // The parse must succeed exactly when the case expects users, before the values are compared.
  ASSERT_EQ(users.has_value(), GetParam().users.has_value());
  if (users) {
    EXPECT_EQ(users->real, GetParam().users->first);
    EXPECT_EQ(users->effective, GetParam().users->second);
  }
}

// Only a line starting with "Uid:" counts, and it must hold exactly four decimal ids within
// uid_t's range; 4294967296 is one past the 32-bit maximum. The first id is real and the second
// effective.
INSTANTIATE_TEST_SUITE_P(
    Texts, ProcessStatusUsers,
    testing::Values(
        StatusCase{"Ordinary",
                   "Name:\tsleep\nUmask:\t0022\nUid:\t1001\t1002\t1003\t1004\n"
                   "Gid:\t5\t5\t5\t5\n",
                   std::pair<uid_t, uid_t>{1001, 1002}},
        StatusCase{"LastLineWithoutBreak", "Uid:\t7\t0\t7\t7", std::pair<uid_t, uid_t>{7, 0}},
        // A name cannot start a line of its own: the kernel escapes its line breaks.
        StatusCase{"LabelInsideAnEscapedName", "Name:\tx\\nUid:\t0\t0\t0\t0\nUid:\t5\t6\t5\t5\n",
                   std::pair<uid_t, uid_t>{5, 6}},
        StatusCase{"LabelInsideALine", "Name:\tUid:\t0\t0\t0\t0\n", std::nullopt},
        StatusCase{"Missing", "Name:\tsleep\nGid:\t0\t0\t0\t0\n", std::nullopt},
        StatusCase{"ThreeIds", "Uid:\t1\t2\t3\n", std::nullopt},
        StatusCase{"FiveIds", "Uid:\t1\t2\t3\t4\t5\n", std::nullopt},
        StatusCase{"NotANumber", "Uid:\t1a\t2\t3\t4\n", std::nullopt},
        StatusCase{"Negative", "Uid:\t-1\t2\t3\t4\n", std::nullopt},
        StatusCase{"BeyondTheRange", "Uid:\t4294967296\t2\t3\t4\n", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The fuzzer's checked-in corpus parses as the kernel's texts are read.
TEST(ProcessStatusUsersCorpus, ParsesTheCheckedInTexts) {
  // VELMORA_PROCESS_STATUS_CORPUS names the corpus folder; the test reads three of its files by
  // name.
  const fs::path corpus = VELMORA_PROCESS_STATUS_CORPUS;
  const auto parse = [&](const char* name) {
    return ParseProcessStatusUsers(test::ReadFile(corpus / name));
  };
  EXPECT_TRUE(parse("this-process").has_value());
  EXPECT_FALSE(parse("short-uid-line").has_value());
  ASSERT_TRUE(parse("escaped-name").has_value());
  EXPECT_EQ(parse("escaped-name")->real, 1001u);
}

// What `read` gives on a new thread once `lower` has run there.
template <typename Read>
int OnAThreadAfter(void (*lower)(), Read read) {
  // Written on the worker thread and read only after join, so no further synchronisation is
  // needed.
  int value = 0;
  std::thread([&] {
    lower();
    value = read();
  }).join();
  return value;
}

// Background work gives way to the window: only the thread that asks runs lower, and the
// thread that started it (the window's, in the installer) keeps its priority.
TEST(ThreadPriority, OnlyTheCallingThreadRunsLower) {
  // With PRIO_PROCESS and a thread id from gettid, getpriority reads that one thread's nice value
  // on Linux.
  const auto nice = [] { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); };
  const int before = nice();
  // 19 is the highest nice value, so the thread needs room to be lowered.
  ASSERT_LT(before, 19) << "already at the lowest priority";
  EXPECT_GT(OnAThreadAfter(&LowerThreadPriority, nice), before);
  // The calling thread's value is unchanged, so lowering reached only the worker thread.
  EXPECT_EQ(nice(), before);

  const auto policy = [] { return ::sched_getscheduler(static_cast<pid_t>(::gettid())); };
  const int policy_before = policy();
  ASSERT_NE(policy_before, SCHED_IDLE);
  // IdleThreadPriority moves the worker to SCHED_IDLE while the caller keeps its policy.
  EXPECT_EQ(OnAThreadAfter(&IdleThreadPriority, policy), SCHED_IDLE);
  EXPECT_EQ(policy(), policy_before);
}

}  // namespace
}  // namespace installer::host

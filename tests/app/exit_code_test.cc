/*
 * Checks how an install status becomes the process exit code, both for a single final snapshot and
 * across a whole run. RunExitCode gives 0 on success, 3010 with cleanup pending, and 3011 when a
 * reboot is required, which wins over cleanup. It gives 1 on cancel and 2 on error; a
 * launch-failed code on a Success snapshot does not change the result. NextExitCode folds
 * snapshots in order, starting from 0. Location and the working stages keep the previous code,
 * while an ended step replaces it.
 */
#include "app/exit_code.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace installer {
namespace {

// The name becomes the test's suffix through the naming lambda, so it must be a valid gtest
// parameter name, with letters and digits only.
struct ExitCase {
  const char* name;
  Stage stage;
  bool reboot_required;
  bool cleanup_pending;
  std::string code;
  int expected;
};

class RunExitCodes : public testing::TestWithParam<ExitCase> {};

TEST_P(RunExitCodes, FollowTheLastSnapshot) {
  const ExitCase& c = GetParam();
  // Only these four fields are set; everything else keeps its default.
  InstallStatus status;
  status.stage = c.stage;
  status.reboot_required = c.reboot_required;
  status.cleanup_pending = c.cleanup_pending;
  status.code = c.code;
  EXPECT_EQ(RunExitCode(status), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunExitCodes,
    testing::Values(
        ExitCase{"Installed", Stage::Success, false, false, "", 0},
        ExitCase{"CleanupPending", Stage::Success, false, true, "", 3010},
        ExitCase{"RestartWinsOverCleanup", Stage::Success, true, true, "", 3011},
        ExitCase{"RestartRequired", Stage::Success, true, false, "", 3011},
        ExitCase{"LaunchFailedStillInstalled", Stage::Success, false, false, "launch-failed", 0},
        ExitCase{"LaunchFailedWithCleanup", Stage::Success, false, true, "launch-failed", 3010},
        ExitCase{"Cancelled", Stage::Cancelled, false, false, "", 1},
        ExitCase{"Failed", Stage::Error, false, false, "install-failed", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A whole run, snapshot by snapshot: the last step that ended decides, whatever its phase;
// the location screen and the working stages decide nothing.
struct RunCase {
  const char* name;
  std::vector<Stage> stages;
  int expected;
};

class RunsExitWith : public testing::TestWithParam<RunCase> {};

TEST_P(RunsExitWith, TheLastEndedStep) {
  // Starting at 0 means a run that never ends a step exits 0, as LocationLeftAtOnce and
  // StillWorking expect.
  int code = 0;
  for (const Stage stage : GetParam().stages) {
    InstallStatus status;
    // Only the stage is set, so the code field is empty here and the stage alone decides each
    // step.
    status.stage = stage;
    code = NextExitCode(code, status);
  }
  EXPECT_EQ(code, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RunsExitWith,
    testing::Values(
        RunCase{"LocationLeftAtOnce", {Stage::Location}, 0},
        RunCase{"ManifestFailed", {Stage::Location, Stage::Fetching, Stage::Error}, 2},
        RunCase{"LocationFailedThenLeftAtTheLocation",
                {Stage::Fetching, Stage::Preparing, Stage::Error, Stage::Location},
                2},
        RunCase{"FailedThenInstalled",
                {Stage::Preparing, Stage::Error, Stage::Preparing, Stage::Downloading,
                 Stage::Installing, Stage::Success},
                0},
        RunCase{"FailedThenCancelled", {Stage::Error, Stage::Preparing, Stage::Cancelled}, 1},
        RunCase{"StillWorking", {Stage::Preparing, Stage::Downloading}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace installer

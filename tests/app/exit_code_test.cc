#include "app/exit_code.h"

#include <gtest/gtest.h>

#include <string>

namespace installer {
namespace {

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

}  // namespace
}  // namespace installer

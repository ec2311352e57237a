/*
 * Maps the status that ended a run to the process exit code, and carries that code forward while
 * working statuses arrive.
 */
#include "app/exit_code.h"

namespace installer {

int RunExitCode(const InstallStatus& status) {
  switch (status.stage) {
    case Stage::Success:
      // reboot_required is tested first, so a status with both flags set gives 3011.
      if (status.reboot_required) return 3011;
      return status.cleanup_pending ? 3010 : 0;
    case Stage::Cancelled:
      return 1;
    default:
      return 2;
  }
}

int NextExitCode(int current, const InstallStatus& status) {
  switch (status.stage) {
    case Stage::Success:
    case Stage::Error:
    case Stage::Cancelled:
      return RunExitCode(status);
    default:
      return current;
  }
}

}  // namespace installer

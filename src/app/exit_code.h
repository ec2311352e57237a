#pragma once

#include "state/installer_state.h"

namespace installer {

// The process exit code for the run that ended in `status`: after a success 3011 when the
// system must restart, else 3010 when a clean-up waits for a restart, else 0 (also when only
// the start of the product failed); 1 after a cancel; 2 after any other end.
int RunExitCode(const InstallStatus& status);

}  // namespace installer

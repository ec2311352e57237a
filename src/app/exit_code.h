#pragma once

#include "state/installer_state.h"

namespace installer {

// The process exit code for the run that ended in `status`: after a success 3011 when the
// system must restart, else 3010 when a clean-up waits for a restart, else 0 (also when only
// the start of the product failed); 1 after a cancel; 2 after any other end.
int RunExitCode(const InstallStatus& status);

// The run's exit code once it has reached `status`, when it was `current` before: a step
// that ended (Success, Error, Cancelled) decides it; a working stage or the location screen
// leaves it, so leaving the location before anything failed exits with 0, and after a
// failure with that failure's code.
int NextExitCode(int current, const InstallStatus& status);

}  // namespace installer

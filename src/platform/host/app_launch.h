#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "common/unique_fd.h"
#include "platform/host/launch_notify.h"
#include "platform/host/running_process.h"

namespace installer::host {

// An application started by StartApplication.
struct StartedApplication {
  HeldProcess process;
  UniqueFd notify;  // read end: readable once the application reports it finished launching
};

// Starts the executable open at `executable_fd` (the very file the caller checked, whatever
// its name is now), shown to it as `name`, detached from the installer: not its child, so it
// never waits for the installer to reap it; its own session; standard streams on /dev/null;
// the notify descriptor inherited (see launch_notify.h). Nothing when it could not be started
// (the exec failure is reported back through a close-on-exec pipe).
std::optional<StartedApplication> StartApplication(int executable_fd,
                                                   const std::filesystem::path& name);

// True once the application wrote the ready byte on its notify descriptor.
bool ReportedReady(const StartedApplication& app);

}  // namespace installer::host

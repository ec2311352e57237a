#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "primitives/mac_policy.h"

namespace installer {

// How long quitting and launching wait, and how often they look.
struct AppWaitLimits {
  std::chrono::milliseconds quit_timeout{15000};
  std::chrono::milliseconds quit_slice{50};
  std::chrono::milliseconds launch_timeout{30000};
  std::chrono::milliseconds launch_slice{10};
  // A started application that neither reported nor exited within this is taken as launched.
  std::chrono::milliseconds launch_settle{2000};
};

// Asks every process of the user `owner` that uses the bundle installed at `target` (runs
// from it, works in it, holds or maps a file of it) to quit, and waits until none is left.
// The bundle is known by its folder's identity, so copies elsewhere are left alone, and
// nothing is ever forced. Run as root, the helper names the user it installs for. Raises
// "app-running".
void QuitMacApplication(const std::filesystem::path& target, const MacPolicy& policy,
                        const AppWaitLimits& limits = {}, uid_t owner = ::getuid());

// Starts the verified application at `target` as the ordinary user and waits until it has
// finished launching. The bundle folder is held and verified through its descriptor, and the
// executable is started from a descriptor opened inside it, so a rename of the bundle or its
// folders meanwhile cannot change what runs. Raises "launch-privilege", "launch-failed" and
// the verification's errors.
void LaunchMacApplication(const std::filesystem::path& target, const MacPolicy& policy,
                          const std::string& version, const AppWaitLimits& limits = {});

}  // namespace installer

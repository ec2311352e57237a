#pragma once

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

// Asks every running copy of the application installed at `target` to quit and waits for
// them; copies run from elsewhere are left alone and nothing is ever forced. Raises
// "app-running".
void QuitMacApplication(const std::filesystem::path& target, const MacPolicy& policy,
                        const AppWaitLimits& limits = {});

// Starts the verified application at `target` as the ordinary user and waits until it has
// finished launching. Raises "launch-privilege", "launch-failed" and the verification's
// errors.
void LaunchMacApplication(const std::filesystem::path& target, const MacPolicy& policy,
                          const std::string& version, const AppWaitLimits& limits = {});

}  // namespace installer

// Installs or recovers a bundle for the crash explorer.
//   install_scenarios SOURCE TARGET VERSION [FAIL_AT_STAGE]
//   install_scenarios --image IMAGE TARGET VERSION DIGEST
//   install_scenarios --recover TARGET
// With FAIL_AT_STAGE the install is made to fail once it reaches that stage; the program then
// succeeds when the install rolled back and raised. A failure prints its code and exits 1.
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

#include "common/preflight_error.h"
#include "platform/macos/image_install.h"
#include "platform/macos/install_recovery.h"
#include "platform/macos/install_transaction.h"
#include "primitives/mac_policy.h"
#include "primitives/target_lock.h"

namespace {

struct Injected : std::exception {};

const installer::MacPolicy kPolicy{"ordane-morvel-installer-test", "H3N8W2R6TD"};

// Whether a tracer is attached: under one the set-user-ID unmount tool runs without its
// rights and the image stays mounted.
bool Traced() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("TracerPid:", 0) == 0) return line.find_first_not_of("\t 0", 10) != line.npos;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "--recover" && argc == 3) {
      const installer::TargetLock lock(std::string(argv[2]) + ".macos-executor");
      installer::RecoverMacInstall(argv[2], kPolicy);
      return 0;
    }
    if (mode == "--image" && argc == 6) {
      try {
        installer::InstallMacImage(argv[2], argv[3], kPolicy, argv[4], argv[5], {});
      } catch (const installer::PreflightError& error) {
        if (error.code() != "image-cleanup" || !Traced()) throw;
        std::fprintf(stderr, "installed; the image stays mounted under the tracer\n");
      }
      return 0;
    }
    if (argc != 4 && argc != 5) return 2;
    const std::string fail_at = argc == 5 ? argv[4] : "";
    try {
      installer::InstallMacBundle(argv[1], argv[2], kPolicy, argv[3],
                                  [&](const std::string& stage) {
                                    if (stage == fail_at) throw Injected();
                                  });
    } catch (const Injected&) {
      return 0;
    }
    return fail_at.empty() ? 0 : 1;
  } catch (const installer::PreflightError& error) {
    std::fprintf(stderr, "%s: %s\n", error.code().c_str(), error.what());
    return 1;
  }
}

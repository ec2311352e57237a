// Installs a bundle for the crash explorer.
//   install_scenarios SOURCE TARGET VERSION [FAIL_AT_STAGE]
// With FAIL_AT_STAGE the install is made to fail once it reaches that stage; the program then
// succeeds when the install rolled back and raised.
#include <cstdio>
#include <exception>
#include <string>

#include "common/preflight_error.h"
#include "platform/macos/install_transaction.h"
#include "primitives/mac_policy.h"

namespace {

struct Injected : std::exception {};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  const std::string fail_at = argc == 5 ? argv[4] : "";
  const installer::MacPolicy policy{"ordane-morvel-installer-test", "H3N8W2R6TD"};
  try {
    installer::InstallMacBundle(argv[1], argv[2], policy, argv[3], [&](const std::string& stage) {
      if (stage == fail_at) throw Injected();
    });
  } catch (const Injected&) {
    return 0;
  } catch (const installer::PreflightError& error) {
    std::fprintf(stderr, "%s: %s\n", error.code().c_str(), error.what());
    return 1;
  }
  return fail_at.empty() ? 0 : 1;
}

// The demo application as the build lays it out and signs it: it passes bundle verification
// under both product identities, reports finished launching and quits on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/preflight_error.h"
#include "common/unique_fd.h"
#include "common/vendor.h"
#include "platform/host/launch_notify.h"
#include "platform/macos/bundle_verification.h"
#include "support/child_process.h"
#include "support/signed_bundle.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kDemoFolder = VELMORA_DEMO_FOLDER;

TEST(DemoApp, BothBundlesPassVerificationForTheirProduct) {
  const MacPolicy test_policy{vendor::kTestProduct, vendor::kTeamId};
  const MacPolicy production{vendor::kProduct, vendor::kTeamId};
  EXPECT_EQ(
      VerifyMacBundle(kDemoFolder / test_policy.BundleName(), test_policy, VELMORA_DEMO_VERSION)
          .version,
      VELMORA_DEMO_VERSION);
  EXPECT_NO_THROW(VerifyMacBundle(kDemoFolder / production.BundleName(), production, ""));
  // Each is refused under the other product's identity.
  EXPECT_THROW(VerifyMacBundle(kDemoFolder / production.BundleName(), test_policy, ""),
               PreflightError);
}

// Starts `program` with a notify pipe, expects the finished-launching byte, then SIGTERM
// and a clean exit.
void ExpectLaunchAndPoliteQuit(const fs::path& program) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  ::fcntl(read_end.get(), F_SETFD, FD_CLOEXEC);
  test::ChildProcess child({program.native()}, {std::string(host::kLaunchNotifyVariable) + "=" +
                                                std::to_string(write_end.get())});
  write_end = UniqueFd();
  pollfd ready{read_end.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 30000), 1) << "no report within 30 s";
  char byte = 0;
  ASSERT_EQ(::read(read_end.get(), &byte, 1), 1);
  EXPECT_EQ(byte, host::kLaunchNotifyByte);
  ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
  const std::optional<int> status = child.Wait(15000ms);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST(DemoApp, ReportsFinishedLaunchingAndQuitsOnSigterm) {
  ExpectLaunchAndPoliteQuit(kDemoFolder / "OrdaneInstallerTest.app/Contents/MacOS/Velmora");
}

TEST(StubApp, ReportsFinishedLaunchingAndQuitsOnSigterm) {
  ExpectLaunchAndPoliteQuit(test::StubAppPath());
}

}  // namespace
}  // namespace installer

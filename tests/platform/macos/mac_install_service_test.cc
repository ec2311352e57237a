// The install service over the real backend: a verified download of a signed release image
// installed as the user, verified and launched.
#include <gtest/gtest.h>

#include "download/cache_fixture.h"
#include "download/download_cache.h"
#include "install/install_service.h"
#include "platform/host/host_facts.h"
#include "platform/macos/app_control.h"
#include "platform/macos/image_fixture.h"
#include "platform/macos/mac_backend.h"
#include "support/event_loop.h"
#include "support/signed_bundle.h"
#include "support/test_helpers.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using test::TestPolicy;

// Builds a signed 2.1.0 bundle, wraps it in a disk image, feeds the image through the download
// cache and then lets InstallService install it into a scratch target. The callbacks report
// completion and launch.
TEST(MacInstallService, InstallsVerifiesAndLaunchesTheReleaseAsTheUser) {
  test::ScratchFolder scratch("velmora-service");
  test::SignedBundleOptions options;
  options.identifier = TestPolicy().Identifier();
  options.version = "2.1.0";
  test::MakeSignedBundle(scratch / "content" / TestPolicy().BundleName(), options);
  test::MakeDiskImage(scratch / "content", scratch / "image.dmg");
  const std::string image = test::ReadFile(scratch / "image.dmg");

  const fs::path target =
      scratch / "Applications" / "OrdaneInstallerTest" / TestPolicy().BundleName();
  fs::create_directories(target.parent_path());
  auto preflight = std::make_shared<PreflightResult>(
      test::MakePreflight(scratch / "cache", target, "2.1.0", image.size()));
  preflight->manifest.product = TestPolicy().product_id;
  // The preflight is rewritten for this host and image: product, machine architecture and the
  // expected SHA-256 of the image bytes written below.
  preflight->package.arch = host::MachineArch();
  preflight->package.files.front().sha256 = Sha256(image);
  preflight->manifest.packages = {preflight->package};

  // The cache is driven by hand in the order Prepare, Accept, Write, Verify. The response is a 200
  // whose declared length equals the image size.
  DownloadCache cache(*preflight, 0);
  const std::atomic<bool> cancel{false};
  ASSERT_FALSE(cache.Prepare(cancel));
  const std::string url = test::ArtifactUrl("2.1.0");
  cache.Accept(DownloadResponse{200, url, "", std::to_string(image.size()), "\"v1\"", ""}, url);
  cache.Write(image.data(), image.size());
  cache.Verify(cancel);
  const fs::path payload = cache.payload_path();
  const auto download =
      std::make_shared<const DownloadResult>(DownloadResult{preflight, {payload}});

  InstallerState state;
  InstallService service(state, MakeMacInstallBackend(TestPolicy(), VELMORA_TEST_HELPER), true);
  bool finished = false;
  bool launched = false;
  service.on_finished = [&] { finished = true; };
  service.on_launched = [&] { launched = true; };
  service.Start(download);
  // Runs the event loop until on_finished fires, for at most 60 seconds, and stops the test if it
  // never fires.
  ASSERT_TRUE(test::RunEventLoopUntil([&] { return finished; }, std::chrono::seconds(60)));

  EXPECT_EQ(state.status().stage, Stage::Success) << state.status().code;
  EXPECT_TRUE(launched);
  EXPECT_TRUE(fs::is_directory(target / "Contents" / "MacOS"));
  // After a successful install the downloaded payload is removed, and no image stays mounted for
  // the target.
  EXPECT_FALSE(fs::exists(payload));
  EXPECT_EQ(test::ImageMountsLeft(target), 0);
  // Quits the launched application so it does not outlive the test.
  QuitMacApplication(target, TestPolicy());
}

}  // namespace
}  // namespace installer

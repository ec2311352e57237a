/*
 * Runs the release tool as a child process against a signed test bundle and checks what it writes
 * to the release folder. That covers the manifest the vendor server then serves, the disk image
 * the manifest lists, and how repeated runs merge packages per architecture. The fixture builds
 * the bundle in its own scratch folder for each test. Release passes the fixed arguments and
 * returns the exit status, or -1 when the tool did not exit normally. Refusal cases seed the
 * folder with an ambiguous manifest and check that it is left untouched.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "manifest/release_manifest.h"
#include "net/vendor_server_process.h"
#include "platform/host/host_facts.h"
#include "platform/macos/bundle_verification.h"
#include "platform/macos/image_fixture.h"
#include "platform/macos/image_mount.h"
#include "primitives/sha256.h"
#include "support/child_process.h"
#include "support/signed_bundle.h"
#include "support/test_helpers.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using test::ScratchFolder;
using test::TestPolicy;

class ReleaseToolTest : public testing::Test {
 protected:
  ReleaseToolTest() {
    test::SignedBundleOptions options;
    options.identifier = TestPolicy().Identifier();
    options.version = "1.4.0";
    // The bundle's version is the "1.4.0" most tests release, so verification against that version
    // accepts it.
    test::MakeSignedBundle(scratch_ / "build" / "Velmora.app", options);
  }

  // Runs the tool; returns its exit status.
  int Release(const std::string& version, const std::string& arch) {
    const std::optional<int> status = test::RunToEnd(
        {VELMORA_RELEASE_TOOL, "--bundle", (scratch_ / "build" / "Velmora.app").string(),
         "--version", version, "--channel", "stable", "--product", TestPolicy().product_id,
         "--release", release_.string(), "--key",
         (test::TestPkiFolder() / "developer.key").string(), "--chain",
         (test::TestPkiFolder() / "developer.chain.pem").string(), "--arch", arch},
        std::chrono::seconds(60));
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

  // release_ is initialised from scratch_, so scratch_ must stay declared first.
  ScratchFolder scratch_{"velmora-release"};
  fs::path release_ = scratch_ / "release";
};

TEST_F(ReleaseToolTest, ReleaseIsServedAndInstallableAsWritten) {
  const std::string arch = host::MachineArch();
  ASSERT_EQ(Release("1.4.0", arch), 0);

  test::VendorServerProcess server(release_);
  const test::HttpReply manifest = test::Fetch("GET", server.Url("/installer/prod/stable.json"));
  ASSERT_EQ(manifest.status, 200);
  // The served text must be a manifest that ParseManifest accepts for the test product.
  const ReleaseManifest parsed = ParseManifest(manifest.body, true, TestPolicy().product_id);
  EXPECT_EQ(parsed.version, "1.4.0");
  ASSERT_EQ(parsed.packages.size(), 1u);
  const ReleasePackage& package = parsed.packages.front();
  EXPECT_EQ(package.arch, arch);
  ASSERT_EQ(package.files.size(), 1u);
  const ReleaseFile& file = package.files.front();

  const test::HttpReply artifact = test::Fetch("GET", server.SignedUrl(file.name, "macos", arch));
  ASSERT_EQ(artifact.status, 200);
  // The served artifact must match the manifest entry in both size and digest.
  EXPECT_EQ(artifact.body.size(), file.bytes);
  EXPECT_EQ(Sha256(artifact.body), file.sha256);

  // The image holds the signed bundle at its root, and its size is what the manifest says.
  fs::create_directories(scratch_ / "OrdaneInstallerTest");
  // MountImage takes the manifest digest and a destination inside the folder made just before. The
  // bundle located in the mount is then verified for version 1.4.0.
  ImageMount mount = MountImage(release_ / file.name, file.sha256,
                                scratch_ / "OrdaneInstallerTest" / TestPolicy().BundleName());
  const BundleIdentity identity =
      VerifyMacBundle(LocateImageBundle(mount, TestPolicy()), TestPolicy(), "1.4.0");
  EXPECT_EQ(package.installed_bytes, identity.size_bytes);
  // Staging needs room for the image and the installed bundle together. With a 5000-byte image and
  // a 20000-byte bundle, staging_bytes is 25000.
  EXPECT_EQ(package.staging_bytes, identity.size_bytes + file.bytes);
  DetachImage(mount);
}

TEST_F(ReleaseToolTest, UpdatesOnePackagePerArchitectureAndStartsOverForANewVersion) {
  ASSERT_EQ(Release("1.4.0", "x86_64"), 0);
  ASSERT_EQ(Release("1.4.0", "arm64"), 0);
  // Releasing arm64 a second time replaces its package instead of adding one, so two packages
  // remain.
  ASSERT_EQ(Release("1.4.0", "arm64"), 0);
  auto manifest = nlohmann::json::parse(test::ReadFile(release_ / "stable.json"));
  EXPECT_EQ(manifest["packages"].size(), 2u);

  // A new version drops the old version's packages, leaving only this architecture's.
  ASSERT_EQ(Release("1.5.0", "x86_64"), 0);
  manifest = nlohmann::json::parse(test::ReadFile(release_ / "stable.json"));
  EXPECT_EQ(manifest["version"], "1.5.0");
  ASSERT_EQ(manifest["packages"].size(), 1u);
  EXPECT_EQ(manifest["packages"][0]["files"][0]["name"], "Velmora-1.5.0-x86_64.dmg");
  // No work folder is left in what the server serves.
  for (const fs::directory_entry& entry : fs::directory_iterator(release_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
}

TEST_F(ReleaseToolTest, RefusesAVersionOutsideItsChannel) {
  // A pre-release version is refused for the stable channel with exit status 2, and no manifest is
  // written.
  EXPECT_EQ(Release("1.4.0-beta.1", "x86_64"), 2);
  EXPECT_FALSE(fs::exists(release_ / "stable.json"));
}

// "packages" appears twice, so a reader keeping the first value and one keeping the last could
// disagree.
std::string RepeatedKeyManifest() {
  return R"({"schema_version":1,"product":"ordane-morvel-installer-test","version":"1.4.0",)"
         R"("minimum_installer_version":"0.4.0","packages":[],"packages":[]})";
}

// Nests 100 arrays under an extra member; the test expects the tool to refuse that depth.
std::string DeepManifest() {
  return R"({"packages":[],"extra":)" + std::string(100, '[') + std::string(100, ']') + "}";
}

struct ManifestCase {
  const char* name;
  std::string (*text)();
  friend void PrintTo(const ManifestCase& manifest, std::ostream* out) { *out << manifest.name; }
};

class ReleaseToolRefusal : public ReleaseToolTest,
                           public testing::WithParamInterface<ManifestCase> {};

// A manifest already in the folder is read as strictly as the installer reads one: what two
// readers could understand differently is refused, and the folder is left as it was: no image
// is published that no manifest lists.
TEST_P(ReleaseToolRefusal, LeavesAnAmbiguousManifestAlone) {
  const std::string text = GetParam().text();
  fs::create_directories(release_);
  test::WriteFile(release_ / "stable.json", text);
  // Exit status 1 marks the refusal, and the seeded manifest must come back byte for byte.
  EXPECT_EQ(Release("1.4.0", "x86_64"), 1);
  EXPECT_EQ(test::ReadFile(release_ / "stable.json"), text);
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(release_)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"stable.json"});
}

INSTANTIATE_TEST_SUITE_P(Manifests, ReleaseToolRefusal,
                         testing::Values(ManifestCase{"RepeatedKey", &RepeatedKeyManifest},
                                         ManifestCase{"DeepNesting", &DeepManifest}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace installer

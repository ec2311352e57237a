/*
 * Tests how a host (platform, architecture, OS version) is checked, both against fixed
 * per-platform baselines and against a parsed manifest. Sample() parses the shared sample
 * manifest, and Mac() builds macOS hosts. Raised() turns a thrown PreflightError into a value, so
 * code, retryability and message can be compared. SelectPackage is checked for the order of its
 * refusals: installer version first, then the lookup of a package for the host, then that
 * package's own minimum OS version.
 */
#include "manifest/host_support.h"

#include <gtest/gtest.h>

#include <string>

#include "common/preflight_error.h"
#include "common/vendor.h"
#include "manifest/manifest_samples.h"

namespace installer {
namespace {

// Test mode is off and the product matches the sample, so parsing succeeds. Packages keep document
// order: [0] macOS x86_64, [1] macOS arm64, [2] Windows x64.
ReleaseManifest Sample() {
  return ParseManifest(test::SampleManifest().dump(), false, "ordane-morvel");
}

Host Mac(const std::string& arch, const std::string& os) { return Host{"macos", arch, os}; }

// Runs `action` and returns the PreflightError it raised ("" code when none).
template <typename Action>
PreflightError Raised(Action action) {
  try {
    action();
  } catch (const PreflightError& error) {
    return error;
  }
  // An error with an empty code stands for "nothing thrown". A test that expected a throw then
  // fails on its code comparison instead of aborting.
  return PreflightError("", "");
}

// Passes only on a macOS build machine whose OS version equals the build-defined host version
// macro, and that version must meet the macOS baseline.
TEST(HostSupport, NativeHostDescribesThisMachine) {
  const Host host = NativeHost();
  EXPECT_EQ(host.platform, "macos");
  EXPECT_TRUE(host.arch == "arm64" || host.arch == "x86_64") << host.arch;
  EXPECT_EQ(host.os_version, VELMORA_HOST_OS_VERSION);
  EXPECT_NO_THROW(CheckHostSupported(host));
}

TEST(HostSupport, MinimumOsVersionPerPlatform) {
  EXPECT_EQ(MinimumOsVersion("windows"), "10.0.17763");
  EXPECT_EQ(MinimumOsVersion("macos"), "13.3");
  // Any platform other than "windows" falls back to the macOS baseline.
  EXPECT_EQ(MinimumOsVersion("other"), "13.3");
}

// Versions compare numerically by segment, with missing segments read as zero, so "13.3.0" equals
// "13.3" and "13.2.1" falls below it.
TEST(HostSupport, RefusesHostsBelowTheBaseline) {
  EXPECT_NO_THROW(CheckHostSupported(Mac("arm64", "13.3")));
  EXPECT_NO_THROW(CheckHostSupported(Mac("arm64", "13.3.0")));
  EXPECT_NO_THROW(CheckHostSupported(Host{"windows", "x64", "10.0.17763"}));

  const PreflightError mac = Raised([] { CheckHostSupported(Mac("x86_64", "13.2.1")); });
  EXPECT_EQ(mac.code(), "os-too-old");
  EXPECT_FALSE(mac.retryable());
  EXPECT_STREQ(mac.what(), "当前系统版本 13.2.1，Velmora企业版至少需要 macOS 13.3。请先更新系统。");

  const PreflightError windows = Raised([] {
    CheckHostSupported(Host{"windows", "x64", "10.0.17134"});
  });
  EXPECT_EQ(windows.code(), "os-too-old");
  EXPECT_STREQ(windows.what(),
               "当前系统版本 10.0.17134，Velmora企业版至少需要 Windows 10 1809（10.0.17763）的 "
               "64 位系统。请先更新系统。");

  // A one-part version is not treated as too old. It is malformed and reported as
  // manifest-invalid.
  const PreflightError garbled = Raised([] { CheckHostSupported(Mac("arm64", "14")); });
  EXPECT_EQ(garbled.code(), "manifest-invalid");
  EXPECT_STREQ(garbled.what(), "版本清单无效：版本号格式错误");
}

TEST(HostSupport, SelectsThePackageOfTheHostArchitecture) {
  const ReleaseManifest manifest = Sample();
  // arm64 is listed second, after x86_64.
  EXPECT_EQ(&SelectPackage(manifest, Mac("arm64", "14.5"), "0.4.0"), &manifest.packages[1]);
  // A Windows host with arch "x64" picks the third package, and its 10.0.19045 is above that
  // package's 10.0.17763.
  EXPECT_EQ(&SelectPackage(manifest, Mac("x86_64", "13.3"), "0.4.0"), &manifest.packages[0]);
  EXPECT_EQ(&SelectPackage(manifest, Host{"windows", "x64", "10.0.19045"}, "0.4.0"),
            &manifest.packages[2]);
}

TEST(HostSupport, ReportsNoVersionForAnUnlistedHost) {
  ReleaseManifest manifest = Sample();
  // Leaves only the Windows package, so every macOS arch misses, whether listed in the sample or
  // not. Unlike the other refusals, this one is retryable.
  manifest.packages.erase(manifest.packages.begin(), manifest.packages.begin() + 2);
  for (const char* arch : {"arm64", "x86_64", "riscv64"}) {
    const PreflightError error =
        Raised([&] { SelectPackage(manifest, Mac(arch, "14.0"), "0.4.0"); });
    EXPECT_EQ(error.code(), "no-version") << arch;
    EXPECT_TRUE(error.retryable());
    EXPECT_STREQ(error.what(), "当前没有适用于此平台和架构的版本。");
  }
}

TEST(HostSupport, ChecksTheInstallerVersionBeforeThePackages) {
  ReleaseManifest manifest = Sample();
  manifest.minimum_installer_version = "0.5.0";
  // No package fits riscv64, yet the outdated installer is what gets reported.
  const PreflightError error =
      Raised([&] { SelectPackage(manifest, Mac("riscv64", "14.0"), "0.4.0"); });
  EXPECT_EQ(error.code(), "installer-too-old");
  EXPECT_FALSE(error.retryable());
  // The message embeds vendor::kDownloadPageUrl, so it follows that constant.
  EXPECT_EQ(std::string(error.what()),
            std::string("当前小安装器 0.4.0，此版本至少需要 0.5.0。请从 ") +
                vendor::kDownloadPageUrl + " 获取新版小安装器。");

  // An installer version equal to the minimum passes.
  manifest.minimum_installer_version = "0.4.0";
  EXPECT_NO_THROW(SelectPackage(manifest, Mac("arm64", "14.0"), "0.4.0"));
  // An installer pre-release is below the release it leads to.
  EXPECT_EQ(Raised([&] { SelectPackage(manifest, Mac("arm64", "14.0"), "0.4.0-beta.1"); }).code(),
            "installer-too-old");
  // A two-part installer version is malformed, not old.
  EXPECT_EQ(Raised([&] { SelectPackage(manifest, Mac("arm64", "14.0"), "0.4"); }).code(),
            "manifest-invalid");
}

TEST(HostSupport, RefusesAPackageNeedingANewerSystem) {
  ReleaseManifest manifest = Sample();
  manifest.packages[1].minimum_os_version = "14.0";
  manifest.packages[2].minimum_os_version = "10.0.22000";

  const PreflightError mac =
      Raised([&] { SelectPackage(manifest, Mac("arm64", "13.6"), "0.4.0"); });
  EXPECT_EQ(mac.code(), "os-too-old");
  EXPECT_FALSE(mac.retryable());
  EXPECT_STREQ(mac.what(), "当前系统版本 13.6，此安装包至少需要 macOS 14.0。请先更新系统。");
  EXPECT_NO_THROW(SelectPackage(manifest, Mac("arm64", "14.0.0"), "0.4.0"));

  const PreflightError windows = Raised([&] {
    SelectPackage(manifest, Host{"windows", "x64", "10.0.19045"}, "0.4.0");
  });
  EXPECT_STREQ(windows.what(),
               "当前系统版本 10.0.19045，此安装包至少需要 Windows x64 10.0.22000。请先更新系统。");
}

}  // namespace
}  // namespace installer

/*
 * Describes the running machine and decides whether it and the installer may use a manifest. The
 * host must meet its platform's fixed OS baseline, and the installer must meet the manifest's
 * minimum version. The package for the host's platform and architecture must then meet its own OS
 * minimum.
 */
#include "manifest/host_support.h"

#include <optional>

#include "common/preflight_error.h"
#include "common/vendor.h"
#include "manifest/version_rules.h"
#include "platform/host/host_facts.h"

namespace installer {
namespace {

constexpr const char* kWindowsBaseline = "10.0.17763";
constexpr const char* kMacBaseline = "13.3";

}  // namespace

Host NativeHost() {
  // Only the OS version can fail here; platform and architecture come straight from the host
  // layer.
  std::optional<std::string> os_version = host::OsProductVersion();
  if (!os_version) throw PreflightError("platform-unsupported", "无法读取 macOS 版本。");
  return Host{host::kHostPlatform, host::MachineArch(), std::move(*os_version)};
}

std::string MinimumOsVersion(std::string_view platform) {
  // Any platform other than "windows" gets the macOS baseline.
  return platform == "windows" ? kWindowsBaseline : kMacBaseline;
}

void CheckHostSupported(const Host& host) {
  const std::string baseline = MinimumOsVersion(host.platform);
  // A version equal to the baseline counts as supported.
  if (CompareVersions(host.os_version, baseline) >= 0) return;
  const std::string requirement = host.platform == "windows"
                                      ? "Windows 10 1809（" + baseline + "）的 64 位系统"
                                      : "macOS " + baseline;
  throw PreflightError("os-too-old", "当前系统版本 " + host.os_version +
                                         "，Velmora企业版至少需要 " + requirement +
                                         "。请先更新系统。");
}

const ReleasePackage& SelectPackage(const ReleaseManifest& manifest, const Host& host,
                                    const std::string& installer_version) {
  ValidateVersion(installer_version, false);
  // Runs before the package loop, so an old installer is reported even when no package fits.
  if (CompareVersions(installer_version, manifest.minimum_installer_version) < 0) {
    throw PreflightError("installer-too-old", "当前小安装器 " + installer_version +
                                                  "，此版本至少需要 " +
                                                  manifest.minimum_installer_version + "。请从 " +
                                                  vendor::kDownloadPageUrl + " 获取新版小安装器。");
  }
  for (const ReleasePackage& package : manifest.packages) {
    if (package.platform != host.platform || package.arch != host.arch) continue;
    // The first package matching platform and architecture decides. If the host is below that
    // package's minimum, the loop throws rather than looking further.
    if (CompareVersions(host.os_version, package.minimum_os_version) >= 0) return package;
    const std::string system = host.platform == "windows" ? "Windows x64 " : "macOS ";
    throw PreflightError("os-too-old", "当前系统版本 " + host.os_version + "，此安装包至少需要 " +
                                           system + package.minimum_os_version +
                                           "。请先更新系统。");
  }
  throw PreflightError("no-version", "当前没有适用于此平台和架构的版本。", true);
}

}  // namespace installer

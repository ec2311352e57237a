#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "install_rules/install_backend.h"
#include "platform/macos/bundle_verification.h"
#include "platform/macos/image_install.h"
#include "primitives/mac_policy.h"

namespace installer {

// The install backend of this platform: verifies the image's bundle, installs it in process
// or, where administrator rights are needed, through the signed helper, then verifies and
// launches the installed application.
class MacBackend : public InstallBackend {
 public:
  // `runner` starts the administrator prompt (the build's runner unless a test gives one).
  MacBackend(MacPolicy policy, std::filesystem::path helper, std::vector<std::string> runner = {});

  void Prepare(const DownloadResult& download, const std::atomic<bool>& cancel) override;
  bool NeedsPrivilege(const DownloadResult& download) override;
  std::uint32_t Install(const DownloadResult& download,
                        const std::function<void()>& started) override;
  void VerifyInstalled(const DownloadResult& download) override;
  void Launch(const DownloadResult& download) override;

 private:
  std::uint32_t InstallAsAdministrator(const DownloadResult& download,
                                       const std::function<void()>& started);

  MacPolicy policy_;
  std::filesystem::path helper_;
  std::vector<std::string> runner_;
  std::optional<BundleIdentity> expected_;  // the image's bundle, from the last Prepare
  // The volume Prepare verified, kept for an install in this process: its snapshot is private
  // to this user and read-only, so verifying it again would buy nothing. Any Install takes it.
  std::unique_ptr<PreparedMacImage> prepared_;
  std::string prepared_for_;  // the image, digest, target and version it was made for
  // What the last Install in this process put at the target and checked there before it
  // committed, for the release named by installed_for_.
  std::optional<InstalledMacBundle> installed_;
  std::string installed_for_;
};

// `runner` as for MacBackend: empty means the build's administrator runner.
std::unique_ptr<InstallBackend> MakeMacInstallBackend(MacPolicy policy,
                                                      std::filesystem::path helper,
                                                      std::vector<std::string> runner = {});

// True when installing at `target` of `product` needs administrator rights: a folder on the
// way, in the old bundle or the workspace is not this user's to change. Raises
// "recovery-owner" when the workspace cannot be examined.
bool NeedsMacPrivilege(const std::filesystem::path& target, const std::string& product);

}  // namespace installer

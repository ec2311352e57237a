#include "platform/macos/image_install.h"

#include "platform/macos/bundle_verification.h"
#include "platform/macos/image_mount.h"
#include "platform/macos/install_transaction.h"

namespace installer {

void InstallMacImage(const std::filesystem::path& image, const std::filesystem::path& target,
                     const MacPolicy& policy, const std::string& version, const std::string& digest,
                     const std::function<void(const std::string&)>& on_stage, uid_t app_owner) {
  ImageMount mount = MountImage(image, digest, target);
  if (on_stage) on_stage("image-mounted");
  const std::filesystem::path bundle = LocateImageBundle(mount, policy);
  VerifyMacBundle(bundle, policy, version);

  const std::filesystem::path snapshot = mount.dir / kImageSnapshotName;
  InstallMacBundle(
      bundle, target, policy, version, on_stage, {},
      [&](int staged) { TransferQuarantineTo(snapshot, staged); }, app_owner);
  DetachImage(mount);
}

}  // namespace installer

#include "platform/macos/image_install.h"

#include "platform/macos/bundle_verification.h"
#include "platform/macos/image_mount.h"
#include "platform/macos/install_transaction.h"
#include "platform/macos/install_workspace.h"
#include "primitives/install_path.h"

namespace installer {

void InstallMacImage(const std::filesystem::path& image, const std::filesystem::path& target,
                     const MacPolicy& policy, const std::string& version, const std::string& digest,
                     const std::function<void(const std::string&)>& on_stage, uid_t app_owner) {
  ImageMount mount = MountImage(image, digest, target);
  if (on_stage) on_stage("image-mounted");
  const std::filesystem::path bundle = LocateImageBundle(mount, policy);
  VerifyMacBundle(bundle, policy, version);

  const std::filesystem::path snapshot = mount.dir / kImageSnapshotName;
  const std::filesystem::path staged = InstallWorkspace(target, policy.product_id) / kStageName;
  InstallMacBundle(
      bundle, target, policy, version,
      [&](const std::string& stage) {
        if (stage == "stage") TransferQuarantine(snapshot, staged);
        if (on_stage) on_stage(stage);
      },
      {}, app_owner);
  DetachImage(mount);
}

}  // namespace installer

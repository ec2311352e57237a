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
  {
    // The volume is read-only, private to this user (to root for the helper) and made from a
    // snapshot whose digest was checked: the bundle verified here, held open, is the one the
    // transaction copies, and is not verified a second time there.
    const VerifiedMacBundle bundle =
        VerifyHeldMacBundle(LocateImageBundle(mount, policy), policy, version);
    const std::filesystem::path snapshot = mount.dir / kImageSnapshotName;
    InstallMacBundle(
        bundle, target, policy, version, on_stage, {},
        [&](int staged) { TransferQuarantineTo(snapshot, staged); }, app_owner);
  }  // the volume is no longer held, so it can be detached
  DetachImage(mount);
}

}  // namespace installer

#include "platform/macos/image_install.h"

#include "platform/macos/held_directory.h"
#include "platform/macos/install_transaction.h"

namespace installer {

namespace {

InstalledMacBundle InstallVerifiedBundle(PreparedMacImage& prepared,
                                         const std::filesystem::path& target,
                                         const MacPolicy& policy, const std::string& version,
                                         const std::function<void(const std::string&)>& on_stage,
                                         uid_t app_owner) {
  const std::filesystem::path snapshot = prepared.mount.dir / kImageSnapshotName;
  // The staged folder is the one the transaction checks at the target before it commits.
  InstalledMacBundle installed{"", prepared.bundle.identity.seal};
  InstallMacBundle(
      prepared.bundle, target, policy, version, on_stage, {},
      [&](int staged) {
        TransferQuarantineTo(snapshot, staged);
        installed.folder = FolderIdentity(staged);
      },
      app_owner);
  // The volume is no longer held, so it can be detached.
  prepared.bundle.folder = UniqueFd();
  DetachImage(prepared.mount);
  return installed;
}

}  // namespace

InstalledMacBundle InstallMacImage(const std::filesystem::path& image,
                                   const std::filesystem::path& target, const MacPolicy& policy,
                                   const std::string& version, const std::string& digest,
                                   const std::function<void(const std::string&)>& on_stage,
                                   uid_t app_owner) {
  PreparedMacImage prepared{MountImage(image, digest, target), {}};
  if (on_stage) on_stage("image-mounted");
  // The volume is read-only, private to this user (to root for the helper) and made from a
  // snapshot whose digest was checked: the bundle verified here, held open, is the one the
  // transaction copies, and is not verified a second time there.
  prepared.bundle = VerifyHeldMacBundle(LocateImageBundle(prepared.mount, policy), policy, version);
  return InstallVerifiedBundle(prepared, target, policy, version, on_stage, app_owner);
}

PreparedMacImage PrepareMacImage(ImageMount snapshot, const std::string& written,
                                 const std::string& digest, const MacPolicy& policy,
                                 const std::string& version) {
  PreparedMacImage prepared{std::move(snapshot), {}};
  MountSnapshot(prepared.mount, written, digest);
  prepared.bundle = VerifyHeldMacBundle(LocateImageBundle(prepared.mount, policy), policy, version);
  return prepared;
}

InstalledMacBundle InstallPreparedMacImage(PreparedMacImage& prepared,
                                           const std::filesystem::path& target,
                                           const MacPolicy& policy, const std::string& version,
                                           const std::function<void(const std::string&)>& on_stage,
                                           uid_t app_owner) {
  if (on_stage) on_stage("image-mounted");
  return InstallVerifiedBundle(prepared, target, policy, version, on_stage, app_owner);
}

}  // namespace installer

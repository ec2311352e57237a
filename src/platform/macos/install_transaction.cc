#include "platform/macos/install_transaction.h"

#include <fcntl.h>

#include <cerrno>

#include "common/preflight_error.h"
#include "common/unique_fd.h"
#include "manifest/artifact_rules.h"
#include "platform/host/exclusive_rename.h"
#include "platform/macos/app_control.h"
#include "platform/macos/bundle_verification.h"
#include "platform/macos/held_directory.h"
#include "platform/macos/install_journal.h"
#include "platform/macos/install_recovery.h"
#include "platform/macos/install_workspace.h"
#include "platform/macos/transaction_context.h"
#include "primitives/install_path.h"
#include "primitives/installed_version.h"
#include "primitives/path_identity.h"
#include "primitives/target_lock.h"
#include "primitives/volume_space.h"

namespace installer {
namespace {

constexpr std::uint64_t kStagingHeadroom = 4194304;

[[noreturn]] void Fail(const char* code, const char* message) {
  throw PreflightError(code, message, true);
}

struct Transaction {
  TransactionContext& context;
  const std::filesystem::path& source;
  const std::string& version;
  const InstallStageCallback& callback;
  const FileCopiedCallback& file_copied;
  uid_t app_owner;

  void Report(const char* stage) const {
    if (callback) callback(stage);
  }

  void Run() const {
    const MacPolicy& policy = context.policy;
    const int parent = context.parent_fd.get();
    const int workspace = context.workspace_fd.get();
    const std::string target_name = context.TargetName();

    const BundleIdentity source_identity = VerifyMacBundle(source, policy, version);

    const VolumeSpace volume = InspectVolume(HeldFolderPath(parent));
    if (CheckedAdd(source_identity.size_bytes, kStagingHeadroom) > volume.available_bytes) {
      Fail("install-space", "目标卷不足以暂存完整应用。");
    }

    InstallJournal journal;
    journal.old_inode = DirectoryIdentity(context.target_real);
    std::optional<std::string> old_version;
    if (!journal.old_inode.empty()) {
      const BundleIdentity old_identity = VerifyMacBundle(context.target_real, policy, "");
      journal.old_version = old_identity.version;
      journal.old_seal = old_identity.seal;
      old_version = old_identity.version;
    }
    CheckInstalledVersion(version, old_version);

    journal.product = policy.product_id;
    journal.target = TargetLockIdentity(context.target);
    journal.phase = "preparing";
    journal.version = version;
    journal.seal = source_identity.seal;
    WriteJournal(context, journal);
    Report("preparing");

    UniqueFd source_fd(OpenFolderAt(AT_FDCWD, source.c_str()));
    if (!source_fd.valid()) Fail("bundle-copy", "无法打开完整应用。");
    CopyTree(source_fd.get(), workspace, kStageName, file_copied);

    const std::filesystem::path stage = context.workspace_path / kStageName;
    if (VerifyMacBundle(stage, policy, version).seal != source_identity.seal) {
      Fail("staging-mismatch", "暂存应用与已验证来源不符。");
    }
    // CopyTree flushed the whole copy in one pass; flushing member by member again would
    // cost one device flush per file. The scan still checks every member of the copy.
    ScanBundleTree(stage, false);
    const UniqueFd stage_fd(OpenFolderAt(workspace, kStageName));
    if (!stage_fd.valid()) Fail("install-sync", "无法同步应用成员。");
    SyncDescriptor(stage_fd.get());
    Report("stage");

    journal.new_inode = DirectoryIdentity(stage);
    journal.phase = "prepared";
    WriteJournal(context, journal);
    Report("prepared");

    QuitMacApplication(context.target, policy, {}, app_owner);

    if (!journal.old_inode.empty()) {
      if (DirectoryIdentity(context.target_real) != journal.old_inode) {
        Fail("target-changed", "旧应用在安装中改变。");
      }
      if (::renameat(parent, target_name.c_str(), workspace, kBackupName) != 0) {
        Fail("backup-failed", "旧应用备份失败。");
      }
      const std::filesystem::path backup = context.workspace_path / kBackupName;
      if (DirectoryIdentity(backup) != journal.old_inode ||
          VerifyMacBundle(backup, policy, journal.old_version).seal != journal.old_seal) {
        Fail("backup-identity", "备份应用身份改变，保留现场。");
      }
      SyncDescriptor(parent);
      SyncDescriptor(workspace);
      Report("backup-moved");
    }

    journal.phase = "backup";
    WriteJournal(context, journal);
    Report("backup");

    if (!DirectoryIdentity(context.target_real).empty()) {
      Fail("target-changed", "安装目标被其他文件占用。");
    }
    if (!host::RenameExclusiveAt(workspace, kStageName, parent, target_name.c_str())) {
      Fail("replace-failed", "同卷替换失败。");
    }
    SyncDescriptor(parent);
    SyncDescriptor(workspace);
    Report("applied-moved");

    journal.phase = "applied";
    WriteJournal(context, journal);
    Report("applied");

    if (VerifyMacBundle(context.target_real, policy, version).seal != source_identity.seal) {
      Fail("installed-mismatch", "落地应用与固定制品封印不符。");
    }
    Report("verified");

    journal.phase = "committed";
    WriteJournal(context, journal);
    Report("committed");

    source_fd = UniqueFd();
    CleanupWorkspace(context);
  }
};

}  // namespace

void InstallMacBundle(const std::filesystem::path& source, const std::filesystem::path& target,
                      const MacPolicy& policy, const std::string& version,
                      const InstallStageCallback& callback, const FileCopiedCallback& file_copied,
                      uid_t app_owner) {
  const TargetLock lock(target.string() + ".macos-executor");
  RecoverMacInstall(target, policy);
  TransactionContext context(target, policy);
  OpenWorkspace(context, true);
  try {
    Transaction{context, source, version, callback, file_copied, app_owner}.Run();
  } catch (...) {
    // Roll back on the same held folders; an error of the rollback is the one reported.
    if (std::filesystem::exists(
            std::filesystem::symlink_status(InstallWorkspace(target, policy.product_id)))) {
      RecoverWorkspace(context);
    }
    throw;
  }
}

}  // namespace installer

#include "platform/macos/install_transaction.h"

#include <fcntl.h>

#include <cerrno>
#include <optional>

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
  // The source is either verified already and held (`verified`), or verified here (`source`).
  const std::filesystem::path* source;
  const VerifiedMacBundle* verified;
  const std::string& version;
  const InstallStageCallback& callback;
  const FileCopiedCallback& file_copied;
  const StagedBundleCallback& staged;
  uid_t app_owner;

  void Report(const char* stage) const {
    if (callback) callback(stage);
  }

  // Whether the folder held open as `old_bundle` is still the old bundle verified: the
  // recorded folder, at `name` of `folder`, with the recorded seal.
  bool OldBundleUnchanged(int folder, const char* name, int old_bundle,
                          const InstallJournal& journal) const {
    if (old_bundle < 0 || FolderIdentity(old_bundle) != journal.old_inode ||
        !NameHolds(folder, name, old_bundle)) {
      return false;
    }
    try {
      return VerifyMacBundleAt(old_bundle, context.policy, journal.old_version).seal ==
             journal.old_seal;
    } catch (const PreflightError&) {
      return false;
    }
  }

  // Gives up before anything of the user's moved: the journal stops naming the staged copy
  // before the workspace goes.
  [[noreturn]] void Abandon(InstallJournal& journal, const char* code, const char* message) const {
    journal.new_inode.clear();
    WriteJournal(context, journal);
    CleanupWorkspace(context);
    Fail(code, message);
  }

  void Run() const {
    const MacPolicy& policy = context.policy;
    const int parent = context.parent_fd.get();
    const int workspace = context.workspace_fd.get();
    const std::string target_name = context.TargetName();
    const char* target = target_name.c_str();

    // The source is held from its verification to the end of the copy.
    UniqueFd source_fd =
        verified != nullptr ? UniqueFd() : OpenMacBundleAt(AT_FDCWD, source->c_str());
    const BundleIdentity source_identity =
        verified != nullptr ? verified->identity
                            : VerifyMacBundleAt(source_fd.get(), policy, version);
    const int source_folder = verified != nullptr ? verified->folder.get() : source_fd.get();

    const VolumeSpace volume = InspectVolume(HeldFolderPath(parent));
    if (CheckedAdd(source_identity.size_bytes, kStagingHeadroom) > volume.available_bytes) {
      Fail("install-space", "目标卷不足以暂存完整应用。");
    }

    InstallJournal journal;
    journal.old_inode = DirectoryIdentityAt(parent, target);
    std::optional<std::string> old_version;
    if (!journal.old_inode.empty()) {
      const UniqueFd old_bundle = OpenMacBundleAt(parent, target);
      if (FolderIdentity(old_bundle.get()) != journal.old_inode) {
        Fail("target-changed", "旧应用在安装中改变。");
      }
      const BundleIdentity old_identity = VerifyMacBundleAt(old_bundle.get(), policy, "");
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

    const host::FileDigests written = CopyTree(source_folder, workspace, kStageName, file_copied);

    // The stage's seal from the bytes as they were written, so the copy is not read again: what
    // changes in it later is caught by the verification at the target before the commit.
    const UniqueFd stage_fd = OpenMacBundleAt(workspace, kStageName);
    if (CopiedMacBundleSealAt(stage_fd.get(), written) != source_identity.seal) {
      Fail("staging-mismatch", "暂存应用与已验证来源不符。");
    }
    if (staged) {
      // What the caller adds to the staged folder goes to stable storage with it.
      staged(stage_fd.get());
      SyncDescriptor(stage_fd.get());
    }
    Report("stage");

    journal.new_inode = FolderIdentity(stage_fd.get());
    journal.phase = "prepared";
    WriteJournal(context, journal);
    Report("prepared");

    QuitMacApplication(context.target, policy, {}, app_owner);

    if (!journal.old_inode.empty()) {
      // An application may write into its own bundle as it quits: only the bundle verified
      // before is moved, and one that changed stays where the user sees it.
      const UniqueFd old_bundle(OpenFolderAt(parent, target));
      if (!OldBundleUnchanged(parent, target, old_bundle.get(), journal)) {
        Abandon(journal, "target-changed", "旧应用在安装中改变。");
      }
      if (!host::RenameExclusiveAt(parent, target, workspace, kBackupName)) {
        Fail("backup-failed", "旧应用备份失败。");
      }
      if (!OldBundleUnchanged(workspace, kBackupName, old_bundle.get(), journal)) {
        // Changed between the check and the move: it goes back at once.
        if (!host::RenameExclusiveAt(workspace, kBackupName, parent, target)) {
          Fail("backup-identity", "备份应用身份改变，保留现场。");
        }
        SyncDescriptor(parent);
        SyncDescriptor(workspace);
        Abandon(journal, "target-changed", "旧应用在安装中改变。");
      }
      SyncDescriptor(parent);
      SyncDescriptor(workspace);
      Report("backup-moved");
    }

    journal.phase = "backup";
    WriteJournal(context, journal);
    Report("backup");

    if (!DirectoryIdentityAt(parent, target).empty()) {
      Fail("target-changed", "安装目标被其他文件占用。");
    }
    if (!host::RenameExclusiveAt(workspace, kStageName, parent, target)) {
      Fail("replace-failed", "同卷替换失败。");
    }
    SyncDescriptor(parent);
    SyncDescriptor(workspace);
    Report("applied-moved");

    journal.phase = "applied";
    WriteJournal(context, journal);
    Report("applied");

    // A bundle changed so that it no longer verifies at all is no more the source than one
    // with another seal.
    std::optional<PreflightError> invalid;
    bool installed = false;
    if (NameHolds(parent, target, stage_fd.get())) {
      try {
        installed = VerifyMacBundleAt(stage_fd.get(), policy, version).seal == source_identity.seal;
      } catch (const PreflightError& error) {
        invalid = error;
      }
    }
    if (!installed) {
      // The bundle put there is this install's own, held since it was staged: it goes back
      // into the workspace, whatever it holds now, and the rollback restores the old one.
      if (NameHolds(parent, target, stage_fd.get()) &&
          host::RenameExclusiveAt(parent, target, workspace, kStageName)) {
        SyncDescriptor(parent);
        SyncDescriptor(workspace);
      }
      if (invalid) throw *invalid;
      Fail("installed-mismatch", "落地应用与固定制品封印不符。");
    }
    Report("verified");

    journal.phase = "committed";
    WriteJournal(context, journal);
    Report("committed");

    source_fd = UniqueFd();
    try {
      CleanupWorkspace(context);
    } catch (const PreflightError&) {
      // The new application is in place and committed; the next run's recovery confirms it
      // and removes what is left.
    }
  }
};

}  // namespace

namespace {

void RunTransaction(const std::filesystem::path* source, const VerifiedMacBundle* verified,
                    const std::filesystem::path& target, const MacPolicy& policy,
                    const std::string& version, const InstallStageCallback& callback,
                    const FileCopiedCallback& file_copied, const StagedBundleCallback& staged,
                    uid_t app_owner) {
  const TargetLock lock(target.string() + ".macos-executor");
  RecoverMacInstall(target, policy);
  TransactionContext context(target, policy);
  OpenWorkspace(context, true);
  try {
    Transaction{context, source, verified, version, callback, file_copied, staged, app_owner}.Run();
  } catch (...) {
    // Roll back on the same held folders, unless the workspace is already gone; an error of
    // the rollback is the one reported.
    if (context.workspace_fd.valid()) RecoverWorkspace(context);
    throw;
  }
}

}  // namespace

void InstallMacBundle(const std::filesystem::path& source, const std::filesystem::path& target,
                      const MacPolicy& policy, const std::string& version,
                      const InstallStageCallback& callback, const FileCopiedCallback& file_copied,
                      const StagedBundleCallback& staged, uid_t app_owner) {
  RunTransaction(&source, nullptr, target, policy, version, callback, file_copied, staged,
                 app_owner);
}

void InstallMacBundle(const VerifiedMacBundle& source, const std::filesystem::path& target,
                      const MacPolicy& policy, const std::string& version,
                      const InstallStageCallback& callback, const FileCopiedCallback& file_copied,
                      const StagedBundleCallback& staged, uid_t app_owner) {
  RunTransaction(nullptr, &source, target, policy, version, callback, file_copied, staged,
                 app_owner);
}

}  // namespace installer

#include "platform/macos/install_recovery.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "common/preflight_error.h"
#include "common/unique_fd.h"
#include "platform/host/exclusive_rename.h"
#include "platform/macos/bundle_verification.h"
#include "platform/macos/held_directory.h"
#include "platform/macos/install_journal.h"
#include "platform/macos/install_workspace.h"
#include "platform/macos/transaction_context.h"
#include "primitives/path_identity.h"

namespace installer {
namespace {

[[noreturn]] void Fail(const char* code, const char* message) {
  throw PreflightError(code, message, true);
}

[[noreturn]] void RefuseForeignTarget() {
  Fail("recovery-identity", "当前目录不是本事务暂存应用，拒绝删除。");
}

// A finding the recovery reports once the workspace holds nothing of the user's any more.
struct Finding {
  const char* code = nullptr;
  const char* message = nullptr;
};

bool HasJournal(const TransactionContext& context) {
  struct stat status {};
  return ::fstatat(context.workspace_fd.get(), kJournalName, &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// The seal of the bundle held open as `bundle`, "" when it does not verify.
std::string SealOf(int bundle, const MacPolicy& policy, const std::string& version) {
  try {
    return VerifyMacBundleAt(bundle, policy, version).seal;
  } catch (const PreflightError&) {
    return "";
  }
}

// Moves a folder between the held folders and flushes both.
bool MoveBetween(int from_dir, const char* from, int to_dir, const char* to) {
  if (!host::RenameExclusiveAt(from_dir, from, to_dir, to)) return false;
  SyncDescriptor(from_dir);
  SyncDescriptor(to_dir);
  return true;
}

// Takes the bundle this install put at the target back into the workspace as "stage.app":
// only a folder with the journal's identity and seal. Nothing is removed at the target itself,
// so an interruption never leaves part of a bundle there.
void TakeBackStagedBundle(const TransactionContext& context, const InstallJournal& journal) {
  const int parent = context.parent_fd.get();
  const int workspace = context.workspace_fd.get();
  const std::string name = context.TargetName();
  const UniqueFd held(OpenFolderAt(parent, name.c_str()));
  if (!held.valid() || !SameIdentity(journal.new_inode, FolderIdentity(held.get())) ||
      journal.seal.empty() || SealOf(held.get(), context.policy, journal.version) != journal.seal) {
    RefuseForeignTarget();
  }
  if (!MoveBetween(parent, name.c_str(), workspace, kStageName)) {
    Fail("cleanup-failed", "无法移除私有暂存目录。");
  }
  if (!NameHolds(workspace, kStageName, held.get())) {
    // Another folder took the target's place between the check and the move: it goes back.
    MoveBetween(workspace, kStageName, parent, name.c_str());
    RefuseForeignTarget();
  }
}

// Before the staged copy is freed, the journal stops naming it, so that a folder given its
// number later is never taken for it.
void ForgetStagedBundle(const TransactionContext& context, InstallJournal& journal) {
  if (journal.new_inode.empty()) return;
  const std::string staged = DirectoryIdentityAt(context.workspace_fd.get(), kStageName);
  if (!staged.empty() && !SameIdentity(journal.new_inode, staged)) {
    Fail("recovery-unknown", "恢复目录包含未知内容，保留现场。");
  }
  journal.new_inode.clear();
  WriteJournal(context, journal);
}

// Brings back the target as it was before the install: without the bundle this install put
// there, and with the old bundle (or none). What was moved aside came from the target and goes
// back there before anything is judged, so that the user's application never stays hidden in
// the workspace; a restored bundle that is not the recorded one is then reported.
Finding RollBack(const TransactionContext& context, const InstallJournal& journal) {
  const int parent = context.parent_fd.get();
  const int workspace = context.workspace_fd.get();
  const std::string name = context.TargetName();
  const std::string& old = journal.old_inode;
  const std::string backup = DirectoryIdentityAt(workspace, kBackupName);
  // Only the move aside of an old bundle puts anything there.
  if (!backup.empty() && old.empty()) Fail("recovery-identity", "备份目录身份改变。");
  const std::string current = DirectoryIdentityAt(parent, name.c_str());
  const bool old_in_place = !current.empty() && SameIdentity(old, current);
  if (!current.empty() && !old_in_place) TakeBackStagedBundle(context, journal);
  if (old.empty()) return {};

  const bool from_backup = !old_in_place;
  if (from_backup) {
    if (backup.empty() || !MoveBetween(workspace, kBackupName, parent, name.c_str())) {
      Fail("recovery-restore", "旧应用恢复失败，请保留现场重试。");
    }
  } else if (!backup.empty()) {
    // The old bundle never left, so this is something else: it stays for inspection.
    Fail("recovery-identity", "备份目录身份改变。");
  }
  const UniqueFd restored(OpenFolderAt(parent, name.c_str()));
  if (!restored.valid() || !SameIdentity(old, FolderIdentity(restored.get()))) {
    if (from_backup) return {"recovery-identity", "备份目录身份改变。"};
    return {"recovery-restore", "恢复后的旧应用核验失败。"};
  }
  if (SealOf(restored.get(), context.policy, journal.old_version) != journal.old_seal) {
    if (from_backup) return {"recovery-identity", "备份签名封印改变。"};
    return {"recovery-restore", "恢复后的旧应用核验失败。"};
  }
  return {};
}

// A committed install: the target must be the recorded new bundle, and what was moved aside
// the recorded old one, which goes with the workspace.
void ConfirmCommitted(const TransactionContext& context, const InstallJournal& journal) {
  const UniqueFd installed(OpenFolderAt(context.parent_fd.get(), context.TargetName().c_str()));
  if (!installed.valid() ||
      VerifyMacBundleAt(installed.get(), context.policy, journal.version).seal != journal.seal) {
    Fail("installed-mismatch", "已提交应用与记录不符，保留备份。");
  }
  const std::string backup = DirectoryIdentityAt(context.workspace_fd.get(), kBackupName);
  if (!backup.empty() && !SameIdentity(journal.old_inode, backup)) {
    Fail("recovery-unknown", "恢复目录包含未知内容，保留现场。");
  }
}

}  // namespace

void RecoverWorkspace(TransactionContext& context) {
  if (!context.workspace_fd.valid()) return;
  if (!HasJournal(context)) {
    for (const std::string& name : ListDirectory(context.workspace_fd.get())) {
      if (!IsUnfinishedJournal(name)) Fail("recovery-unknown", "恢复目录缺少日志，保留现场。");
    }
    CleanupWorkspace(context);
    return;
  }
  InstallJournal journal = ParseJournal(ReadJournalText(context.workspace_fd.get()));
  if (journal.schema != kJournalSchema || journal.product != context.policy.product_id ||
      journal.target != TargetLockIdentity(context.target)) {
    Fail("journal-identity", "恢复记录不属于本产品目标。");
  }
  if (std::find(std::begin(kPhases), std::end(kPhases), journal.phase) == std::end(kPhases)) {
    Fail("journal-invalid", "未知恢复阶段。");
  }
  Finding finding;
  if (journal.phase == "committed") {
    ConfirmCommitted(context, journal);
  } else if (journal.phase != "preparing") {
    finding = RollBack(context, journal);
    ForgetStagedBundle(context, journal);
  }
  // The workspace now holds only what this install made: it goes even when the restored old
  // bundle is not what was recorded, or every later install would stop here.
  CleanupWorkspace(context);
  if (finding.code != nullptr) Fail(finding.code, finding.message);
}

void RecoverMacInstall(const std::filesystem::path& target, const MacPolicy& policy) {
  TransactionContext context(target, policy);
  OpenWorkspace(context, false);
  RecoverWorkspace(context);
}

}  // namespace installer

#include "platform/macos/install_recovery.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "common/preflight_error.h"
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

bool HasJournal(const TransactionContext& context) {
  struct stat status {};
  return ::fstatat(context.workspace_fd.get(), kJournalName, &status, AT_SYMLINK_NOFOLLOW) == 0;
}

void RollBack(TransactionContext& context, const InstallJournal& journal) {
  const std::string& old = journal.old_inode;
  const std::filesystem::path backup = context.workspace_path / kBackupName;
  const int parent = context.parent_fd.get();
  const int workspace = context.workspace_fd.get();
  if (!DirectoryIdentity(backup).empty()) {
    if (DirectoryIdentity(backup) != old) Fail("recovery-identity", "备份目录身份改变。");
    if (VerifyMacBundle(backup, context.policy, journal.old_version).seal != journal.old_seal) {
      Fail("recovery-identity", "备份签名封印改变。");
    }
  }
  const std::string current = DirectoryIdentity(context.target_real);
  if (!current.empty() && current != old) {
    // Only the bundle this install staged may be deleted; an empty identity never matches.
    if (journal.new_inode.empty() || current != journal.new_inode) {
      Fail("recovery-identity", "当前目录不是本事务暂存应用，拒绝删除。");
    }
    RemoveTreeAt(parent, context.TargetName());
    SyncDescriptor(parent);
  }
  if (old.empty()) return;
  if (DirectoryIdentity(context.target_real).empty()) {
    if (DirectoryIdentity(backup) != old ||
        ::renameat(workspace, kBackupName, parent, context.TargetName().c_str()) != 0) {
      Fail("recovery-restore", "旧应用恢复失败，请保留现场重试。");
    }
    SyncDescriptor(parent);
    SyncDescriptor(workspace);
  }
  if (VerifyMacBundle(context.target_real, context.policy, journal.old_version).seal !=
      journal.old_seal) {
    Fail("recovery-restore", "恢复后的旧应用核验失败。");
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
  const InstallJournal journal = ParseJournal(ReadJournalText(context.workspace_fd.get()));
  if (journal.schema != kJournalSchema || journal.product != context.policy.product_id ||
      journal.target != TargetLockIdentity(context.target)) {
    Fail("journal-identity", "恢复记录不属于本产品目标。");
  }
  if (std::find(std::begin(kPhases), std::end(kPhases), journal.phase) == std::end(kPhases)) {
    Fail("journal-invalid", "未知恢复阶段。");
  }
  if (journal.phase == "committed") {
    if (VerifyMacBundle(context.target_real, context.policy, journal.version).seal !=
        journal.seal) {
      Fail("installed-mismatch", "已提交应用与记录不符，保留备份。");
    }
  } else if (journal.phase != "preparing") {
    RollBack(context, journal);
  }
  CleanupWorkspace(context);
}

void RecoverMacInstall(const std::filesystem::path& target, const MacPolicy& policy) {
  TransactionContext context(target, policy);
  OpenWorkspace(context, false);
  RecoverWorkspace(context);
}

}  // namespace installer

/*
 * Opens and removes the private folder an install keeps beside its target, working through the
 * parent's descriptor in the TransactionContext so that each step acts on the folder already
 * examined. OpenWorkspace must run first: it stores the checked descriptor in
 * context.workspace_fd, which CleanupWorkspace reads and then empties. Cleanup accepts only the
 * stage, backup, journal and unfinished-journal names, and orders its removals and flushes so that
 * the journal goes last.
 */
#include "platform/macos/install_workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/preflight_error.h"
#include "platform/host/folder_acl.h"
#include "platform/macos/bundle_verification.h"
#include "platform/macos/held_directory.h"
#include "platform/macos/install_journal.h"
#include "platform/macos/transaction_context.h"

namespace installer {
namespace {

[[noreturn]] void Fail(const char* code, const char* message) {
  throw PreflightError(code, message, true);
}

bool IsWorkspaceName(const std::string& name) {
  return name == kStageName || name == kBackupName || name == kJournalName ||
         IsUnfinishedJournal(name);
}

}  // namespace

void OpenWorkspace(TransactionContext& context, bool create) {
  const int parent = context.parent_fd.get();
  const char* name = context.workspace_name.c_str();
  struct stat status {};
  // With AT_SYMLINK_NOFOLLOW, a link in the workspace's place counts as existing, so nothing is
  // created over it.
  const bool exists = ::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists) {
    if (!create) return;
    if (::mkdirat(parent, name, 0700) != 0) {
      Fail("transaction-path", "无法创建同卷私有事务目录。");
    }
    // The parent is flushed so that the new folder's entry is durable before anything is put in
    // it.
    SyncDescriptor(parent);
  }
  UniqueFd workspace(OpenFolderAt(parent, name));
  // A found folder and a new one alike must belong to the effective user with permission bits of
  // exactly 0700; mode 0755 or another owner fails here.
  if (!workspace.valid() || ::fstat(workspace.get(), &status) != 0 ||
      status.st_uid != ::geteuid() || (status.st_mode & 07777) != 0700) {
    Fail("transaction-owner", "恢复目录所有者或私有权限无效，保留现场。");
  }
  if (!exists) {
    // Only a new folder gets its access list reset and must be empty; one that already existed is
    // left as found and only tested by the next check.
    if (!host::ResetFolderAcl(workspace.get()) || !ListDirectory(workspace.get()).empty()) {
      Fail("transaction-owner", "新建私有工作区的 ACL 或内容异常。");
    }
  }
  if (!host::FolderAclIsModeOnly(workspace.get())) {
    Fail("transaction-owner", "恢复目录存在额外 ACL，拒绝授予安装权限。");
  }
  context.workspace_fd = std::move(workspace);
}

void CleanupWorkspace(TransactionContext& context) {
  const int workspace = context.workspace_fd.get();
  const std::vector<std::string> names = ListDirectory(workspace);
  for (const std::string& name : names) {
    // Every name is checked before anything is removed, so one unknown entry leaves the whole
    // workspace untouched.
    if (!IsWorkspaceName(name)) Fail("recovery-unknown", "恢复目录包含未知内容，保留现场。");
  }
  RemoveTreeAt(workspace, kStageName);
  RemoveTreeAt(workspace, kBackupName);
  for (const std::string& name : names) {
    if (IsUnfinishedJournal(name)) RemoveTreeAt(workspace, name);
  }
  // The removals are durable before the journal goes: a journal lost while the bundles it
  // names are still listed would leave a workspace no later recovery can read.
  SyncDescriptor(workspace);
  RemoveTreeAt(workspace, kJournalName);
  SyncDescriptor(workspace);
  if (::unlinkat(context.parent_fd.get(), context.workspace_name.c_str(), AT_REMOVEDIR) != 0) {
    Fail("cleanup-failed", "无法清理事务目录。");
  }
  // The descriptor is dropped once the folder it named is gone.
  context.workspace_fd = UniqueFd();
  SyncDescriptor(context.parent_fd.get());
}

}  // namespace installer

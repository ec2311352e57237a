#pragma once

namespace installer {

struct TransactionContext;

// Opens the workspace beside the target into `context.workspace_fd`; with `create` makes it
// first (mode 0700, no access entries beyond the mode). Without `create` and without a
// workspace, leaves `workspace_fd` empty. Raises "transaction-path", "transaction-owner",
// "install-path" or "install-sync".
void OpenWorkspace(TransactionContext& context, bool create);

// Removes the workspace and everything the install put in it; refuses ("recovery-unknown")
// when it holds anything else. Raises "cleanup-failed" or "install-sync".
void CleanupWorkspace(TransactionContext& context);

// The names a workspace may hold.
inline constexpr const char* kStageName = "stage.app";
inline constexpr const char* kBackupName = "backup.app";

}  // namespace installer

#pragma once

#include <filesystem>

#include "primitives/mac_policy.h"

namespace installer {

struct TransactionContext;

// Brings the target back to a verified state from the open workspace's journal — the old
// bundle (or none) before the commit, the new one after — and removes the workspace. Anything
// whose identity differs from the journal is left in place and the recovery raises.
void RecoverWorkspace(TransactionContext& context);

// Recovers the install at `target` when a workspace of an earlier run is there. The caller
// holds the target's install lock.
void RecoverMacInstall(const std::filesystem::path& target, const MacPolicy& policy);

}  // namespace installer

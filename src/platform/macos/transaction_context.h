#pragma once

#include <filesystem>
#include <string>

#include "common/unique_fd.h"
#include "primitives/mac_policy.h"

namespace installer {

// One install or recovery of the product's bundle at `target`: the target's parent folder,
// held from construction on (every level opened without following links, missing levels
// created 0755), and the private workspace beside it once opened. Everything the transaction
// checks and changes is reached through these two descriptors, never through a path again:
// whoever renames a folder above them cannot make it check one tree and act on another.
struct TransactionContext {
  // Raises "install-target", "install-path" and the errors of the path rules.
  TransactionContext(const std::filesystem::path& target, const MacPolicy& policy);

  std::filesystem::path target;  // as asked for: its name, and the lock and journal identity
  MacPolicy policy;
  UniqueFd parent_fd;
  UniqueFd workspace_fd;
  std::string workspace_name;

  // The target's file name, for operations relative to `parent_fd`.
  std::string TargetName() const { return target.filename().string(); }
};

}  // namespace installer

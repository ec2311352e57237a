#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/macos/bundle_verification.h"
#include "platform/macos/copy_tree.h"
#include "primitives/mac_policy.h"

namespace installer {

// Receives the name of each stage the install reaches: "preparing", "stage", "prepared",
// "backup-moved" (only over an old bundle), "backup", "applied-moved", "applied", "verified",
// "committed".
using InstallStageCallback = std::function<void(const std::string& stage)>;

// Receives the staged bundle, held open, once it is verified; the folder is flushed again
// after it, so that what the caller adds to it (the image's quarantine mark) is durable.
using StagedBundleCallback = std::function<void(int stage_fd)>;

// Replaces the product's bundle at `target` with the verified bundle at `source` through a
// staged copy in the workspace, a move aside of the old bundle and an exclusive swap, under
// the journal; any failure is rolled back before it is raised, so the target always holds the
// old bundle (or none) or the verified new one. Raises PreflightError. `file_copied` follows
// the staging copy file by file. The programs of `app_owner` that use the old bundle are
// asked to quit.
void InstallMacBundle(const std::filesystem::path& source, const std::filesystem::path& target,
                      const MacPolicy& policy, const std::string& version,
                      const InstallStageCallback& callback = {},
                      const FileCopiedCallback& file_copied = {},
                      const StagedBundleCallback& staged = {}, uid_t app_owner = ::getuid());

// The same from a source verified already and held open: a bundle on a read-only volume that
// nothing can change needs no second verification. The copy is still checked against the
// source's seal, and the installed bundle against it before the commit.
void InstallMacBundle(const VerifiedMacBundle& source, const std::filesystem::path& target,
                      const MacPolicy& policy, const std::string& version,
                      const InstallStageCallback& callback = {},
                      const FileCopiedCallback& file_copied = {},
                      const StagedBundleCallback& staged = {}, uid_t app_owner = ::getuid());

}  // namespace installer

#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/unique_fd.h"
#include "platform/host/code_signature.h"
#include "primitives/mac_policy.h"

namespace installer {

// What a verified application bundle is.
struct BundleIdentity {
  std::string version;           // release version the bundle declares
  std::string seal;              // hex SHA-256 binding the resource seal and the code identity
  std::uint64_t size_bytes = 0;  // sum of the sizes of all regular files
};

// Proves that `bundle` is the product's own, complete, unaltered and safe; an empty
// `expected_version` accepts any release version. Raises PreflightError.
BundleIdentity VerifyMacBundle(const std::filesystem::path& bundle, const MacPolicy& policy,
                               const std::string& expected_version);
// The same for the bundle folder held open as `bundle`: every member is reached through that
// descriptor, so a rename above it or the length of its path changes nothing.
BundleIdentity VerifyMacBundleAt(int bundle, const MacPolicy& policy,
                                 const std::string& expected_version);

// A bundle verified while held open: what is read through `folder` afterwards is the bundle
// verified, as long as nothing can change it (a read-only volume of a checked snapshot,
// private to this process's user).
struct VerifiedMacBundle {
  UniqueFd folder;
  BundleIdentity identity;
};
// Opens `bundle` as OpenMacBundleAt does and verifies it as VerifyMacBundle does.
VerifiedMacBundle VerifyHeldMacBundle(const std::filesystem::path& bundle, const MacPolicy& policy,
                                      const std::string& expected_version);

// The seal of the bundle held open as `copy`, just copied from a verified bundle, with the
// digests `written` took of its files as they were written: its tree is checked as
// ScanBundleTree checks it, and every member against the copy's own CodeResources, without
// reading the contents again. Nothing when a member or the signature's code identity does not
// give a seal. Raises what ScanBundleTree raises.
std::optional<std::string> CopiedMacBundleSealAt(int copy, const host::FileDigests& written);

// Opens the bundle folder `name` of the held folder `dir_fd` (AT_FDCWD: `name` is a path)
// without following a link; refuses what is no bundle folder as VerifyMacBundle would
// ("bundle-invalid").
UniqueFd OpenMacBundleAt(int dir_fd, const char* name);

// Walks the bundle, checking every member; with `sync` also flushes every regular file and
// the bundle folder. Returns the total size of the regular files. Raises PreflightError.
std::uint64_t ScanBundleTree(const std::filesystem::path& bundle, bool sync);
std::uint64_t ScanBundleTreeAt(int bundle, bool sync);

// Flushes `fd` to stable storage or raises "install-sync".
void SyncDescriptor(int fd);

}  // namespace installer

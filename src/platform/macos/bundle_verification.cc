/*
 * Checks a macOS application bundle through a held folder descriptor. OpenMacBundleAt opens the
 * folder without following a link; ScanBundleTreeAt walks every member for permissions, hard
 * links, special files and links leaving the bundle; VerifyMacBundleAt adds the code signature,
 * Info.plist identity and version, the executable entry and its architecture, and a seal digest.
 * The path-taking forms open the folder once and pass the descriptor on, so a rename meanwhile
 * cannot change what is checked. CopiedMacBundleSealAt derives the same seal for a copy from
 * `written`.
 */
#include "platform/macos/bundle_verification.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "common/preflight_error.h"
#include "common/unique_fd.h"
#include "manifest/artifact_rules.h"
#include "manifest/host_support.h"
#include "manifest/version_rules.h"
#include "platform/host/code_signature.h"
#include "platform/host/full_flush.h"
#include "platform/host/held_tree.h"
#include "platform/macos/mac_code.h"
#include "platform/macos/property_list.h"
#include "primitives/sha256.h"

namespace installer {
namespace {

namespace fs = std::filesystem;

// Set-id bits and group or other write access; the root and every member other than a link must
// have none of them.
constexpr mode_t kUnsafeBits = S_ISUID | S_ISGID | S_IWGRP | S_IWOTH;

[[noreturn]] void Throw(const char* code, const char* message) {
  throw PreflightError(code, message, true);
}

[[noreturn]] void ThrowInvalid(const char* message) { Throw("bundle-invalid", message); }

// ---- Info.plist ----

// The bundle's Info.plist dictionary; an unreadable or refused file reads as empty.
PlistDictionary ReadInfoDictionary(int bundle) {
  const UniqueFd file(host::OpenBelow(bundle, "Contents/Info.plist", O_RDONLY | O_NONBLOCK));
  // A missing Info.plist yields an empty dictionary, so the checks below fail with
  // "bundle-identity" rather than a read error.
  if (!file.valid()) return PlistDictionary();
  return ReadPropertyListOpenFile(file.get()).value_or(PlistDictionary());
}

// A value that is absent or not a string reads as "".
std::string StringOf(const PlistDictionary& info, const char* key) {
  const auto it = info.find(key);
  return it == info.end() || !it->second ? std::string() : *it->second;
}

// 1 to 5 decimal digits, no leading zero, below 65536.
bool ValidBuildNumber(const std::string& build) {
  // Length and leading zero are checked before parsing, so value cannot overflow: five digits
  // reach at most 99999, and "65535" passes while "65536" and "012" fail.
  if (build.empty() || build.size() > 5 || build[0] == '0') return false;
  unsigned value = 0;
  for (const char c : build) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value < 65536;
}

bool ValidExecutableName(const std::string& name) {
  // Only a single path element passes: "MacOS/x" has filename "x" and is refused, as are "." and
  // "..".
  return !name.empty() && name != "." && name != ".." && fs::path(name).filename().native() == name;
}

// ---- tree walk ----

constexpr int kLinkFollowLimit = 40;

void CheckRootMode(const struct stat& root) {
  if ((root.st_mode & kUnsafeBits) != 0 || (root.st_mode & S_IROTH) == 0 ||
      (root.st_mode & S_IXOTH) == 0) {
    ThrowInvalid("应用 bundle 根权限不安全。");
  }
}

std::vector<std::string> Elements(std::string_view path) {
  std::vector<std::string> elements;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    // A doubled slash yields an empty element, which LinkStaysInside skips; the loop ends when the
    // view empties, so "a//b/" gives "a", "", "b".
    elements.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return elements;
}

std::string Joined(const std::vector<std::string>& elements) {
  std::string path;
  for (const std::string& element : elements) path += (path.empty() ? "" : "/") + element;
  return path;
}

// Whether the link whose text is `text`, met in the folder `position` of the held bundle,
// leads to a member that exists (or to the bundle itself), resolving further links inside and
// never climbing above the bundle, whatever the bundle's own name and place.
bool LinkStaysInside(int bundle, std::vector<std::string> position, std::string_view text) {
  std::vector<std::string> pending = Elements(text);
  // The next element sits at the back, so a link's own elements can be pushed after the rest and
  // resolved first.
  std::reverse(pending.begin(), pending.end());  // next element last
  int followed = 0;
  while (!pending.empty()) {
    const std::string element = std::move(pending.back());
    pending.pop_back();
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A ".." at the bundle root would climb above it, so it fails wherever the bundle itself
      // sits.
      if (position.empty()) return false;
      position.pop_back();
      continue;
    }
    UniqueFd held;
    if (!position.empty()) {
      // The current folder is reopened below the held bundle at each step, so resolution never
      // goes through the bundle's path.
      held = UniqueFd(host::OpenBelow(bundle, Joined(position), O_RDONLY | O_DIRECTORY));
      if (!held.valid()) return false;
    }
    const int folder = position.empty() ? bundle : held.get();
    struct stat status {};
    if (::fstatat(folder, element.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISLNK(status.st_mode)) {
      // A non-link element only extends the position; whether it is a folder is checked when a
      // later element opens it as one.
      position.push_back(element);
      continue;
    }
    // More than 40 links in one resolution, as in a loop a -> b -> a, counts as not staying
    // inside.
    if (++followed > kLinkFollowLimit) return false;
    // One byte beyond the limit lets a text longer than the limit be told from one exactly at it.
    std::string target(host::kMemberPathLimit + 1, '\0');
    const ssize_t length = ::readlinkat(folder, element.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) > host::kMemberPathLimit) return false;
    target.resize(static_cast<std::size_t>(length));
    if (target.front() == '/') return false;
    std::vector<std::string> more = Elements(target);
    // The target's elements are resolved from the folder holding the link, before anything that
    // followed the link in the path.
    pending.insert(pending.end(), more.rbegin(), more.rend());
  }
  return true;
}

void CheckLink(int bundle, const host::TreeEntry& entry) {
  std::string text(host::kMemberPathLimit + 1, '\0');
  const ssize_t length = ::readlinkat(entry.folder, entry.name.c_str(), text.data(), text.size());
  if (length <= 0 || static_cast<std::size_t>(length) > host::kMemberPathLimit) {
    ThrowInvalid("应用链接越出 bundle 或指向缺失成员。");
  }
  text.resize(static_cast<std::size_t>(length));
  std::vector<std::string> folder = Elements(entry.relative);
  // Drops the link's own name, so "Contents/Frameworks/A" resolves from "Contents/Frameworks".
  folder.pop_back();
  if (text.front() == '/' || !LinkStaysInside(bundle, std::move(folder), text)) {
    ThrowInvalid("应用链接越出 bundle 或指向缺失成员。");
  }
}

// The seal: the hex digest of CodeResources followed by the raw unique code identity.
std::string SealOf(const std::string& resources_digest, const std::string& unique) {
  return Sha256(resources_digest + unique);
}

}  // namespace

void SyncDescriptor(int fd) {
  const host::FlushErrors errors = host::FlushToStableStorage(fd);
  // A failed fsync is always fatal; only the full-flush error is filtered below.
  if (errors.sync != 0) Throw("install-sync", "同步安装记录失败。");
  // Volumes that take no full flush are still flushed as far as they can be.
  const int full = errors.full_flush;
  if (full != 0 && full != EINVAL && full != ENOTSUP && full != ENOTTY) {
    Throw("install-sync", "同步持久化安装记录失败。");
  }
}

UniqueFd OpenMacBundleAt(int dir_fd, const char* name) {
  // O_NOFOLLOW refuses a link at the final name, so the bundle cannot be a link to a folder
  // elsewhere.
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.valid()) return fd;
  // Refused as the walk would refuse it.
  struct stat root {};
  // A link or non-folder fails as invalid, a root with unsafe bits fails in CheckRootMode, and a
  // safe folder that still cannot be opened reads as unreadable.
  if (::fstatat(dir_fd, name, &root, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(root.st_mode)) {
    ThrowInvalid("应用 bundle 无效。");
  }
  CheckRootMode(root);
  ThrowInvalid("无法读取应用成员。");
}

std::uint64_t ScanBundleTree(const fs::path& bundle, bool sync) {
  // The descriptor lives until the full expression ends, so it stays open for the whole scan and
  // is closed on return.
  return ScanBundleTreeAt(OpenMacBundleAt(AT_FDCWD, bundle.c_str()).get(), sync);
}

std::uint64_t ScanBundleTreeAt(int bundle, bool sync) {
  struct stat root {};
  if (::fstat(bundle, &root) != 0 || !S_ISDIR(root.st_mode)) ThrowInvalid("应用 bundle 无效。");
  CheckRootMode(root);

  std::uint64_t total = 0;
  const host::WalkEnd end = host::WalkHeldTree(bundle, [&](const host::TreeEntry& entry) {
    const mode_t mode = entry.status.st_mode;
    // Any execute bit requires the one for others, so 0744 is refused while 0755 and 0644 pass.
    const bool any_execute = (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    if ((mode & S_IROTH) == 0 || (S_ISDIR(mode) && (mode & S_IXOTH) == 0) ||
        (any_execute && (mode & S_IXOTH) == 0)) {
      ThrowInvalid("应用成员不具备普通用户读取或执行权限。");
    }
    // Links skip the unsafe-bit check; CheckLink judges them instead.
    if (!S_ISLNK(mode) && (mode & kUnsafeBits) != 0) ThrowInvalid("应用包含不安全的成员权限。");
    if (S_ISREG(mode)) {
      // A link count above one means another name shares this file's data, possibly outside the
      // bundle.
      if (entry.status.st_nlink != 1) ThrowInvalid("应用包含硬链接。");
      // Only regular files add to the returned size total.
      total = CheckedAdd(total, static_cast<std::uint64_t>(entry.status.st_size));
      if (sync) {
        const UniqueFd file(
            ::openat(entry.folder, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!file.valid()) Throw("install-sync", "无法同步应用成员。");
        // Each file is flushed during the walk, and the bundle folder itself once the walk ends.
        SyncDescriptor(file.get());
      }
    } else if (S_ISLNK(mode)) {
      CheckLink(bundle, entry);
    } else if (!S_ISDIR(mode)) {
      ThrowInvalid("应用包含特殊文件。");
    }
    return true;
  });
  // Any end other than kDone refuses the bundle as unreadable.
  if (end != host::WalkEnd::kDone) ThrowInvalid("无法读取应用成员。");
  if (sync) SyncDescriptor(bundle);
  return total;
}

BundleIdentity VerifyMacBundle(const fs::path& bundle, const MacPolicy& policy,
                               const std::string& expected_version) {
  return VerifyMacBundleAt(OpenMacBundleAt(AT_FDCWD, bundle.c_str()).get(), policy,
                           expected_version);
}

BundleIdentity VerifyMacBundleAt(int bundle, const MacPolicy& policy,
                                 const std::string& expected_version) {
  // The scan runs first, so the signature and Info.plist are read only from a bundle without
  // escaping links or unsafe members.
  const std::uint64_t size = ScanBundleTreeAt(bundle, false);
  VerifyMacCodeAt(bundle, MacRequirement(policy, false));

  const PlistDictionary info = ReadInfoDictionary(bundle);
  const bool has_release_key = info.count("QXReleaseVersion") != 0;
  const std::string version =
      StringOf(info, has_release_key ? "QXReleaseVersion" : "CFBundleShortVersionString");
  ValidateVersion(version, false);
  const std::string build = StringOf(info, "CFBundleVersion");
  // With QXReleaseVersion present it holds the version and CFBundleVersion must be a build number;
  // without it CFBundleShortVersionString is the version, CFBundleVersion must equal it and its
  // channel must be "stable".
  const bool build_ok = has_release_key ? ValidBuildNumber(build) : build == version;
  const std::string executable = StringOf(info, "CFBundleExecutable");
  // In both cases CFBundleShortVersionString must equal VersionCore of the version found above.
  if (StringOf(info, "CFBundleIdentifier") != policy.Identifier() || !build_ok ||
      StringOf(info, "CFBundleShortVersionString") != VersionCore(version) ||
      (!has_release_key && VersionChannel(version) != "stable") ||
      !ValidExecutableName(executable)) {
    Throw("bundle-identity", "应用 bundle 身份或版本合同不匹配。");
  }
  // An empty expected version skips this pin.
  if (!expected_version.empty() && version != expected_version) {
    Throw("installed-version", "应用版本与固定清单不匹配。");
  }
  const UniqueFd programs(host::OpenBelow(bundle, "Contents/MacOS", O_RDONLY | O_DIRECTORY));
  // Execute access is checked by name; the architecture check then reads the descriptor opened
  // below.
  if (!programs.valid() || ::faccessat(programs.get(), executable.c_str(), X_OK, 0) != 0) {
    Throw("bundle-entry", "应用缺少可执行入口。");
  }
  const UniqueFd entry(
      ::openat(programs.get(), executable.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  VerifyMacExecutableArchitectureAt(entry.get(), NativeHost().arch);

  const UniqueFd resources(
      host::OpenBelow(bundle, "Contents/_CodeSignature/CodeResources", O_RDONLY | O_NONBLOCK));
  if (!resources.valid()) Throw("disk-read", "无法读取下载文件。");
  // Never set: the digest here cannot be cancelled.
  const std::atomic<bool> never_cancelled{false};
  const std::string resources_digest = DescriptorSha256(resources.get(), never_cancelled, nullptr);
  const std::optional<std::string> unique = host::ReadUniqueCodeIdentityAt(bundle);
  if (!unique) Throw("signature-invalid", "无法读取签名封印。");
  // An empty identity would leave the seal resting on CodeResources alone, so it is refused.
  if (unique->empty()) Throw("signature-invalid", "签名缺少代码身份。");
  return {version, SealOf(resources_digest, *unique), size};
}

VerifiedMacBundle VerifyHeldMacBundle(const fs::path& bundle, const MacPolicy& policy,
                                      const std::string& expected_version) {
  VerifiedMacBundle verified;
  // The folder stays open alongside its identity, so later steps act on the very folder that was
  // verified.
  verified.folder = OpenMacBundleAt(AT_FDCWD, bundle.c_str());
  verified.identity = VerifyMacBundleAt(verified.folder.get(), policy, expected_version);
  return verified;
}

std::optional<std::string> CopiedMacBundleSealAt(int copy, const host::FileDigests& written) {
  // The copy's tree rules are checked and its size discarded; its signature is not verified again
  // here, and the resources digest comes from `written`.
  ScanBundleTreeAt(copy, false);
  const std::optional<std::string> resources = host::SealedResourcesOfCopyAt(copy, written);
  // Failing to derive the resources digest or the identity returns nothing instead of throwing,
  // unlike the scan above.
  if (!resources) return std::nullopt;
  const std::optional<std::string> unique = host::ReadUniqueCodeIdentityAt(copy);
  if (!unique || unique->empty()) return std::nullopt;
  return SealOf(*resources, *unique);
}

}  // namespace installer

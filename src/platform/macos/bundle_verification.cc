#include "platform/macos/bundle_verification.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <optional>
#include <system_error>

#include "common/preflight_error.h"
#include "common/unique_fd.h"
#include "manifest/artifact_rules.h"
#include "manifest/host_support.h"
#include "manifest/version_rules.h"
#include "platform/host/code_signature.h"
#include "platform/host/full_flush.h"
#include "platform/macos/mac_code.h"
#include "platform/macos/property_list.h"
#include "primitives/sha256.h"

namespace installer {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kUnsafeBits = S_ISUID | S_ISGID | S_IWGRP | S_IWOTH;

[[noreturn]] void Throw(const char* code, const char* message) {
  throw PreflightError(code, message, true);
}

[[noreturn]] void ThrowInvalid(const char* message) { Throw("bundle-invalid", message); }

// ---- Info.plist ----

// The Info.plist's top-level dictionary; an unreadable or refused file reads as empty.
PlistDictionary ReadInfoDictionary(const fs::path& path) {
  return ReadPropertyListFile(path).value_or(PlistDictionary());
}

// A value that is absent or not a string reads as "".
std::string StringOf(const PlistDictionary& info, const char* key) {
  const auto it = info.find(key);
  return it == info.end() || !it->second ? std::string() : *it->second;
}

// 1 to 5 decimal digits, no leading zero, below 65536.
bool ValidBuildNumber(const std::string& build) {
  if (build.empty() || build.size() > 5 || build[0] == '0') return false;
  unsigned value = 0;
  for (const char c : build) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value < 65536;
}

bool ValidExecutableName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && fs::path(name).filename().native() == name;
}

// ---- tree walk ----

void CheckLink(const fs::path& link, const fs::path& canonical_bundle) {
  std::error_code error;
  const fs::path target = fs::read_symlink(link, error);
  if (error || target.has_root_directory()) {
    ThrowInvalid("应用链接越出 bundle 或指向缺失成员。");
  }
  const fs::path resolved = fs::weakly_canonical(link, error);
  if (error) ThrowInvalid("应用链接越出 bundle 或指向缺失成员。");
  const fs::path relative = resolved.lexically_relative(canonical_bundle);
  if (relative.empty() || *relative.begin() == ".." || !fs::exists(resolved, error)) {
    ThrowInvalid("应用链接越出 bundle 或指向缺失成员。");
  }
}

void SyncMember(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) Throw("install-sync", "无法同步应用成员。");
  SyncDescriptor(fd.get());
}

}  // namespace

void SyncDescriptor(int fd) {
  const host::FlushErrors errors = host::FlushToStableStorage(fd);
  if (errors.sync != 0) Throw("install-sync", "同步安装记录失败。");
  // Volumes that take no full flush are still flushed as far as they can be.
  const int full = errors.full_flush;
  if (full != 0 && full != EINVAL && full != ENOTSUP && full != ENOTTY) {
    Throw("install-sync", "同步持久化安装记录失败。");
  }
}

std::uint64_t ScanBundleTree(const fs::path& bundle, bool sync) {
  struct stat root {};
  if (::lstat(bundle.c_str(), &root) != 0 || !S_ISDIR(root.st_mode)) {
    ThrowInvalid("应用 bundle 无效。");
  }
  if ((root.st_mode & kUnsafeBits) != 0 || (root.st_mode & S_IROTH) == 0 ||
      (root.st_mode & S_IXOTH) == 0) {
    ThrowInvalid("应用 bundle 根权限不安全。");
  }
  std::error_code error;
  const fs::path canonical_bundle = fs::canonical(bundle, error);
  if (error) ThrowInvalid("应用 bundle 无效。");

  std::uint64_t total = 0;
  fs::recursive_directory_iterator it(bundle, fs::directory_options::none, error);
  if (error) ThrowInvalid("无法读取应用成员。");
  for (const fs::recursive_directory_iterator end; it != end;) {
    const fs::path path = it->path();
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) ThrowInvalid("无法读取应用成员。");
    const mode_t mode = status.st_mode;
    const bool any_execute = (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    if ((mode & S_IROTH) == 0 || (S_ISDIR(mode) && (mode & S_IXOTH) == 0) ||
        (any_execute && (mode & S_IXOTH) == 0)) {
      ThrowInvalid("应用成员不具备普通用户读取或执行权限。");
    }
    if (!S_ISLNK(mode) && (mode & kUnsafeBits) != 0) ThrowInvalid("应用包含不安全的成员权限。");
    if (S_ISREG(mode)) {
      if (status.st_nlink != 1) ThrowInvalid("应用包含硬链接。");
      total = CheckedAdd(total, static_cast<std::uint64_t>(status.st_size));
      if (sync) SyncMember(path);
    } else if (S_ISLNK(mode)) {
      CheckLink(path, canonical_bundle);
    } else if (!S_ISDIR(mode)) {
      ThrowInvalid("应用包含特殊文件。");
    }
    it.increment(error);
    if (error) ThrowInvalid("无法读取应用成员。");
  }
  if (sync) {
    const UniqueFd folder(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) Throw("install-sync", "无法同步应用成员。");
    SyncDescriptor(folder.get());
  }
  return total;
}

BundleIdentity VerifyMacBundle(const fs::path& bundle, const MacPolicy& policy,
                               const std::string& expected_version) {
  const std::uint64_t size = ScanBundleTree(bundle, false);
  VerifyMacCode(bundle, MacRequirement(policy, false));

  const PlistDictionary info = ReadInfoDictionary(bundle / "Contents/Info.plist");
  const bool has_release_key = info.count("QXReleaseVersion") != 0;
  const std::string version =
      StringOf(info, has_release_key ? "QXReleaseVersion" : "CFBundleShortVersionString");
  ValidateVersion(version, false);
  const std::string build = StringOf(info, "CFBundleVersion");
  const bool build_ok = has_release_key ? ValidBuildNumber(build) : build == version;
  const std::string executable = StringOf(info, "CFBundleExecutable");
  if (StringOf(info, "CFBundleIdentifier") != policy.Identifier() || !build_ok ||
      StringOf(info, "CFBundleShortVersionString") != VersionCore(version) ||
      (!has_release_key && VersionChannel(version) != "stable") ||
      !ValidExecutableName(executable)) {
    Throw("bundle-identity", "应用 bundle 身份或版本合同不匹配。");
  }
  if (!expected_version.empty() && version != expected_version) {
    Throw("installed-version", "应用版本与固定清单不匹配。");
  }
  const fs::path entry = bundle / "Contents/MacOS" / executable;
  if (::access(entry.c_str(), X_OK) != 0) Throw("bundle-entry", "应用缺少可执行入口。");
  VerifyMacExecutableArchitecture(entry, NativeHost().arch);

  const std::atomic<bool> never_cancelled{false};
  const std::string resources_digest =
      FileSha256(bundle / "Contents/_CodeSignature/CodeResources", never_cancelled, nullptr);
  const std::optional<std::string> unique = host::ReadUniqueCodeIdentity(bundle);
  if (!unique) Throw("signature-invalid", "无法读取签名封印。");
  if (unique->empty()) Throw("signature-invalid", "签名缺少代码身份。");
  return {version, Sha256(resources_digest + *unique), size};
}

}  // namespace installer

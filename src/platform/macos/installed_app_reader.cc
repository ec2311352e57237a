#include "platform/macos/installed_app_reader.h"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/preflight_error.h"
#include "manifest/artifact_rules.h"
#include "manifest/version_rules.h"
#include "platform/macos/property_list.h"
#include "primitives/file_system_checks.h"
#include "primitives/inspection_io.h"
#include "primitives/install_path.h"
#include "primitives/mac_policy.h"
#include "primitives/path_identity.h"

namespace installer {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kJournalLimit = 16384;
constexpr std::int64_t kMacJournalSchema = 2;

[[noreturn]] void ThrowUnknown(const char* message) {
  throw PreflightError("installed-unknown", message, false);
}

// Present under its own name, a link included.
bool Exists(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

// Sizes of the regular files below `root`; links are neither followed nor counted.
void AddRegularFileBytes(const fs::path& root, PathInspection& inspection,
                         const std::atomic<bool>& cancel) {
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
    ThrowIfInspectionCancelled(cancel);
    if (it->is_symlink() || !it->is_regular_file()) continue;
    inspection.existing_bytes = CheckedAdd(inspection.existing_bytes, it->file_size());
  }
}

// The two values the reader needs from an Info.plist; a value that is absent or not a string
// stays empty, and so does everything of a file that cannot be read.
struct BundleInfo {
  std::optional<std::string> identifier;
  std::optional<std::string> version;
};

std::optional<std::string> Value(const PlistDictionary& dictionary, const std::string& key) {
  const auto found = dictionary.find(key);
  return found == dictionary.end() ? std::nullopt : found->second;
}

BundleInfo ParseInfoPlist(std::string_view bytes) {
  const std::optional<PlistDictionary> dictionary = ParsePropertyList(bytes);
  if (!dictionary) return {};
  BundleInfo info;
  info.identifier = Value(*dictionary, "CFBundleIdentifier");
  // The product's own release-version key wins whenever it is there, whatever its type.
  info.version =
      Value(*dictionary, dictionary->contains("QXReleaseVersion") ? "QXReleaseVersion"
                                                                  : "CFBundleShortVersionString");
  return info;
}

// An interrupted or running install: its journal names the version that was there before.
bool ReadWorkspace(const fs::path& workspace, const fs::path& target, PathInspection& inspection,
                   const std::string& product, const std::atomic<bool>& cancel) {
  if (IsLinkOrReparse(workspace)) ThrowUnknown("恢复目录不能为链接。");
  // A workspace of the privileged install step may be closed to us; it still is ours.
  if (::access(workspace.c_str(), R_OK | X_OK) != 0) return true;
  const fs::path journal_path = workspace / "journal.json";
  if (Exists(journal_path)) {
    if (IsLinkOrReparse(journal_path)) ThrowUnknown("恢复记录无效。");
    const std::optional<std::string> text = ReadBoundedRegularFile(journal_path, kJournalLimit);
    if (!text) ThrowUnknown("恢复记录无效。");
    const nlohmann::json journal = nlohmann::json::parse(*text);
    if (journal.value("schema", std::int64_t{0}) != kMacJournalSchema) return false;
    if (journal.at("target") != nlohmann::json(TargetLockIdentity(target)) ||
        journal.at("product") != nlohmann::json(product)) {
      ThrowUnknown("恢复记录身份不符。");
    }
    const std::string old_version = journal.at("old_version").get<std::string>();
    if (!old_version.empty()) {
      inspection.installed_version = old_version;
      ValidateVersion(old_version, false);
    }
  }
  AddRegularFileBytes(workspace, inspection, cancel);
  return true;
}

// An installed bundle of the product at the target.
bool ReadBundle(const fs::path& target, PathInspection& inspection, const std::string& product,
                const std::atomic<bool>& cancel) {
  const fs::path info_path = target / "Contents" / "Info.plist";
  if (!Exists(info_path)) return false;
  if (IsLinkOrReparse(target / "Contents") || IsLinkOrReparse(info_path)) {
    ThrowUnknown("应用信息文件无效。");
  }
  const std::optional<std::string> bytes =
      ReadBoundedRegularFile(info_path, kPropertyListByteLimit);
  if (!bytes) ThrowUnknown("应用信息文件无效。");
  const BundleInfo info = ParseInfoPlist(*bytes);
  const MacPolicy policy{product, ""};
  if (info.identifier != policy.Identifier() || !info.version) {
    ThrowUnknown("安装目录已有其他产品。");
  }
  inspection.installed_version = *info.version;
  ValidateVersion(*info.version, false);
  AddRegularFileBytes(target, inspection, cancel);
  return true;
}

}  // namespace

bool ReadMacInstalled(PathInspection& inspection, const std::string& product,
                      const std::atomic<bool>& cancel) {
  const fs::path target = inspection.target;
  const fs::path workspace = InstallWorkspace(target, product);
  if (Exists(workspace)) return ReadWorkspace(workspace, target, inspection, product, cancel);
  return ReadBundle(target, inspection, product, cancel);
}

}  // namespace installer

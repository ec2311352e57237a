#include "preflight/path_inspection.h"

#include <optional>
#include <system_error>

#include "common/preflight_error.h"
#include "download/cache_pruning.h"
#include "manifest/version_rules.h"
#include "platform/host/temp_directory.h"
#include "platform/macos/installed_app_reader.h"
#include "preflight/install_record.h"
#include "preflight/workspace_journal.h"
#include "primitives/file_system_checks.h"
#include "primitives/inspection_io.h"
#include "primitives/install_path.h"
#include "primitives/path_identity.h"
#include "primitives/volume_space.h"

namespace installer {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void Throw(const char* code, const std::string& message, bool retryable = false) {
  throw PreflightError(code, message, retryable);
}

bool Exists(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

// Absolute, "." and ".." resolved, links of the existing part resolved, no trailing "/".
fs::path Canonical(const fs::path& path) {
  fs::path canonical = fs::weakly_canonical(fs::absolute(path));
  if (!canonical.has_filename() && canonical.has_relative_path()) {
    canonical = canonical.parent_path();
  }
  return canonical;
}

// The path itself when it exists (it must be a folder), else the closest existing folder
// above it: where the missing part would be created, and whose volume receives it.
fs::path NearestExistingFolder(const fs::path& path) {
  fs::path current = path;
  for (;;) {
    if (current.empty()) Throw("path-invalid", "找不到目标卷。");
    const fs::file_status status = fs::symlink_status(current);
    if (fs::exists(status)) {
      if (!fs::is_directory(status)) Throw("path-invalid", "路径中的已有组件不是目录。");
      return current;
    }
    const fs::path parent = current.parent_path();
    if (parent == current) Throw("path-invalid", "找不到目标卷。");
    current = parent;
  }
}

// True when the identity `inner` lies below the identity `outer`.
bool IsBelow(const std::string& inner, const std::string& outer) {
  // The root's identity already ends with the separator.
  const std::string prefix = outer == "/" ? outer : outer + "/";
  return inner.size() > prefix.size() && inner.compare(0, prefix.size(), prefix) == 0;
}

struct CacheFolders {
  fs::path existing;            // nearest existing folder of the cache directory
  std::string target_identity;  // identity of the install target
};

// Fills the cache fields; checks that cache and product do not nest.
CacheFolders InspectCacheDirectory(PathInspection& inspection, const fs::path& cache_directory) {
  if (!cache_directory.is_absolute()) Throw("cache-invalid", "缓存目录必须是绝对路径。");
  if (PathContainsLinkOrReparse(cache_directory)) {
    Throw("cache-invalid", "下载缓存目录 " + cache_directory.native() +
                               " 经过符号链接或目录联接。请点击重试，选择“更换下载缓存目录”。");
  }
  inspection.cache_directory = Canonical(cache_directory);
  const fs::path existing = NearestExistingFolder(inspection.cache_directory);
  if (!CanWriteDirectory(existing)) Throw("cache-unwritable", "下载缓存目录不可写。");
  const std::string target_identity = TargetLockIdentity(inspection.target);
  const std::string cache_identity = TargetLockIdentity(inspection.cache_directory);
  if (cache_identity == target_identity || IsBelow(cache_identity, target_identity) ||
      IsBelow(target_identity, cache_identity)) {
    Throw("cache-invalid", "缓存与产品目录不能互相嵌套。");
  }
  return {existing, target_identity};
}

// What is already at the target: the platform reader first, then the generic readers of an
// install workspace or of the install record.
void ReadExistingInstallation(PathInspection& inspection, const std::string& product,
                              const std::string& target_identity, bool windows_host,
                              const std::atomic<bool>& cancel) {
  if (ReadMacInstalled(inspection, product, cancel)) return;
  const fs::path workspace = InstallWorkspace(inspection.target, product);
  if (Exists(workspace)) {
    ReadWorkspaceJournal(inspection, workspace, target_identity, cancel);
    return;
  }
  if (!Exists(inspection.target) || fs::is_empty(inspection.target)) return;  // fresh install
  ReadInstallRecord(inspection, product, windows_host, cancel);
}

VolumeSpace InspectTemporaryVolume(const Host& host) {
  const bool windows = host.platform == "windows";
  std::optional<fs::path> folder;
  try {
    folder = host.platform == "macos" ? fs::path(host::kSystemTemporaryDirectory)
                                      : fs::temp_directory_path();
    return InspectVolume(*folder);
  } catch (const std::exception&) {
    Throw("temp-unavailable",
          std::string("无法使用系统临时目录") + (folder ? " " + folder->native() : "") +
              (windows ? "。请确认 TEMP 和 TMP 环境变量指向本机可写的磁盘后重试。"
                       : "。请检查该目录所在的磁盘后重试。"),
          true);
  }
}

PathInspection Inspect(const std::string& location, const fs::path& cache_directory,
                       const Host& host, const std::atomic<bool>& cancel,
                       const std::string& product, const std::string& manifest_text) {
  const bool windows = host.platform == "windows";
  ValidateInstallPath(location, host.platform);
  ThrowIfInspectionCancelled(cancel);

  const fs::path target = InstallTarget(location, host.platform, product);
  if (PathContainsLinkOrReparse(target)) {
    Throw("path-link", "安装目录不能经过符号链接或重解析点。");
  }
  PathInspection inspection;
  inspection.target = Canonical(target);
  // Whoever else may change a folder on the way can swap the application between its checks
  // and its start, or any time later; installing with administrator rights would not change
  // that.
  if (PathOpenToOtherUsers(inspection.target) ||
      OpenToOtherUsers(InstallWorkspace(inspection.target, product))) {
    Throw("path-permission",
          "安装目录或其上级目录属于其他用户或可被其他用户修改，请选择其他安装目录。");
  }
  const fs::path install_existing = NearestExistingFolder(inspection.target);
  // Creating the bundle, or replacing it, writes to the folder above it as well.
  inspection.needs_elevation =
      !(CanWriteDirectory(install_existing) &&
        CanWriteDirectory(NearestExistingFolder(inspection.target.parent_path())));
  ThrowIfInspectionCancelled(cancel);

  const CacheFolders cache = InspectCacheDirectory(inspection, cache_directory);
  ThrowIfInspectionCancelled(cancel);

  ReadExistingInstallation(inspection, product, cache.target_identity, windows, cancel);
  ThrowIfInspectionCancelled(cancel);

  if (IsLinkOrReparse(inspection.cache_directory / "downloads-v1")) {
    Throw("cache-invalid", "下载缓存目录不能是链接或重解析点。");
  }
  if (!manifest_text.empty()) {
    PruneObsoleteDownloads(inspection, manifest_text, cancel, product);
  }
  ThrowIfInspectionCancelled(cancel);

  inspection.install_volume = InspectVolume(install_existing);
  inspection.cache_volume = InspectVolume(cache.existing);
  if (windows && !inspection.install_volume.keeps_permissions) {
    Throw("path-volume", inspection.install_volume.mount_point +
                             " 无法保存 Windows 安装权限。请选择 NTFS 安装目录。");
  }
  inspection.temp_volume = InspectTemporaryVolume(host);
  return inspection;
}

}  // namespace

PathInspection InspectPaths(const std::string& location, const fs::path& cache_directory,
                            const Host& host, const std::atomic<bool>& cancel,
                            const std::string& product, const std::string& manifest_text) {
  try {
    return Inspect(location, cache_directory, host, cancel, product, manifest_text);
  } catch (const std::system_error&) {
    // File-system failures that no step reports in its own words.
    Throw("path-inaccessible", "无法读取安装目录或缓存的空间、权限和文件信息。");
  }
}

}  // namespace installer

/*
 * Re-checks a downloaded package set just before install, and guards install inputs and targets.
 * VerifyDownloadSet tests the package contract first. It then walks download files and declared
 * files together by index, checking each file's link-free path, directory, name, lstat size and
 * finally SHA-256. The digest comes from the caller's digester when it gives one, else from
 * hashing the file. Progress is the share of all declared bytes hashed so far; any mismatch is
 * thrown as a PreflightError.
 */
#include "install_rules/preinstall_verification.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "common/preflight_error.h"
#include "common/vendor.h"
#include "manifest/artifact_rules.h"
#include "primitives/file_system_checks.h"
#include "primitives/sha256.h"

namespace installer {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIsolationFolder = "OrdaneInstallerTest";

[[noreturn]] void ThrowContract() {
  throw PreflightError("install-contract", "安装包产品、版本或文件合同无效。", false);
}

[[noreturn]] void ThrowChanged() {
  throw PreflightError("artifact-changed", "执行前安装制品缺损或已改变，请重新下载。", true);
}

// A Windows package may carry any number of files; a macOS package must be a single dmg.
bool PackageContractHolds(const ReleasePackage& package) {
  if (package.platform == "windows") return package.arch == "x64" && package.format == "nsis";
  if (package.platform == "macos") {
    return (package.arch == "arm64" || package.arch == "x86_64") && package.format == "dmg" &&
           package.files.size() == 1;
  }
  return false;
}

}  // namespace

// Install worker thread.
void VerifyDownloadSet(const DownloadResult& download, const std::atomic<bool>& cancel,
                       const std::function<void(double)>& progress) {
  // An empty digester sends every file through FileSha256.
  VerifyDownloadSet(download, cancel, progress, {});
}

void VerifyDownloadSet(const DownloadResult& download, const std::atomic<bool>& cancel,
                       const std::function<void(double)>& progress,
                       const DownloadDigester& digester) {
  // The emptiness check also guards front() below, and equal counts let download file i pair with
  // declared file i.
  if (!download.preflight || download.files.empty()) ThrowContract();
  const ReleasePackage& package = download.preflight->package;
  if (download.files.size() != package.files.size()) ThrowContract();
  if (!PackageContractHolds(package)) ThrowContract();

  std::uint64_t total = 0;
  // CheckedAdd raises space-overflow rather than letting the byte total wrap.
  for (const ReleaseFile& file : package.files) total = CheckedAdd(total, file.bytes);
  std::uint64_t done = 0;
  const fs::path directory = download.files.front().parent_path();

  for (std::size_t index = 0; index < download.files.size(); ++index) {
    const fs::path& path = download.files[index];
    const ReleaseFile& declared = package.files[index];
    SafePath(path, true);
    // Every file must sit directly in the first file's directory under exactly its declared name.
    if (!path.is_absolute() || path.parent_path() != directory ||
        path.filename() != fs::path(declared.name)) {
      ThrowContract();
    }
    // A file of the wrong size is refused without reading it.
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 ||
        static_cast<std::uint64_t>(status.st_size) != declared.bytes) {
      ThrowChanged();
    }
    std::function<void(std::uint64_t)> adapter;
    // Left empty when the total is zero or nobody listens, so the division never sees a zero
    // total. Example: files of 100 and 300 bytes, with 150 of the second hashed, report (100 +
    // 150) / 400 = 0.625; min caps a read past the declared size.
    if (total != 0 && progress) {
      adapter = [&](std::uint64_t hashed) {
        progress(static_cast<double>(done + std::min(hashed, declared.bytes)) /
                 static_cast<double>(total));
      };
    }
    std::optional<std::string> digest;
    if (digester) digest = digester(index, adapter);
    // When the digester gives nothing, the file is read here; this is the only hashing path that
    // is handed `cancel`.
    if (!digest) digest = FileSha256(path, cancel, adapter);
    if (*digest != declared.sha256) ThrowChanged();
    done += declared.bytes;
  }
}

void ValidateProductTarget(const std::string& product, const fs::path& target) {
  // The main product may go anywhere; any product other than the two known ones is a contract
  // error.
  if (product == vendor::kProduct) return;
  if (product != vendor::kTestProduct) ThrowContract();
  // Judged on the lexically normal form: a folder that the path leaves again with ".." does
  // not hold the target.
  for (const fs::path& component : target.lexically_normal()) {
    if (component.native() == kIsolationFolder) return;
  }
  throw PreflightError("test-isolation", "测试产品仅允许安装到 OrdaneInstallerTest 隔离目录下。",
                       false);
}

void SafePath(const fs::path& path, bool require_regular_file) {
  if (PathContainsLinkOrReparse(path)) {
    throw PreflightError("install-path", "安装路径含链接或重解析点。", false);
  }
  if (!require_regular_file) return;
  struct stat status {};
  // lstat does not follow a final symlink, so a link never counts as a regular file here; a link
  // count above one refuses hard-linked files.
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1) {
    throw PreflightError("install-path", "安装成员必须为独立普通文件。", false);
  }
}

}  // namespace installer

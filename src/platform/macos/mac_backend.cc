#include "platform/macos/mac_backend.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "common/durable_file.h"
#include "common/preflight_error.h"
#include "common/unique_fd.h"
#include "install_rules/preinstall_verification.h"
#include "platform/host/administrator.h"
#include "platform/host/temp_directory.h"
#include "platform/macos/app_control.h"
#include "platform/macos/authorization_script.h"
#include "platform/macos/held_directory.h"
#include "platform/macos/image_install.h"
#include "platform/macos/image_mount.h"
#include "platform/macos/mac_code.h"
#include "primitives/file_system_checks.h"
#include "primitives/install_path.h"
#include "primitives/sha256.h"

namespace installer {
namespace {

namespace fs = std::filesystem;

// The user's private temporary folder allows paths of this many bytes with the terminator.
constexpr std::size_t kTemporaryPathLimit = 1024;

struct Release {
  fs::path image;
  fs::path target;
  std::string version;
  std::string digest;
};

// The values every step takes from the download; VerifyDownloadSet has checked their shape.
Release ReleaseOf(const DownloadResult& download) {
  if (!download.preflight || download.files.empty() || download.preflight->package.files.empty()) {
    throw PreflightError("install-contract", "安装包产品、版本或文件合同无效。");
  }
  return Release{download.files.front(), download.preflight->inspection.target,
                 download.preflight->manifest.version,
                 download.preflight->package.files.front().sha256};
}

// What a prepared volume was made for, so that it serves only an install of the same release.
std::string PreparedKey(const Release& release) {
  using namespace std::string_literals;
  return release.image.string() + "\0"s + release.target.string() + "\0"s + release.version +
         "\0"s + release.digest;
}

// Whether the folder at `target` (a final link not followed) is the one named `identity`.
bool FolderStillAt(const fs::path& target, const std::string& identity) {
  try {
    return !identity.empty() && DirectoryIdentityAt(AT_FDCWD, target.c_str()) == identity;
  } catch (const std::exception&) {
    return false;  // whatever is there now is verified in full
  }
}

PreflightError StageError(const char* message) { return PreflightError("helper-stage", message); }

// Creates the file `path` (never an existing one, never through a link) holding `bytes`.
bool WriteNewFile(const fs::path& path, std::string_view bytes, mode_t mode) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  return file.valid() && ::fchmod(file.get(), mode) == 0 && WriteWhole(file.get(), bytes) &&
         file.Close();
}

// The helper's stage folder, removed with everything in it on every way out of Install.
class StageFolder {
 public:
  explicit StageFolder(fs::path path) : path_(std::move(path)) {}
  ~StageFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  StageFolder(const StageFolder&) = delete;
  StageFolder& operator=(const StageFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

MacBackend::MacBackend(MacPolicy policy, fs::path helper, std::vector<std::string> runner)
    : policy_(std::move(policy)),
      helper_(std::move(helper)),
      runner_(runner.empty() ? host::AdministratorRunner() : std::move(runner)) {}

void MacBackend::Prepare(const DownloadResult& download, const std::atomic<bool>& cancel) {
  if (::getuid() == 0 || ::geteuid() != ::getuid()) {
    throw PreflightError("installer-privilege", "安装器必须以普通用户运行。");
  }
  // A retry starts from scratch: the volume of an earlier Prepare is detached first.
  prepared_.reset();
  installed_.reset();
  // The image is read once: the copy into its private snapshot serves the download set's
  // check with the digest of the bytes it wrote, which are the bytes mounted later.
  std::optional<ImageMount> snapshot;
  std::string written;
  const DownloadDigester digester =
      [&](std::size_t index,
          const std::function<void(std::uint64_t)>& copied) -> std::optional<std::string> {
    if (index != 0) return std::nullopt;
    try {
      snapshot.emplace(SnapshotImage(download.files.front(), download.preflight->inspection.target,
                                     cancel, copied, written));
      return written;
    } catch (const std::exception&) {
      // Hashed as usual instead; the snapshot meets the same failure again in its turn, after
      // the checks that come first.
      snapshot.reset();
      return std::nullopt;
    }
  };
  VerifyDownloadSet(download, cancel, progress, digester);
  const Release release = ReleaseOf(download);
  ValidateProductTarget(policy_.product_id, release.target);
  if (download.preflight->manifest.product != policy_.product_id) {
    throw PreflightError("product-mismatch", "清单不是本产品。");
  }
  if (!snapshot) {
    // The check hashed the file itself: the snapshot is taken now, and its failure reported in
    // this turn. A cancel is answered once Prepare returns, as before the copy served the check.
    const std::atomic<bool> never_cancelled(false);
    snapshot.emplace(SnapshotImage(release.image, release.target, never_cancelled, {}, written));
  }
  auto prepared = std::make_unique<PreparedMacImage>(
      PrepareMacImage(std::move(*snapshot), written, release.digest, policy_, release.version));
  expected_ = prepared->bundle.identity;
  prepared_ = std::move(prepared);
  prepared_for_ = PreparedKey(release);
}

bool MacBackend::NeedsPrivilege(const DownloadResult& download) {
  return NeedsMacPrivilege(ReleaseOf(download).target, policy_.product_id);
}

bool NeedsMacPrivilege(const fs::path& target, const std::string& product) {
  fs::path existing = target.parent_path();
  std::error_code error;
  while (!fs::exists(fs::symlink_status(existing, error)) && existing.has_relative_path()) {
    existing = existing.parent_path();
  }
  if (!CanWriteDirectory(existing)) return true;

  if (fs::exists(fs::symlink_status(target, error))) {
    if (!CanWriteDirectory(target)) return true;
    // Links are neither followed nor tested: what they reach is not replaced.
    fs::recursive_directory_iterator walk(target, error), end;
    for (; !error && walk != end; walk.increment(error)) {
      if (walk->symlink_status(error).type() == fs::file_type::directory &&
          !CanWriteDirectory(walk->path())) {
        return true;
      }
    }
    if (error) return true;  // a folder this user cannot read is not this user's to replace
  }

  struct stat status {};
  const fs::path workspace = InstallWorkspace(target, product);
  if (::lstat(workspace.c_str(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw PreflightError("recovery-owner", "无法读取恢复目录。");
  }
  return status.st_uid != ::geteuid();
}

std::uint32_t MacBackend::Install(const DownloadResult& download,
                                  const std::function<void()>& started) {
  std::unique_ptr<PreparedMacImage> prepared = std::move(prepared_);
  installed_.reset();
  const Release release = ReleaseOf(download);
  if (prepared && prepared_for_ != PreparedKey(release)) prepared.reset();
  QuitMacApplication(release.target, policy_);
  if (NeedsPrivilege(download)) {
    // The helper takes its own snapshot and lock, as root: this user's volume goes first.
    prepared.reset();
    return InstallAsAdministrator(download, started);
  }
  if (started) started();
  installed_ =
      prepared ? InstallPreparedMacImage(*prepared, release.target, policy_, release.version, {})
               : InstallMacImage(release.image, release.target, policy_, release.version,
                                 release.digest, {});
  installed_for_ = PreparedKey(release);
  return 0;
}

std::uint32_t MacBackend::InstallAsAdministrator(const DownloadResult& download,
                                                 const std::function<void()>& started) {
  const Release release = ReleaseOf(download);
  SafePath(helper_, true);
  // Read once: the signature is checked, the pin taken and the stage written from these very
  // bytes, so a file swapped in later on either side is refused by the administrator's pin.
  const std::string helper = ReadVerifiedMacExecutable(helper_, MacRequirement(policy_, true));
  const std::string pinned = Sha256(helper);

  const std::optional<std::string> temporary = host::UserTemporaryDirectory();
  if (!temporary || temporary->size() + 1 >= kTemporaryPathLimit) {
    throw StageError("无法取得用户临时目录。");
  }
  std::string name = *temporary + "ordane-helper-stage-XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) throw StageError("无法创建 helper 暂存目录。");
  const StageFolder stage{fs::path(name)};

  // Data only: no attribute of the shipped file travels with the copy.
  const fs::path staged = stage.path() / "helper";
  if (!WriteNewFile(staged, helper, 0755)) throw StageError("无法暂存 helper。");

  // The helper asks only this user's programs to quit.
  const std::vector<std::string> arguments = {
      "install",       release.image.string(), release.target.string(),
      release.version, release.digest,         std::to_string(::getuid())};
  const std::string text =
      host::RunAsAdministrator(runner_, AdministratorHelperScript(staged, arguments, pinned));
  if (text.starts_with("ERROR:-128")) return 1;
  if (!text.starts_with("OK:installed")) {
    throw PreflightError("authorization-install", AuthorizationFailureMessage(text));
  }
  if (started) started();
  return 0;
}

void MacBackend::VerifyInstalled(const DownloadResult& download) {
  const Release release = ReleaseOf(download);
  // Installed in this process: the transaction checked this very folder at the target against
  // the expected seal just before it committed. Only a folder put there since is read again;
  // the check before launch reads the bundle once more.
  if (installed_ && expected_ && installed_->seal == expected_->seal &&
      installed_for_ == PreparedKey(release) && FolderStillAt(release.target, installed_->folder)) {
    return;
  }
  const BundleIdentity installed = VerifyMacBundle(release.target, policy_, release.version);
  if (!expected_ || installed.seal != expected_->seal) {
    throw PreflightError("installed-mismatch", "落地应用封印不匹配。");
  }
}

void MacBackend::Launch(const DownloadResult& download) {
  const Release release = ReleaseOf(download);
  LaunchMacApplication(release.target, policy_, release.version);
}

std::unique_ptr<InstallBackend> MakeMacInstallBackend(MacPolicy policy, fs::path helper,
                                                      std::vector<std::string> runner) {
  return std::make_unique<MacBackend>(std::move(policy), std::move(helper), std::move(runner));
}

}  // namespace installer

/*
 * Copies a downloaded disk image into a private temporary folder while hashing it, and mounts that
 * copy read-only only once the hash equals the expected digest. SnapshotImage takes a lock tied to
 * the target, sweeps folders that earlier runs of the same user left for the same target, creates
 * the folder with an flock-held lock file, and copies the image into it. MountSnapshot then
 * attaches the copy. An ImageMount owns the folder, both locks and the mounted flag; DetachImage,
 * called directly or by the destructor, detaches with retries and removes the folder.
 * TransferQuarantineTo carries the snapshot's quarantine attribute onto a staged folder.
 */
#include "platform/macos/image_mount.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

#include "common/preflight_error.h"
#include "common/unique_fd.h"
#include "install_rules/preinstall_verification.h"
#include "manifest/artifact_rules.h"
#include "platform/host/disk_image.h"
#include "platform/host/file_copy.h"
#include "platform/host/temp_directory.h"
#include "primitives/path_identity.h"
#include "primitives/sha256.h"
#include "primitives/sha256_copy.h"
#include "primitives/volume_space.h"

namespace installer {
namespace {

namespace fs = std::filesystem;

// Added to the image's size in the space check: a 1,000,000,000-byte image needs 1,004,194,304
// available bytes.
constexpr std::uint64_t kSnapshotReserve = 4194304;
constexpr int kDetachAttempts = 3;
constexpr std::chrono::milliseconds kDetachPause(200);
// Largest quarantine value carried over; the system writes a short line.
constexpr std::size_t kQuarantineLimit = 4096;

PreflightError ImageError(const char* code, const char* message) {
  return PreflightError(code, message, true);
}

// Only a mount whose reported mount point is exactly this path counts, so a path that is merely
// inside another mount is not detached.
bool IsMountedAt(const fs::path& volume) {
  const std::optional<host::MountReport> report = host::ReadMountReport(volume.string());
  return report && report->mount_point == volume.string();
}

// Removes one folder left by an interrupted run, unless another live run holds its lock.
void SweepLeftover(const fs::path& folder) {
  struct stat status {};
  // Only a real folder of the effective user with mode exactly 0700, as mkdtemp makes it, is
  // swept; anything else with the prefix is left untouched.
  if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_uid != ::geteuid() || (status.st_mode & 07777) != 0700) {
    return;
  }
  // Any name besides the lock, the volume folder and the snapshot stops the sweep with an error,
  // so nothing unexpected is deleted.
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name != kImageLockName && name != kImageVolumeName && name != kImageSnapshotName) {
      throw ImageError("image-temp", "镜像恢复目录包含未知内容，保留现场。");
    }
  }
  const UniqueFd lock(::open((folder / kImageLockName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // Another run holding the lock is alive and keeps its folder; a lock file that cannot be opened
  // does not stop the sweep.
  if (lock.valid() && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return;
  const fs::path volume = folder / kImageVolumeName;
  if (IsMountedAt(volume) && host::DetachDiskImage(volume.string()) != 0) {
    throw ImageError("image-cleanup", "中断后的镜像仍被占用。");
  }
  fs::remove_all(folder);
}

// Copies exactly `size` bytes of the open image and its extended attributes to the new file
// `snapshot`, never overwriting and never following a link. Returns the SHA-256 of the bytes
// as they were written: the snapshot is read once, by the copy.
std::optional<std::string> CopySnapshot(int image, std::uint64_t size, const fs::path& snapshot,
                                        const std::atomic<bool>& cancel,
                                        const std::function<void(std::uint64_t)>& progress) {
  // O_EXCL and O_NOFOLLOW: an existing file or a link at this name makes the copy fail instead of
  // writing through it.
  UniqueFd to(::open(snapshot.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!to.valid()) return std::nullopt;
  std::optional<std::string> digest = CopyWithSha256(image, to.get(), size, cancel, progress);
  // Close is checked because a write error can be reported only there; any failure gives nothing,
  // which the caller turns into "image-copy".
  if (!digest || !host::CopyFileAttributes(image, to.get()) || !to.Close()) return std::nullopt;
  return digest;
}

void SweepLeftovers(const std::string& prefix) {
  std::vector<fs::path> leftovers;
  // Names are collected first and swept afterwards, so removing folders does not disturb the
  // directory iteration.
  for (const fs::directory_entry& entry : fs::directory_iterator(host::kSystemTemporaryDirectory)) {
    if (entry.path().filename().string().starts_with(prefix)) leftovers.push_back(entry.path());
  }
  for (const fs::path& folder : leftovers) SweepLeftover(folder);
}

}  // namespace

// The source's dir and mounted are cleared, so its destructor neither detaches the volume nor
// removes the folder now owned here.
ImageMount::ImageMount(ImageMount&& other) noexcept
    : dir(std::move(other.dir)),
      mounted(other.mounted),
      lock_fd(std::move(other.lock_fd)),
      lock(std::move(other.lock)) {
  other.dir.clear();
  other.mounted = false;
}

ImageMount::~ImageMount() {
  try {
    DetachImage(*this);
  } catch (...) {
    // Destruction runs on failure paths; the next run's sweep finishes what is left.
  }
}

std::string ImageFolderPrefix(const fs::path& target) {
  // Ties the folder name to the effective user and to the target, through the first 24 characters
  // of the SHA-256 of its lock identity, so a sweep only reaches folders of the same user and
  // target.
  return "ordane-image-" + std::to_string(::geteuid()) + "-" +
         Sha256(TargetLockIdentity(target)).substr(0, 24) + "-";
}

ImageMount MountImage(const fs::path& image, const std::string& digest, const fs::path& target) {
  const std::atomic<bool> never_cancelled(false);
  std::string written;
  ImageMount mount = SnapshotImage(image, target, never_cancelled, {}, written);
  MountSnapshot(mount, written, digest);
  return mount;
}

ImageMount SnapshotImage(const fs::path& image, const fs::path& target,
                         const std::atomic<bool>& cancel,
                         const std::function<void(std::uint64_t)>& progress, std::string& written) {
  ImageMount mount;
  fs::path image_target = target;
  image_target += ".macos-image";
  // Taken before the sweep and kept in the mount, so it is held for as long as the ImageMount
  // lives.
  mount.lock = std::make_unique<TargetLock>(image_target);

  const std::string prefix = ImageFolderPrefix(target);
  // Sweeping before mkdtemp means the folder created below is never among the leftovers.
  SweepLeftovers(prefix);

  std::string name = std::string(host::kSystemTemporaryDirectory) + "/" + prefix + "XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) {
    throw ImageError("image-temp", "无法创建镜像私有目录。");
  }
  mount.dir = name;

  // This flock is what SweepLeftover tests: while this run holds it, another run leaves the folder
  // alone.
  mount.lock_fd = UniqueFd(::open((mount.dir / kImageLockName).c_str(),
                                  O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!mount.lock_fd.valid() || ::flock(mount.lock_fd.get(), LOCK_EX | LOCK_NB) != 0) {
    throw ImageError("image-temp", "无法锁定镜像私有目录。");
  }

  SafePath(image, true);

  // The size seen on the opened image bounds the space check and the copy alike: an image its
  // owner keeps growing is refused, never copied until the volume is full.
  const UniqueFd source(::open(image.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened {};
  if (!source.valid() || ::fstat(source.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
    throw ImageError("image-copy", "无法快照已下载镜像。");
  }
  const auto size = static_cast<std::uint64_t>(opened.st_size);
  const VolumeSpace volume = InspectVolume(mount.dir);
  if (CheckedAdd(size, kSnapshotReserve) > volume.available_bytes) {
    throw ImageError("image-space", "镜像私有快照所在卷空间不足。");
  }

  const fs::path snapshot = mount.dir / kImageSnapshotName;
  const std::optional<std::string> copied =
      CopySnapshot(source.get(), size, snapshot, cancel, progress);
  if (!copied) throw ImageError("image-copy", "无法快照已下载镜像。");
  // The caller compares this hash of the bytes written with the expected digest in MountSnapshot,
  // so a download changed after the copy has no effect on the mount.
  written = *copied;
  return mount;
}

void MountSnapshot(ImageMount& mount, const std::string& written, const std::string& digest) {
  if (written != digest) {
    throw ImageError("artifact-changed", "镜像快照摘要与固定清单不符。");
  }
  const fs::path snapshot = mount.dir / kImageSnapshotName;
  const fs::path volume_path = mount.dir / kImageVolumeName;
  // mkdir fails on an existing name, so an attach never lands on a folder that was already there.
  if (::mkdir(volume_path.c_str(), 0700) != 0) {
    throw fs::filesystem_error("mkdir", volume_path,
                               std::error_code(errno, std::generic_category()));
  }
  const int status = host::AttachDiskImage(snapshot.string(), volume_path.string());
  const std::optional<host::MountReport> report = host::ReadMountReport(volume_path.string());
  // Set before the status is checked, so a volume attached despite an error status is still
  // detached by DetachImage or the destructor.
  mount.mounted = report && report->mount_point == volume_path.string();
  if (status != 0 || !mount.mounted || !report->read_only) {
    throw ImageError("image-mount", "镜像损坏或未能只读挂载。");
  }
}

fs::path LocateImageBundle(const ImageMount& mount, const MacPolicy& policy) {
  const fs::path bundle = mount.dir / kImageVolumeName / policy.BundleName();
  struct stat status {};
  // lstat: a link at the bundle's name is refused like a missing bundle.
  if (::lstat(bundle.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    throw ImageError("bundle-missing", "镜像缺少本产品完整应用。");
  }
  return bundle;
}

void DetachImage(ImageMount& mount) {
  const fs::path volume = mount.dir / kImageVolumeName;
  // Up to 3 attempts with a 200 ms pause between them and none after the last, so at most 400 ms
  // of waiting before "image-cleanup".
  for (int attempt = 1; mount.mounted && attempt <= kDetachAttempts; ++attempt) {
    if (host::DetachDiskImage(volume.string()) == 0) {
      mount.mounted = false;
    } else if (attempt < kDetachAttempts) {
      std::this_thread::sleep_for(kDetachPause);
    }
  }
  if (mount.mounted) {
    throw ImageError("image-cleanup", "镜像仍被占用，无法卸载；请关闭占用后重试。");
  }
  // Clearing dir makes a second call, such as the destructor after an explicit detach, do nothing.
  if (!mount.dir.empty()) {
    fs::remove_all(mount.dir);
    mount.dir.clear();
  }
}

void TransferQuarantine(const fs::path& snapshot, const fs::path& staged) {
  const UniqueFd folder(::open(staged.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  TransferQuarantineTo(snapshot, folder.get());
}

void TransferQuarantineTo(const fs::path& snapshot, int staged) {
  // A first call with no buffer asks for the length only; ENODATA means the snapshot carries no
  // mark, and nothing is carried over.
  const ssize_t length = ::lgetxattr(snapshot.c_str(), host::kQuarantineAttribute, nullptr, 0);
  if (length < 0) {
    if (errno == ENODATA) return;
    throw ImageError("quarantine", "读取隔离标记失败。");
  }
  if (static_cast<std::size_t>(length) > kQuarantineLimit) {
    throw ImageError("quarantine", "读取隔离标记失败。");
  }
  // One byte more than reported: a value that grew between the two reads comes back longer, or as
  // ERANGE, and then fails the read != length test instead of being cut short.
  std::vector<char> value(static_cast<std::size_t>(length) + 1);
  const ssize_t read =
      ::lgetxattr(snapshot.c_str(), host::kQuarantineAttribute, value.data(), value.size());
  if (read < 0 && errno != ERANGE) throw ImageError("quarantine", "读取隔离标记失败。");
  if (read != length || ::fsetxattr(staged, host::kQuarantineAttribute, value.data(),
                                    static_cast<std::size_t>(length), 0) != 0) {
    throw ImageError("quarantine", "保留隔离标记失败。");
  }
}

}  // namespace installer

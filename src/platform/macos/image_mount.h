#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/unique_fd.h"
#include "primitives/mac_policy.h"
#include "primitives/target_lock.h"

namespace installer {

// One private folder of the installing user and, while mounted, the read-only volume of the
// image snapshot inside it. Destroying it detaches the volume and removes the folder (errors
// ignored), then releases the image lock and the folder lock.
struct ImageMount {
  ImageMount() = default;
  ImageMount(ImageMount&& other) noexcept;
  ImageMount& operator=(ImageMount&&) = delete;
  ImageMount(const ImageMount&) = delete;
  ImageMount& operator=(const ImageMount&) = delete;
  ~ImageMount();

  std::filesystem::path dir;         // empty once removed
  bool mounted = false;              // a volume is mounted at dir/"volume"
  UniqueFd lock_fd;                  // dir/"lock", exclusively locked
  std::unique_ptr<TargetLock> lock;  // the target's ".macos-image" lock
};

// Names inside the private folder.
inline constexpr const char* kImageLockName = "lock";
inline constexpr const char* kImageSnapshotName = "payload.dmg";
inline constexpr const char* kImageVolumeName = "volume";

// The name every private folder of this user and `target` begins with.
std::string ImageFolderPrefix(const std::filesystem::path& target);

// Sweeps folders left by interrupted runs, snapshots `image` into a new private folder,
// checks the snapshot against `digest` (lower-case hexadecimal SHA-256) and mounts it
// read-only. Raises PreflightError.
ImageMount MountImage(const std::filesystem::path& image, const std::string& digest,
                      const std::filesystem::path& target);

// The first half of MountImage: sweeps, makes the private folder and snapshots `image` into
// it, reporting the bytes copied so far through `progress` (may be empty); a set `cancel`
// stops the copy. Returns the folder, not yet mounted, and stores the SHA-256 of the snapshot
// as it was written in `written`. Raises PreflightError.
ImageMount SnapshotImage(const std::filesystem::path& image, const std::filesystem::path& target,
                         const std::atomic<bool>& cancel,
                         const std::function<void(std::uint64_t)>& progress, std::string& written);

// The second half: checks `written` against `digest` and mounts the snapshot read-only.
// Raises PreflightError.
void MountSnapshot(ImageMount& mount, const std::string& written, const std::string& digest);

// The product's bundle on the mounted volume. Raises "bundle-missing".
std::filesystem::path LocateImageBundle(const ImageMount& mount, const MacPolicy& policy);

// Detaches the volume (three attempts, 200 ms apart) and removes the private folder.
// Raises "image-cleanup", or the file system's error.
void DetachImage(ImageMount& mount);

// Carries the quarantine attribute of `snapshot`, when it has one, over to the folder `staged`
// (links not followed on either side). Raises "quarantine".
void TransferQuarantine(const std::filesystem::path& snapshot, const std::filesystem::path& staged);
// The same onto the folder held open as `staged`.
void TransferQuarantineTo(const std::filesystem::path& snapshot, int staged);

}  // namespace installer

#include "primitives/target_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

#include "common/preflight_error.h"
#include "manifest/artifact_rules.h"
#include "primitives/path_identity.h"
#include "primitives/sha256.h"

namespace installer {
namespace {

// Digests held by TargetLock objects of this process. Every constructor and destructor
// holds the mutex for its whole work.
struct Registry {
  std::mutex mutex;
  std::set<std::string> digests;
};

Registry& HeldTargets() {
  static Registry registry;
  return registry;
}

[[noreturn]] void ThrowHeldElsewhere() {
  throw PreflightError("instance-locked", "另一安装器持有此目录的实例锁，或锁文件不可访问。", true);
}

// Opens the lock file without following a link and without waiting on a FIFO planted in its
// place; -1 when it can be neither created nor opened.
int OpenLockFile(const std::filesystem::path& file) {
  const int created =
      ::open(file.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (created >= 0) {
    // The umask may have narrowed the mode; other users' installers must be able to open it.
    if (::fchmod(created, 0644) != 0) {
      ::close(created);
      return -1;
    }
    return created;
  }
  if (errno != EEXIST) return -1;
  return ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
}

}  // namespace

std::string TargetLockDigest(const std::filesystem::path& target) {
  return Sha256(TargetLockIdentity(target));
}

std::filesystem::path TargetLockFile(const std::string& digest) {
  return std::filesystem::path("/tmp") / ("ordane-morvel-installer-" + digest + ".lock");
}

TargetLock::TargetLock(const std::filesystem::path& target)
    : TargetLock(DigestTag{}, TargetLockDigest(target)) {}

TargetLock::TargetLock(DigestTag, std::string digest) : digest_(std::move(digest)) {
  Registry& registry = HeldTargets();
  const std::lock_guard<std::mutex> guard(registry.mutex);
  if (registry.digests.count(digest_) != 0) {
    throw PreflightError("instance-locked", "另一安装器正在操作此安装目录。", true);
  }
  // A stored digest names a file in a shared folder: anything but hex digits could lead
  // the name elsewhere.
  if (!ValidSha256(digest_)) ThrowHeldElsewhere();
  const int fd = OpenLockFile(TargetLockFile(digest_));
  if (fd < 0) ThrowHeldElsewhere();
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1 ||
      ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    ThrowHeldElsewhere();
  }
  descriptor_ = fd;
  registry.digests.insert(digest_);
}

TargetLock::~TargetLock() {
  Registry& registry = HeldTargets();
  const std::lock_guard<std::mutex> guard(registry.mutex);
  if (descriptor_ >= 0) {
    ::flock(descriptor_, LOCK_UN);
    ::close(descriptor_);
    registry.digests.erase(digest_);
  }
}

std::unique_ptr<TargetLock> TargetLock::TryForDigest(const std::string& digest) {
  if (!ValidSha256(digest)) return nullptr;
  try {
    return std::make_unique<TargetLock>(DigestTag{}, digest);
  } catch (const PreflightError& error) {
    if (error.code() == "instance-locked") return nullptr;
    throw;
  }
}

}  // namespace installer

#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace installer {

// Selects the TargetLock constructor that takes a digest computed elsewhere.
struct DigestTag {};

// Exclusive, non-blocking lock on an install target, held from construction to
// destruction. Processes exclude each other through a whole-file advisory lock on
// /tmp/ordane-morvel-installer-<digest>.lock; within the process a registry of held digests
// refuses a second lock. The lock ends with the process, so a crash leaves nothing held.
class TargetLock {
 public:
  // Locks the target at `target` (digest of its identity). Raises "instance-locked", or the
  // errors of the identity.
  explicit TargetLock(const std::filesystem::path& target);
  // Locks by a stored digest (64 lower-case hexadecimal digits). Raises "instance-locked".
  TargetLock(DigestTag, std::string digest);
  ~TargetLock();

  TargetLock(const TargetLock&) = delete;
  TargetLock& operator=(const TargetLock&) = delete;

  // A held lock, or nothing when the digest is malformed or the target is locked already.
  static std::unique_ptr<TargetLock> TryForDigest(const std::string& digest);

  const std::string& digest() const { return digest_; }

 private:
  std::string digest_;
  int descriptor_ = -1;
};

// The digest that names the lock of a target: SHA-256 of its identity.
std::string TargetLockDigest(const std::filesystem::path& target);

// The lock file of a digest.
std::filesystem::path TargetLockFile(const std::string& digest);

}  // namespace installer

#include "primitives/sha256.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/preflight_error.h"
#include "common/unique_fd.h"
#include "platform/host/read_ahead.h"
#include "platform/host/sha256_digest.h"
#include "primitives/file_system_checks.h"

namespace installer {
namespace {

[[noreturn]] void ThrowCancelled() { throw PreflightError("cancelled", "已取消下载校验。", false); }

[[noreturn]] void ThrowReadFailed() {
  throw PreflightError("disk-read", "读取下载文件失败。", true);
}

}  // namespace

std::string Sha256(std::string_view bytes) {
  host::Sha256Stream digest;
  digest.Update(bytes.data(), bytes.size());
  return digest.HexDigest();
}

std::string FileSha256(const std::filesystem::path& path, const std::atomic<bool>& cancel,
                       const std::function<void(std::uint64_t)>& progress) {
  CheckCacheMember(path);
  // Not following a link and not waiting on a FIFO that replaced the member after the check.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (file.get() < 0) throw PreflightError("disk-read", "无法读取下载文件。", true);
  return DescriptorSha256(file.get(), cancel, progress);
}

std::string DescriptorSha256(int fd, const std::atomic<bool>& cancel,
                             const std::function<void(std::uint64_t)>& progress) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    throw PreflightError("disk-read", "无法读取下载文件。", true);
  }
  if (!S_ISREG(status.st_mode) || status.st_nlink != 1) {
    throw PreflightError("cache-invalid", "缓存成员不是独立的普通文件。", false);
  }
  // Nothing is read, not even ahead, once the flag is set.
  if (cancel.load()) ThrowCancelled();
  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  if (start < 0) ThrowReadFailed();
  // The blocks are read on another thread while this one hashes the one before, so the
  // digest takes the time of the hashing alone; the end is wherever the file ends.
  const bool ahead = status.st_size - start >= static_cast<off_t>(host::kReadAheadFrom);
  host::BlockReader reader(fd, static_cast<std::uint64_t>(start), host::BlockReader::kToTheEnd, -1,
                           ahead);
  host::Sha256Stream digest;
  std::uint64_t total = 0;
  switch (host::DigestBlocks(reader, digest, cancel, nullptr, progress, total)) {
    case host::DigestEnd::kCancelled:
      ThrowCancelled();
    case host::DigestEnd::kUnreadable:
      ThrowReadFailed();
    case host::DigestEnd::kDone:
      break;
  }
  return digest.HexDigest();
}

}  // namespace installer

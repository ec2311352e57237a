#include "primitives/sha256_copy.h"

#include <unistd.h>

#include <cerrno>

#include "platform/host/read_ahead.h"
#include "platform/host/sha256_digest.h"

namespace installer {

std::optional<std::string> CopyWithSha256(int from, int to, std::uint64_t size,
                                          const std::atomic<bool>& cancel,
                                          const std::function<void(std::uint64_t)>& progress,
                                          bool write_back) {
  // Nothing is read or written once the flag is set.
  if (cancel.load()) {
    errno = ECANCELED;
    return std::nullopt;
  }
  std::uint64_t total = 0;
  host::Sha256Stream digest;
  {
    host::BlockReader reader(from, 0, size, to, size >= host::kReadAheadFrom, write_back);
    switch (host::DigestBlocks(reader, digest, cancel, nullptr, progress, total)) {
      case host::DigestEnd::kCancelled:
        errno = ECANCELED;
        return std::nullopt;
      case host::DigestEnd::kUnreadable:
        return std::nullopt;
      case host::DigestEnd::kDone:
        break;
    }
  }
  // Only now, after the last block: bytes appended at any time during the copy are seen.
  char beyond = 0;
  const ssize_t more = ::pread(from, &beyond, 1, static_cast<off_t>(size));
  if (more < 0) return std::nullopt;
  if (total != size || more != 0) {
    errno = EIO;
    return std::nullopt;
  }
  return digest.HexDigest();
}

}  // namespace installer

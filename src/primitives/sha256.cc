#include "primitives/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/preflight_error.h"
#include "common/unique_fd.h"
#include "platform/host/read_ahead.h"
#include "primitives/file_system_checks.h"

namespace installer {
namespace {

constexpr std::size_t kBlockBytes = 262144;

std::string Hex(const unsigned char* digest, unsigned int length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 0x0f];
  }
  return text;
}

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Fills `buffer` up to its size unless the file ends first; returns the count, or -1.
ssize_t ReadBlock(int fd, unsigned char* buffer, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t count = ::read(fd, buffer + filled, size - filled);
    if (count < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  return static_cast<ssize_t>(filled);
}

}  // namespace

std::string Sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return Hex(digest, length);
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
  host::HintSequentialRead(fd);

  const std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 unavailable");
  }
  std::vector<unsigned char> block(kBlockBytes);
  std::uint64_t total = 0;
  for (;;) {
    if (cancel.load()) throw PreflightError("cancelled", "已取消下载校验。", false);
    const ssize_t count = ReadBlock(fd, block.data(), block.size());
    if (count < 0) throw PreflightError("disk-read", "读取下载文件失败。", true);
    if (count == 0) break;
    if (EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(count)) != 1) {
      throw std::runtime_error("SHA-256 failed");
    }
    total += static_cast<std::uint64_t>(count);
    if (progress) progress(total);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return Hex(digest, length);
}

}  // namespace installer

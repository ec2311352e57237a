#include "download/trailing_digest.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "common/preflight_error.h"
#include "platform/host/thread_priority.h"

namespace installer {
namespace {

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

}  // namespace

TrailingDigest::TrailingDigest(UniqueFd file, std::uint64_t present)
    : file_(std::move(file)),
      block_(std::make_unique_for_overwrite<unsigned char[]>(kBlockBytes)),
      available_(present) {
  opened_ = ::fstat(file_.get(), &held_) == 0;
  if (!opened_) {
    failed_ = true;
    return;
  }
  try {
    thread_ = std::thread(&TrailingDigest::Run, this);
  } catch (const std::system_error&) {
    // No thread to spare: Finish reads it all.
  }
}

TrailingDigest::~TrailingDigest() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void TrailingDigest::Grown(std::uint64_t length) {
  available_.store(length);
  // Pairs with the thread's store of wake_at_ before it looks at available_ (both sequentially
  // consistent): either it sees this length or this sees its wish to be woken.
  if (length >= wake_at_.load()) {
    const std::lock_guard<std::mutex> lock(mutex_);
    wake_.notify_one();
  }
}

bool TrailingDigest::Reads(const struct stat& named) const {
  // Not failed_: the thread may be writing it; Finish looks at it once the thread is gone.
  return opened_ && named.st_dev == held_.st_dev && named.st_ino == held_.st_ino;
}

void TrailingDigest::Run() {
  // Gives way to the transfer; whatever is left is hashed by the caller of Finish.
  host::IdleThreadPriority();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const auto ready = [this] {
        return stop_.load() || available_.load() >= hashed_ + kBatchBytes;
      };
      wake_at_.store(hashed_ + kBatchBytes);
      wake_.wait(lock, ready);
      wake_at_.store(kNever);
      if (stop_.load()) return;
    }
    if (!HashTo(available_.load(), nullptr, {})) {
      failed_ = true;
      return;
    }
  }
}

bool TrailingDigest::HashTo(std::uint64_t until, const std::atomic<bool>* cancel,
                            const std::function<void(std::uint64_t)>& progress) {
  while (hashed_ < until) {
    if (cancel != nullptr && cancel->load()) {
      throw PreflightError("cancelled", "已取消下载校验。", false);
    }
    if (cancel == nullptr && stop_.load()) return true;  // Finish takes over, or nobody
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBlockBytes, until - hashed_));
    const ssize_t count = ::pread(file_.get(), block_.get(), want, static_cast<off_t>(hashed_));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    digest_.Update(block_.get(), static_cast<std::size_t>(count));
    hashed_ += static_cast<std::uint64_t>(count);
    if (progress) progress(hashed_);
  }
  return true;
}

std::optional<std::string> TrailingDigest::Finish(
    std::uint64_t size, const std::atomic<bool>& cancel,
    const std::function<void(std::uint64_t)>& progress) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  if (failed_ || hashed_ > size) return std::nullopt;
  // Nothing is read once the flag is set.
  if (cancel.load()) throw PreflightError("cancelled", "已取消下载校验。", false);
  if (progress && hashed_ > 0) progress(hashed_);
  if (!HashTo(size, &cancel, progress)) return std::nullopt;
  // Only now: bytes appended at any time before are seen.
  char beyond = 0;
  if (::pread(file_.get(), &beyond, 1, static_cast<off_t>(size)) != 0) return std::nullopt;
  failed_ = true;  // the digest is taken
  return digest_.HexDigest();
}

}  // namespace installer

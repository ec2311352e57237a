#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/unique_fd.h"
#include "platform/host/sha256_digest.h"

namespace installer {

// The SHA-256 of a file that is being appended to, read back from the file on a thread of its
// own a little behind the writer, so that once the last byte is in only the tail is left to
// read. What is hashed is what the file holds when it is read, not what the writer handed in.
//
// The writer reports how far the file is written (Grown); the thread never reads beyond that.
// Memory: one block. The thread gives way to every other thread of normal priority.
class TrailingDigest {
 public:
  static constexpr std::size_t kBlockBytes = 262144;
  // The thread wakes for this much at a time, not for every chunk the writer appends.
  static constexpr std::uint64_t kBatchBytes = 128 * kBlockBytes;

  // `file` is read-only and holds `present` bytes already, hashed first. When no thread can be
  // started, Finish reads everything itself.
  TrailingDigest(UniqueFd file, std::uint64_t present);
  ~TrailingDigest();  // stops the thread and waits for it

  TrailingDigest(const TrailingDigest&) = delete;
  TrailingDigest& operator=(const TrailingDigest&) = delete;

  // The file now holds `length` bytes. Called by the writer after each append; never waits
  // on the reading thread.
  void Grown(std::uint64_t length);

  // Whether `named` (as lstat saw it) is the file this digest reads.
  bool Reads(const struct stat& named) const;

  // The digest of exactly the first `size` bytes of the file: stops the thread, then reads
  // what it has not, checking `cancel` before every block and reporting the running total
  // through `progress` (when set). Raises "cancelled". Nothing when the file cannot be read
  // that far, or holds more than `size` bytes: the caller then hashes the file afresh. Once.
  std::optional<std::string> Finish(std::uint64_t size, const std::atomic<bool>& cancel,
                                    const std::function<void(std::uint64_t)>& progress);

 private:
  void Run();
  // Hashes bytes [hashed_, until); false on a read error or a file ending early.
  bool HashTo(std::uint64_t until, const std::atomic<bool>* cancel,
              const std::function<void(std::uint64_t)>& progress);

  const UniqueFd file_;
  struct stat held_ {};
  bool opened_ = false;  // held_ is the file's; set before the thread starts, never after
  std::unique_ptr<unsigned char[]> block_;
  host::Sha256Stream digest_;
  std::uint64_t hashed_ = 0;  // the thread's alone while it runs
  bool failed_ = false;       // likewise

  std::atomic<std::uint64_t> available_;
  std::atomic<std::uint64_t> wake_at_{std::numeric_limits<std::uint64_t>::max()};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> stop_{false};  // set under mutex_: the thread ends after its block
  std::thread thread_;
};

}  // namespace installer

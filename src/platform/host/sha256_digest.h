#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "platform/host/read_ahead.h"

// SHA-256 of bytes in memory and of open files, one stream at a time or many files at once on
// every core this process may use.
namespace installer::host {

// Files from this size on are read ahead on a thread of their own while they are hashed; for
// smaller ones a thread costs more than the overlap gains.
inline constexpr std::uint64_t kReadAheadFrom = 1 << 20;

// One SHA-256 computation fed piece by piece.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Update(const void* bytes, std::size_t size);
  // The digest as 64 lower-case hexadecimal digits; ends the computation.
  std::string HexDigest();

 private:
  void* context_;
};

enum class DigestEnd { kDone, kUnreadable, kCancelled };

// Feeds every block of `reader` into `digest`, adding each block's length to `total` and then
// calling `progress` (when set) with it. `cancel` (and `stop`, when given) is checked before
// every block, the first one included, so a set flag ends the digest before anything is read.
// kUnreadable keeps the reader's errno.
DigestEnd DigestBlocks(BlockReader& reader, Sha256Stream& digest, const std::atomic<bool>& cancel,
                       const std::atomic<bool>* stop,
                       const std::function<void(std::uint64_t)>& progress, std::uint64_t& total);

// The cores this process may run on (at least 1).
unsigned UsableCores();

// Hashes many open files at once on a few threads of its own, and hands back their digests in
// the order they were added, whichever thread hashed which file.
//
// Bounds: at most kQueueLimit added files wait (Add waits for room), so a walk of thousands of
// members holds few descriptors; each thread holds one block, or the ring of a file read ahead
// (BlockReader::kSlots blocks) for files of kReadAheadFrom bytes or more.
//
// The first failure wins: a file that cannot be read to its length, or the cancel flag seen
// before a block. Every thread stops before its next block, the waiting files are closed
// unread, and later additions are closed at once. Which failure is reported when several files
// would fail depends on timing; that the outcome failed does not.
class DigestPool {
 public:
  static constexpr std::size_t kQueueLimit = 64;

  enum class Failure { kNone, kUnreadable, kCancelled };
  struct Outcome {
    Failure failure = Failure::kNone;
    std::size_t failed_file = 0;       // the number Add gave the file that failed first
    int error = 0;                     // errno of an unreadable file
    std::vector<std::string> digests;  // in the order of adding; all set when nothing failed
  };

  // `threads` 0: one per usable core. `cancel` must outlive the pool.
  explicit DigestPool(const std::atomic<bool>& cancel, unsigned threads = 0);
  ~DigestPool();  // without Finish: stops every thread before its next block and waits for it
  DigestPool(const DigestPool&) = delete;
  DigestPool& operator=(const DigestPool&) = delete;

  // Adds the SHA-256 of the first `length` bytes of `file`, read at offsets from 0 (its own
  // offset does not matter); a file that holds fewer bytes fails as unreadable. The pool closes
  // the file once hashed. Returns the file's number: 0, 1, 2, ... in the order of adding.
  std::size_t Add(UniqueFd file, std::uint64_t length);

  // True once something failed: a caller still walking a tree may stop adding.
  bool Failed() const { return stop_.load(); }

  // Waits for every added file and ends the pool.
  Outcome Finish();

 private:
  struct Job {
    std::size_t number;
    UniqueFd file;
    std::uint64_t length;
  };

  void Work();
  void Hash(const Job& job);
  void Fail(const Job& job, Failure failure, int error);  // REQUIRES: mutex_ held

  const std::atomic<bool>& cancel_;
  std::atomic<bool> stop_{false};  // a failure, or the pool given up

  std::mutex mutex_;
  std::condition_variable work_;  // files queued, or the pool ending
  std::condition_variable room_;  // room in the queue, or a file done
  std::deque<Job> queue_;
  std::uint64_t queued_bytes_ = 0;
  std::size_t idle_ = 0;  // threads waiting for work
  bool ending_ = false;   // no more files will come
  Outcome outcome_;
  std::vector<std::thread> threads_;
};

}  // namespace installer::host

/*
 * Computes SHA-256 through OpenSSL's EVP interface and hashes many files on several threads.
 * DigestBlocks feeds a BlockReader's blocks into a Sha256Stream and checks the flags before each
 * block. In DigestPool, Add numbers each file and queues it, or hashes it at once when no thread
 * started. Worker threads take jobs under one mutex and store each digest in its numbered place.
 * The first failure goes through Fail, which sets stop_, empties the queue and wakes waiting
 * adders; Finish joins the threads and blanks every digest when anything failed.
 */
#include "platform/host/sha256_digest.h"

#include <openssl/evp.h>
#include <sched.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "platform/host/thread_priority.h"

namespace installer::host {
namespace {

// The header holds the context as void*; this gives it back its OpenSSL type.
EVP_MD_CTX* Context(void* context) { return static_cast<EVP_MD_CTX*>(context); }

// Worth waking a sleeping thread for: waking one per small file costs more than hashing it.
constexpr std::uint64_t kWakeBytes = BlockReader::kBlockBytes;
// An idle thread is woken only once the queue holds kWakeBytes, kWakeFiles files or is full; a
// smaller queue waits for a thread that finishes its file, or for Finish.
constexpr std::size_t kWakeFiles = 8;

}  // namespace

// EVP_MD_CTX_free does nothing on null, so a failed allocation and a failed init are handled alike
// and no context is left behind by the throw.
Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex(Context(context_), EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(Context(context_));
    throw std::runtime_error("SHA-256 unavailable");
  }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(Context(context_)); }

void Sha256Stream::Update(const void* bytes, std::size_t size) {
  if (EVP_DigestUpdate(Context(context_), bytes, size) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
}

std::string Sha256Stream::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(Context(context_), digest, &length) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  // Each byte gives two digits, high half first: 0x3f becomes "3f", so SHA-256's 32 bytes give 64
  // digits.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 0x0f];
  }
  return text;
}

DigestEnd DigestBlocks(BlockReader& reader, Sha256Stream& digest, const std::atomic<bool>& cancel,
                       const std::atomic<bool>* stop,
                       const std::function<void(std::uint64_t)>& progress, std::uint64_t& total) {
  for (;;) {
    if (cancel.load() || (stop != nullptr && stop->load())) return DigestEnd::kCancelled;
    std::span<const unsigned char> block;
    if (!reader.Next(block)) return DigestEnd::kUnreadable;
    if (block.empty()) return DigestEnd::kDone;
    digest.Update(block.data(), block.size());
    total += block.size();
    if (progress) progress(total);
  }
}

unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts only the cores this process may run on; when it cannot be read, the
  // hardware thread count is used, and 1 when even that is unknown.
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? cores : 1;
}

DigestPool::DigestPool(const std::atomic<bool>& cancel, unsigned threads) : cancel_(cancel) {
  const unsigned count = threads > 0 ? threads : UsableCores();
  try {
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back(&DigestPool::Work, this);
  } catch (const std::system_error&) {
    // Fewer threads than asked for still hash every file; with none, Add hashes each itself.
  }
}

// Clearing the queue closes the waiting files unread; stop_ makes running threads give up before
// their next block, and ending_ lets idle ones return.
DigestPool::~DigestPool() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    ending_ = true;
    queue_.clear();
  }
  work_.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

std::size_t DigestPool::Add(UniqueFd file, std::uint64_t length) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Reserving the empty digest under the lock makes numbers follow the order of calls, even for a
  // file that is never hashed.
  const std::size_t number = outcome_.digests.size();
  outcome_.digests.emplace_back();
  // With no threads, the file is hashed on the caller's thread before Add returns.
  if (threads_.empty() && !stop_.load()) {
    lock.unlock();
    Hash(Job{number, std::move(file), length});
    return number;
  }
  // Blocks while kQueueLimit files wait; a failure also releases it, as Fail notifies room_.
  room_.wait(lock, [this] { return stop_.load() || queue_.size() < kQueueLimit; });
  if (stop_.load()) return number;  // `file` is closed unread
  queue_.push_back(Job{number, std::move(file), length});
  queued_bytes_ += length;
  // For example, three 100 KiB files (300 KiB) pass the 256 KiB of kWakeBytes, so adding the third
  // wakes a thread.
  if (idle_ > 0 && (queued_bytes_ >= kWakeBytes || queue_.size() >= kWakeFiles ||
                    queue_.size() >= kQueueLimit)) {
    work_.notify_one();
  }
  return number;
}

DigestPool::Outcome DigestPool::Finish() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  work_.notify_all();
  // Every thread is joined before outcome_ is read, so none writes to it while it is moved out;
  // clearing threads_ leaves the destructor nothing to join.
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  const std::lock_guard<std::mutex> lock(mutex_);
  // A failed outcome hands out no digest at all, not even those of files hashed before the
  // failure.
  if (outcome_.failure != Failure::kNone) outcome_.digests.assign(outcome_.digests.size(), "");
  return std::move(outcome_);
}

void DigestPool::Work() {
  LowerThreadPriority();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // A thread sleeps only when the queue is empty and the pool is not ending; once ending_ is
    // set, it drains the queue and then returns.
    if (queue_.empty() && !ending_) {
      ++idle_;
      work_.wait(lock, [this] { return !queue_.empty() || ending_; });
      --idle_;
    }
    if (queue_.empty()) return;  // ending, and nothing left
    Job job = std::move(queue_.front());
    queue_.pop_front();
    // queued_bytes_ counts only files not yet taken, which is what Add's wake test weighs.
    queued_bytes_ -= job.length;
    // Files still waiting are worth a second thread.
    if (idle_ > 0 && !queue_.empty()) work_.notify_one();
    // Frees a place for an Add waiting on room_.
    room_.notify_one();
    lock.unlock();
    Hash(job);
    // The file is closed before the lock is taken again, so no descriptor stays open while the
    // thread waits for work.
    job.file = UniqueFd();
    lock.lock();
  }
}

void DigestPool::Hash(const Job& job) {
  std::string digest;
  // A job skipped by the first check keeps kCancelled, and is then reported as cancelled or passed
  // over as stopped.
  DigestEnd end = DigestEnd::kCancelled;
  int error = 0;
  // Checked before the reader starts, as it reads ahead at once.
  if (!cancel_.load() && !stop_.load()) {
    try {
      // Reads from offset 0 and copies nothing; only files of kReadAheadFrom bytes or more are
      // read ahead.
      BlockReader reader(job.file.get(), 0, job.length, -1, job.length >= kReadAheadFrom);
      Sha256Stream stream;
      std::uint64_t total = 0;
      end = DigestBlocks(reader, stream, cancel_, &stop_, nullptr, total);
      if (end == DigestEnd::kUnreadable) error = errno;
      // A file shorter than `length` hands out its empty block early, so a smaller total means it
      // ended early.
      if (end == DigestEnd::kDone && total != job.length) {
        end = DigestEnd::kUnreadable;  // the file ended early
        error = EIO;
      }
      if (end == DigestEnd::kDone) digest = stream.HexDigest();
    } catch (const std::exception&) {
      // No memory for the blocks, or no digest to be had: this file has no digest.
      end = DigestEnd::kUnreadable;
      error = EIO;
    }
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  if (end == DigestEnd::kDone) {
    outcome_.digests[job.number] = std::move(digest);
  } else if (end == DigestEnd::kUnreadable) {
    Fail(job, Failure::kUnreadable, error);
  } else if (cancel_.load()) {
    Fail(job, Failure::kCancelled, 0);
  }
  // Otherwise stopped by another file's failure, which is the one reported.
}

void DigestPool::Fail(const Job& job, Failure failure, int error) {
  // Only the first failure is kept: if stop_ is already set, an earlier one wins. Emptying the
  // queue closes the waiting files, and notify_all frees every Add blocked for room.
  if (stop_.load()) return;
  stop_ = true;
  outcome_.failure = failure;
  outcome_.failed_file = job.number;
  outcome_.error = error;
  queue_.clear();
  queued_bytes_ = 0;
  room_.notify_all();
}

}  // namespace installer::host

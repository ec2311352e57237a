/*
 * Runs four worker threads that take descriptors from a bounded queue, flush each with
 * SyncDescriptor and close it. Add and Finish wait on progress_, and the workers wait on queued_.
 * The first flush error is kept in error_ and raised by the next Add or by Finish.
 */
#include "platform/macos/flush_queue.h"

#include <utility>

#include "platform/host/thread_priority.h"
#include "platform/macos/bundle_verification.h"

namespace installer {
namespace {

// Enough flushes side by side to share the drive's cache flushes; they wait, they do not
// compute, so more threads than cores is no cost.
constexpr std::size_t kThreads = 4;
// With 64 waiting, Add blocks; because each worker moves its descriptor out of the queue first, at
// most 64 + 4 = 68 descriptors are held open here.
constexpr std::size_t kMaxWaiting = 64;

}  // namespace

FlushQueue::FlushQueue() {
  threads_.reserve(kThreads);
  try {
    for (std::size_t i = 0; i < kThreads; ++i) threads_.emplace_back([this] { Work(); });
  } catch (...) {
    // Threads already started must be joined before the exception leaves, since destroying a
    // joinable std::thread terminates the program.
    Stop();
    throw;
  }
}

FlushQueue::~FlushQueue() { Stop(); }

void FlushQueue::Stop() {
  std::deque<UniqueFd> unflushed;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    unflushed.swap(waiting_);
  }
  queued_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void FlushQueue::Add(UniqueFd fd) {
  std::unique_lock lock(mutex_);
  progress_.wait(lock, [this] { return error_ || waiting_.size() < kMaxWaiting; });
  if (error_) std::rethrow_exception(error_);
  waiting_.push_back(std::move(fd));
  lock.unlock();
  queued_.notify_one();
}

void FlushQueue::Finish() {
  std::unique_lock lock(mutex_);
  progress_.wait(lock, [this] { return waiting_.empty() && flushing_ == 0; });
  if (error_) std::rethrow_exception(error_);
}

void FlushQueue::Work() {
  host::LowerThreadPriority();
  for (;;) {
    UniqueFd fd;
    {
      std::unique_lock lock(mutex_);
      queued_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      // Stop has already swapped the queue out under the lock, so nothing is left here to take.
      if (stopping_) return;
      fd = std::move(waiting_.front());
      waiting_.pop_front();
      ++flushing_;
    }
    progress_.notify_all();
    std::exception_ptr failure;
    try {
      SyncDescriptor(fd.get());
    } catch (...) {
      failure = std::current_exception();
    }
    // Closed before flushing_ drops, so Finish cannot return while a flushed descriptor is still
    // open.
    fd = UniqueFd();
    {
      const std::lock_guard lock(mutex_);
      --flushing_;
      if (failure && !error_) error_ = failure;
    }
    progress_.notify_all();
  }
}

}  // namespace installer

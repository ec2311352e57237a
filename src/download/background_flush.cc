/*
 * One worker thread, started on the first Hand, fsyncs and closes the descriptors in
 * first-in-first-out order. Hand queues under the mutex and wakes the worker; the destructor sets
 * stopping_ and joins it.
 */
#include "download/background_flush.h"

#include <unistd.h>

#include <system_error>
#include <utility>

#include "platform/host/thread_priority.h"

namespace installer {

BackgroundFlush::~BackgroundFlush() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void BackgroundFlush::Hand(UniqueFd file) {
  if (!file.valid()) return;
  {
    std::lock_guard lock(mutex_);
    // Starting the thread under the lock prevents two callers from starting two threads.
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread(&BackgroundFlush::Run, this);
      } catch (const std::system_error&) {
        return;  // `file` closes unflushed
      }
    }
    queue_.push_back(std::move(file));
  }
  wake_.notify_one();
}

// Flush thread. The lock is held only to take the next file, never across a flush.
void BackgroundFlush::Run() {
  host::LowerThreadPriority();
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // The queue is empty here only after stopping_ is set, so every queued file is flushed before
    // the thread ends.
    if (queue_.empty()) return;
    UniqueFd file = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    (void)::fsync(file.get());
    file.Close();
    lock.lock();
  }
}

}  // namespace installer

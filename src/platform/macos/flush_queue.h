#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

namespace installer {

// Flushes descriptors to stable storage on a few threads of its own while the caller goes on
// writing. Flushes that wait side by side share the drive's cache flushes; one after another,
// each waits for one of its own, which for thousands of files adds up to seconds.
class FlushQueue {
 public:
  FlushQueue();
  // Stops the threads after the flushes under way; what is still queued is closed unflushed.
  ~FlushQueue();
  FlushQueue(const FlushQueue&) = delete;
  FlushQueue& operator=(const FlushQueue&) = delete;

  // Queues `fd` to be flushed (SyncDescriptor) and closed. Waits while the queue is full, so
  // that only a few descriptors are open at a time. Raises the error of an earlier flush.
  void Add(UniqueFd fd);

  // Waits until every queued descriptor is flushed; raises the first error of a flush.
  void Finish();

 private:
  void Work();
  void Stop();

  std::mutex mutex_;
  std::condition_variable queued_;    // work arrived, or the threads are to stop
  std::condition_variable progress_;  // a descriptor left the queue or was flushed
  std::deque<UniqueFd> waiting_;
  std::size_t flushing_ = 0;
  bool stopping_ = false;
  std::exception_ptr error_;
  std::vector<std::thread> threads_;
};

}  // namespace installer

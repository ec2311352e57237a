#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/unique_fd.h"

namespace installer {

// Flushes files to stable storage and closes them on a thread of its own, in the order they
// were handed over, so that the caller never waits for the medium. Failures are not
// reported: the bytes are checked again where they matter (a resumed download is hashed
// whole before it is used).
class BackgroundFlush {
 public:
  BackgroundFlush() = default;
  // Finishes the flushes handed over, then ends the thread.
  ~BackgroundFlush();

  BackgroundFlush(const BackgroundFlush&) = delete;
  BackgroundFlush& operator=(const BackgroundFlush&) = delete;

  // Queues `file` for its flush and close; never waits on the disk. When no thread can be
  // started, the file is closed without the flush.
  void Hand(UniqueFd file);

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_.
  std::deque<UniqueFd> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace installer

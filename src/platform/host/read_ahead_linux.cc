#include "platform/host/read_ahead.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/host/thread_priority.h"

namespace installer::host {

void HintSequentialRead(int fd) { ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

BlockReader::BlockReader(int from, std::uint64_t from_offset, std::uint64_t limit, int copy_to,
                         bool ahead, bool write_back)
    : from_(from),
      copy_to_(copy_to),
      write_back_(write_back && copy_to >= 0),
      start_(from_offset),
      end_(limit > kToTheEnd - from_offset ? kToTheEnd : from_offset + limit),
      blocks_((end_ - start_) / kBlockBytes + ((end_ - start_) % kBlockBytes != 0 ? 1 : 0)) {
  HintSequentialRead(from);
  // A file smaller than a block needs no more buffer than it holds.
  const std::size_t bytes = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockBytes, limit));
  slots_.resize(ahead ? kSlots : 1);
  for (Slot& slot : slots_) slot.bytes = std::make_unique_for_overwrite<unsigned char[]>(bytes);
  if (!ahead) return;
  try {
    thread_ = std::thread(&BlockReader::ReadAhead, this);
  } catch (const std::system_error&) {
    // No thread to spare: the same blocks, read on the caller's thread.
    slots_.resize(1);
  }
}

BlockReader::~BlockReader() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  freed_.notify_one();
  thread_.join();
}

bool BlockReader::Fill(std::uint64_t number, Slot& slot) const {
  slot.size = 0;
  slot.error = 0;
  const std::uint64_t offset = start_ + number * kBlockBytes;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockBytes, end_ - offset));
  while (slot.size < want) {
    const ssize_t count = ::pread(from_, slot.bytes.get() + slot.size, want - slot.size,
                                  static_cast<off_t>(offset + slot.size));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      slot.error = errno;
      break;
    }
    if (count == 0) break;  // the end of the file
    slot.size += static_cast<std::size_t>(count);
  }
  if (copy_to_ >= 0 && slot.error == 0) {
    const std::uint64_t to_offset = number * kBlockBytes;
    for (std::size_t written = 0; written < slot.size;) {
      const ssize_t count = ::pwrite(copy_to_, slot.bytes.get() + written, slot.size - written,
                                     static_cast<off_t>(to_offset + written));
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        slot.error = count < 0 ? errno : EIO;
        break;
      }
      written += static_cast<std::size_t>(count);
    }
    if (slot.error == 0 && slot.size > 0) {
      ::posix_fadvise(from_, static_cast<off_t>(offset), static_cast<off_t>(slot.size),
                      POSIX_FADV_DONTNEED);
    }
    // The disk writes the copy while it goes on, not all of it at the flush. Blocks may be
    // written out of order by the two threads: a block not yet in goes with the flush.
    const bool chunk_end =
        (number + 1) % kWritebackBlocks == 0 || slot.size < kBlockBytes || number + 1 == blocks_;
    if (write_back_ && slot.error == 0 && chunk_end) {
      const std::uint64_t first = number / kWritebackBlocks * kWritebackBlocks * kBlockBytes;
      ::sync_file_range(copy_to_, static_cast<off_t>(first),
                        static_cast<off_t>(to_offset + slot.size - first), SYNC_FILE_RANGE_WRITE);
    }
  }
  // A short block is the end of the file: read on, a growing file would not end.
  return slot.error != 0 || slot.size < kBlockBytes || number + 1 == blocks_;
}

std::uint64_t BlockReader::Room() const {
  const std::uint64_t first_taken = holding_ ? next_ - 1 : next_;
  return first_taken + slots_.size() - claimed_;
}

void BlockReader::ReadAhead() {
  LowerThreadPriority();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (Room() == 0) {
      // Woken only when half the ring is free again, not once per block.
      reader_waits_ = true;
      freed_.wait(lock, [this] { return stop_ || Room() >= slots_.size() / 2; });
      reader_waits_ = false;
    }
    const std::uint64_t number = claimed_;
    if (stop_ || number > last_ || number >= blocks_) return;
    claimed_ = number + 1;
    Slot& slot = slots_[number % slots_.size()];
    lock.unlock();
    const bool last = Fill(number, slot);
    lock.lock();
    slot.filled = true;
    if (last) last_ = std::min(last_, number);
    if (caller_waits_) filled_.notify_one();
  }
}

bool BlockReader::Next(std::span<const unsigned char>& block) {
  block = {};
  if (error_ != 0) {
    errno = error_;  // a failure stays a failure
    return false;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (holding_) {
    holding_ = false;
    slots_[(next_ - 1) % slots_.size()].filled = false;
    if (reader_waits_ && Room() >= slots_.size() / 2) freed_.notify_one();
  }
  const std::uint64_t number = next_;
  if (number > last_ || number >= blocks_) return true;
  Slot& slot = slots_[number % slots_.size()];
  if (claimed_ <= number) {
    // The reading thread has not started on it (it may be waiting for its turn on a busy
    // machine): read it here rather than wait.
    claimed_ = number + 1;
    lock.unlock();
    const bool last = Fill(number, slot);
    lock.lock();
    slot.filled = true;
    if (last) last_ = std::min(last_, number);
  } else if (!slot.filled) {
    caller_waits_ = true;
    filled_.wait(lock, [&slot] { return slot.filled; });
    caller_waits_ = false;
  }
  next_ = number + 1;
  holding_ = true;
  return HandOut(slot, block);
}

bool BlockReader::HandOut(const Slot& slot, std::span<const unsigned char>& block) {
  error_ = slot.error;
  if (error_ != 0) {
    errno = error_;
    return false;
  }
  block = {slot.bytes.get(), slot.size};
  return true;
}

}  // namespace installer::host

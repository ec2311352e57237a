#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace installer::host {

// Tells the system that the open file `fd` will be read once from start to end, so it may
// read further ahead. Only a hint: where the system has no such hint, or refuses it,
// nothing changes.
void HintSequentialRead(int fd);

// Reads an open file in blocks, in order. Each block is filled to kBlockBytes unless the file
// or the limit ends first, so the block boundaries are those of a plain read loop.
//
// With `ahead`, a thread of its own reads up to kSlots blocks ahead of the caller (and writes
// each to `copy_to` before handing it out), so the reading, the copying and the caller's work
// on the block it holds overlap. A block the thread has not started on when the caller asks
// for it is read on the caller's thread instead: on a busy machine the caller never sleeps
// until the thread gets its turn. Without `ahead`, every block is read (and written) on the
// caller's thread. Memory: kSlots blocks ahead, one block otherwise.
//
// A copied block is not read again: its cached pages are given back once it is written, so the
// copy takes the memory of what it read rather than memory of its own.
//
// Bytes are read with positioned reads from `from_offset` on, so the descriptor's own offset is
// neither used nor moved; block n goes to `copy_to` at n * kBlockBytes. After a short block
// (the end of the file) nothing more is handed out, even if the file grew meanwhile.
class BlockReader {
 public:
  static constexpr std::size_t kBlockBytes = 262144;
  // A ring of 1 MiB stays in a core's own cache; 2 MiB and more made both threads slower.
  static constexpr std::size_t kSlots = 4;
  static constexpr std::uint64_t kToTheEnd = std::numeric_limits<std::uint64_t>::max();
  static constexpr std::uint64_t kWritebackBlocks = 32;  // 8 MiB

  // Reads at most `limit` bytes of `from` from `from_offset` on; `copy_to` -1 copies nothing.
  // Both descriptors must stay open while the reader lives. With `write_back`, the copy's
  // data is started on its way to the medium every kWritebackBlocks blocks, so that the flush
  // after the copy finds little left to write.
  BlockReader(int from, std::uint64_t from_offset, std::uint64_t limit, int copy_to, bool ahead,
              bool write_back = false);
  ~BlockReader();  // stops the reading thread and waits for it
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // The next block into `block`, valid until the next call; an empty block at the end (the end
  // of the file or the limit). False, with errno set, when a read or a copying write failed:
  // the blocks before it were all handed out first.
  bool Next(std::span<const unsigned char>& block);

 private:
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

  struct Slot {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t size = 0;
    int error = 0;
    bool filled = false;
  };

  // Reads (and copies) block `number` into `slot`; true when it is the last one.
  bool Fill(std::uint64_t number, Slot& slot) const;
  // Free slots after those held, being read or read. REQUIRES: mutex_ held.
  std::uint64_t Room() const;
  void ReadAhead();  // the reading thread
  bool HandOut(const Slot& slot, std::span<const unsigned char>& block);

  const int from_;
  const int copy_to_;
  const bool write_back_;
  const std::uint64_t start_;
  const std::uint64_t end_;
  const std::uint64_t blocks_;  // blocks before the limit
  std::vector<Slot> slots_;     // block n in slot n % slots_.size()

  std::mutex mutex_;
  std::condition_variable filled_;  // a slot was filled
  std::condition_variable freed_;   // slots were freed, or the reader is stopping
  std::uint64_t next_ = 0;          // the block handed out next
  std::uint64_t claimed_ = 0;       // blocks below this are being read or were read
  std::uint64_t last_ = kNone;      // the block known to be the last one
  bool holding_ = false;            // the caller holds block next_ - 1
  bool stop_ = false;
  bool reader_waits_ = false;
  bool caller_waits_ = false;
  int error_ = 0;  // the failure handed out, for every later call
  std::thread thread_;
};

}  // namespace installer::host

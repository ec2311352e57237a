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
// on the block it holds overlap. Without, every block is read (and written) on the caller's
// thread when asked for. Memory: kSlots blocks ahead, one block otherwise.
//
// Bytes are read with positioned reads from `from_offset` on, so the descriptor's own offset is
// neither used nor moved; block n goes to `copy_to` at n * kBlockBytes.
class BlockReader {
 public:
  static constexpr std::size_t kBlockBytes = 262144;
  static constexpr std::size_t kSlots = 8;
  static constexpr std::uint64_t kToTheEnd = std::numeric_limits<std::uint64_t>::max();

  // Reads at most `limit` bytes of `from` from `from_offset` on; `copy_to` -1 copies nothing.
  // Both descriptors must stay open while the reader lives.
  BlockReader(int from, std::uint64_t from_offset, std::uint64_t limit, int copy_to, bool ahead);
  ~BlockReader();  // stops the reading thread and waits for it
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // The next block into `block`, valid until the next call; an empty block at the end (the end
  // of the file or the limit). False, with errno set, when a read or a copying write failed:
  // the blocks before it were all handed out first.
  bool Next(std::span<const unsigned char>& block);

 private:
  struct Slot {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t size = 0;
    int error = 0;
  };

  // Reads (and copies) the next block into `slot`; true when it is the last one.
  bool Fill(Slot& slot);
  void ReadAhead();  // the reading thread
  bool HandOut(const Slot& slot, std::span<const unsigned char>& block);

  const int from_;
  const int copy_to_;
  const std::uint64_t start_;
  const std::uint64_t end_;
  std::uint64_t next_;  // the offset of the next block to read; only the reading side uses it
  std::vector<Slot> slots_;

  std::mutex mutex_;
  std::condition_variable filled_;  // a slot was filled, or the reading ended
  std::condition_variable freed_;   // slots were freed, or the reader is stopping
  std::size_t head_ = 0;            // the slot handed out next (or being held)
  std::size_t count_ = 0;           // filled slots, the held one included
  bool holding_ = false;            // the caller holds the slot at `head_`
  bool done_ = false;               // nothing more will be filled
  int error_ = 0;                   // the failure handed out, for every later call
  bool stop_ = false;
  bool reader_waits_ = false;
  bool caller_waits_ = false;
  std::thread thread_;
};

}  // namespace installer::host

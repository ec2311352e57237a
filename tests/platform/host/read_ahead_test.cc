#include "platform/host/read_ahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "support/test_helpers.h"
#include "support/varied_bytes.h"

namespace installer::host {
namespace {

using test::ReadFile;
using test::ScratchFolder;
using test::VariedBytes;
using test::WriteFile;

constexpr std::size_t kBlock = BlockReader::kBlockBytes;

struct ReadCase {
  const char* name;
  std::size_t size;      // of the file
  std::uint64_t offset;  // where reading starts
  std::uint64_t limit;
  bool ahead;
  friend void PrintTo(const ReadCase& read, std::ostream* out) { *out << read.name; }
};

class BlockReaderTest : public testing::TestWithParam<ReadCase> {};

// Whether read ahead or not, the blocks are those of a plain read loop: full blocks but the
// last, in file order, ending at the end of the file or the limit; the copy gets the same.
TEST_P(BlockReaderTest, HandsOutTheBlocksOfAReadLoopAndCopiesThem) {
  const ReadCase& read = GetParam();
  ScratchFolder scratch;
  const std::string contents = VariedBytes(read.size);
  WriteFile(scratch / "from", contents);
  const UniqueFd from(::open((scratch / "from").c_str(), O_RDONLY | O_CLOEXEC));
  const UniqueFd to(
      ::open((scratch / "to").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  const std::string expected =
      read.offset >= contents.size() ? "" : contents.substr(read.offset, read.limit);

  std::string seen;
  std::vector<std::size_t> sizes;
  {
    BlockReader reader(from.get(), read.offset, read.limit, to.get(), read.ahead);
    std::span<const unsigned char> block;
    while (reader.Next(block) && !block.empty()) {
      seen.append(reinterpret_cast<const char*>(block.data()), block.size());
      sizes.push_back(block.size());
    }
    EXPECT_TRUE(block.empty());
    EXPECT_TRUE(reader.Next(block)) << "the end stays the end";
    EXPECT_TRUE(block.empty());
  }
  EXPECT_EQ(seen, expected);
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], kBlock) << i;
  EXPECT_EQ(ReadFile(scratch / "to"), expected);
  EXPECT_EQ(::lseek(from.get(), 0, SEEK_CUR), 0) << "the descriptor's offset is not moved";
}

constexpr std::uint64_t kAll = BlockReader::kToTheEnd;
const std::size_t kLonger = (BlockReader::kSlots * 3 + 1) * kBlock + 5;  // laps the ring

INSTANTIATE_TEST_SUITE_P(
    Sizes, BlockReaderTest,
    testing::Values(ReadCase{"Empty", 0, 0, kAll, false}, ReadCase{"EmptyAhead", 0, 0, kAll, true},
                    ReadCase{"OneByte", 1, 0, kAll, false},
                    ReadCase{"OneByteAhead", 1, 0, kAll, true},
                    ReadCase{"OneBlockAhead", kBlock, 0, kAll, true},
                    ReadCase{"BlockAndAByte", kBlock + 1, 0, kAll, false},
                    ReadCase{"LongerThanTheRing", kLonger, 0, kAll, false},
                    ReadCase{"LongerThanTheRingAhead", kLonger, 0, kAll, true},
                    ReadCase{"LimitMidBlock", kLonger, 0, 3 * kBlock + 7, true},
                    ReadCase{"LimitAtABlock", kLonger, 0, 2 * kBlock, true},
                    ReadCase{"LimitZero", kLonger, 0, 0, true},
                    ReadCase{"FromAnOffset", kLonger, 1000, kAll, true},
                    ReadCase{"FromAnOffsetWithALimit", kLonger, 1000, kBlock, false},
                    ReadCase{"OffsetPastTheEnd", 10, 20, kAll, true}),
    [](const auto& info) { return std::string(info.param.name); });

class BlockReaderFailureTest : public testing::TestWithParam<bool> {};

// A failed read is handed out where it happened, and every later call fails the same way.
TEST_P(BlockReaderFailureTest, ReportsAFailedReadAndKeepsReportingIt) {
  // A file whose first read fails: this process's memory at address 0.
  const UniqueFd from(::open("/proc/self/mem", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(from.valid());
  BlockReader reader(from.get(), 0, 4 * kBlock, -1, GetParam());
  std::span<const unsigned char> block;
  errno = 0;
  EXPECT_FALSE(reader.Next(block));
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(block.empty());
  errno = 0;
  EXPECT_FALSE(reader.Next(block));
  EXPECT_EQ(errno, EIO);
}

// A copy that cannot be written fails at that block, with the write's error.
TEST_P(BlockReaderFailureTest, ReportsAFailedCopy) {
  ScratchFolder scratch;
  WriteFile(scratch / "from", VariedBytes(3 * kBlock));
  WriteFile(scratch / "to", "");
  const UniqueFd from(::open((scratch / "from").c_str(), O_RDONLY | O_CLOEXEC));
  const UniqueFd read_only(::open((scratch / "to").c_str(), O_RDONLY | O_CLOEXEC));
  BlockReader reader(from.get(), 0, kAll, read_only.get(), GetParam());
  std::span<const unsigned char> block;
  errno = 0;
  EXPECT_FALSE(reader.Next(block));
  EXPECT_EQ(errno, EBADF);
}

// Given up after one block of a file without end: the reading thread stops and is waited for
// (a reader that did not stop would keep this test from ending).
TEST_P(BlockReaderFailureTest, StopsWhenGivenUpHalfWay) {
  const UniqueFd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  BlockReader endless(zero.get(), 0, kAll, -1, GetParam());
  std::span<const unsigned char> block;
  ASSERT_TRUE(endless.Next(block));
  EXPECT_EQ(block.size(), kBlock);
}

INSTANTIATE_TEST_SUITE_P(ReadAhead, BlockReaderFailureTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "Ahead" : "Inline"; });

}  // namespace
}  // namespace installer::host

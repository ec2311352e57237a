#include "primitives/sha256_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "primitives/sha256.h"
#include "support/child_process.h"
#include "support/test_helpers.h"
#include "support/varied_bytes.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using test::ReadFile;
using test::ScratchFolder;
using test::VariedBytes;
using test::WriteFile;

constexpr std::size_t kBlock = 262144;
constexpr std::size_t kLarge = 12 * kBlock + 5;  // read and written ahead of the hashing

class Sha256CopyTest : public testing::Test {
 protected:
  // The source as the caller holds it: opened, its size seen on the descriptor.
  void MakeSource(const std::string& contents) {
    WriteFile(scratch_ / "from", contents);
    from_ = UniqueFd(::open((scratch_ / "from").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    to_ = UniqueFd(::open((scratch_ / "to").c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    ASSERT_TRUE(from_.valid() && to_.valid());
  }

  std::optional<std::string> Copy(std::uint64_t size) {
    errno = 0;
    return CopyWithSha256(from_.get(), to_.get(), size, cancel_,
                          [this](std::uint64_t total) { progress_.push_back(total); });
  }

  ScratchFolder scratch_;
  UniqueFd from_;
  UniqueFd to_;
  std::atomic<bool> cancel_{false};
  std::vector<std::uint64_t> progress_;
};

struct SizeCase {
  const char* name;
  std::size_t file_size;
  std::size_t given_size;  // the size the caller saw on the opened file
  friend void PrintTo(const SizeCase& copy, std::ostream* out) { *out << copy.name; }
};

class Sha256CopySizeTest : public Sha256CopyTest, public testing::WithParamInterface<SizeCase> {};

// The given size is copied and hashed, no byte more: a file holding exactly that is copied
// with the digest of its bytes; one holding fewer or more fails with EIO.
TEST_P(Sha256CopySizeTest, CopiesAndHashesExactlyTheGivenSize) {
  const SizeCase& copy = GetParam();
  const std::string contents = VariedBytes(copy.file_size);
  MakeSource(contents);
  const std::optional<std::string> digest = Copy(copy.given_size);
  EXPECT_LE(fs::file_size(scratch_ / "to"), copy.given_size);
  if (copy.file_size != copy.given_size) {
    EXPECT_FALSE(digest);
    EXPECT_EQ(errno, EIO);
    return;
  }
  ASSERT_TRUE(digest) << std::strerror(errno);
  EXPECT_EQ(*digest, Sha256(contents));
  EXPECT_EQ(ReadFile(scratch_ / "to"), contents);
  std::vector<std::uint64_t> blocks;
  for (std::uint64_t total = kBlock; total < contents.size(); total += kBlock)
    blocks.push_back(total);
  if (!contents.empty()) blocks.push_back(contents.size());
  EXPECT_EQ(progress_, blocks);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Sha256CopySizeTest,
                         testing::Values(SizeCase{"Empty", 0, 0}, SizeCase{"OneByte", 1, 1},
                                         SizeCase{"ThreeBlocks", 600 * 1024, 600 * 1024},
                                         SizeCase{"Large", kLarge, kLarge},
                                         SizeCase{"Shorter", 600 * 1024, 600 * 1024 + 1},
                                         SizeCase{"LargeShorter", kLarge, kLarge + kBlock},
                                         SizeCase{"Longer", 600 * 1024 + 1, 600 * 1024},
                                         SizeCase{"LargeLonger", kLarge, kLarge - 5},
                                         SizeCase{"EmptyButNotGivenSo", 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Another process starts appending to the source once the copy is under way: the copy takes
// the size the caller saw, never more, and is refused because the file held more by its end.
TEST_F(Sha256CopyTest, RefusesASourceThatGrowsWhileItIsCopied) {
  const std::string contents = VariedBytes(kLarge);
  MakeSource(contents);
  struct stat opened {};
  ASSERT_EQ(::fstat(from_.get(), &opened), 0);
  const auto size = static_cast<std::uint64_t>(opened.st_size);
  std::optional<ChildProcess> appender;

  errno = 0;
  const std::optional<std::string> digest =
      CopyWithSha256(from_.get(), to_.get(), size, cancel_, [&](std::uint64_t total) {
        progress_.push_back(total);
        if (total != kBlock) return;
        appender.emplace(std::vector<std::string>{
            "/bin/sh", "-c", "while :; do printf 0123456789abcdef >> \"$0\"; done",
            (scratch_ / "from").native()});
        while (fs::file_size(scratch_ / "from") == size) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
  EXPECT_FALSE(digest);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(progress_.back(), size) << "every byte seen was copied before the refusal";
  EXPECT_EQ(fs::file_size(scratch_ / "to"), size) << "nothing appended was copied";
  EXPECT_EQ(ReadFile(scratch_ / "to"), contents);
}

TEST_F(Sha256CopyTest, NeitherReadsNorWritesOnceCancelled) {
  MakeSource(VariedBytes(kLarge));
  cancel_ = true;
  EXPECT_FALSE(Copy(kLarge));
  EXPECT_EQ(errno, ECANCELED);
  EXPECT_TRUE(progress_.empty());
  EXPECT_EQ(fs::file_size(scratch_ / "to"), 0u);
}

// Cancelled from the progress call of the first block: the next block is never hashed.
TEST_F(Sha256CopyTest, StopsBeforeTheNextBlockWhenCancelled) {
  MakeSource(VariedBytes(kLarge));
  errno = 0;
  const std::optional<std::string> digest =
      CopyWithSha256(from_.get(), to_.get(), kLarge, cancel_, [&](std::uint64_t total) {
        progress_.push_back(total);
        cancel_ = true;
      });
  EXPECT_FALSE(digest);
  EXPECT_EQ(errno, ECANCELED);
  EXPECT_EQ(progress_, std::vector<std::uint64_t>{kBlock});
}

TEST_F(Sha256CopyTest, ReportsAFailedWrite) {
  MakeSource(VariedBytes(kLarge));
  const UniqueFd read_only(::open((scratch_ / "to").c_str(), O_RDONLY | O_CLOEXEC));
  errno = 0;
  EXPECT_FALSE(CopyWithSha256(from_.get(), read_only.get(), kLarge, cancel_, nullptr));
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace installer

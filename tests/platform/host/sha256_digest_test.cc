#include "platform/host/sha256_digest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "support/bytes_read.h"
#include "support/test_helpers.h"
#include "support/varied_bytes.h"

namespace installer::host {
namespace {

namespace fs = std::filesystem;
using test::BytesRead;
using test::ScratchFolder;
using test::VariedBytes;
using test::WriteFile;

constexpr std::uint64_t kEndless = std::uint64_t{1} << 40;

std::string Digest(const std::string& bytes) {
  Sha256Stream digest;
  digest.Update(bytes.data(), bytes.size());
  return digest.HexDigest();
}

UniqueFd OpenRead(const fs::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
}

TEST(Sha256StreamTest, ReproducesThePublishedVectorsPieceByPiece) {
  EXPECT_EQ(Digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Stream million;
  const std::string thousand(1000, 'a');
  for (int i = 0; i < 1000; ++i) million.Update(thousand.data(), thousand.size());
  EXPECT_EQ(million.HexDigest(),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

class DigestPoolOrderTest : public testing::TestWithParam<unsigned> {};

// The digests come back in the order the files were added, whichever thread finished first:
// a large file added first is still hashing while the small ones after it are done.
TEST_P(DigestPoolOrderTest, HandsBackDigestsInTheOrderOfAdding) {
  ScratchFolder scratch;
  std::vector<std::size_t> sizes = {
      3 * kReadAheadFrom + 5, 0, 1, BlockReader::kBlockBytes, BlockReader::kBlockBytes + 1,
      kReadAheadFrom};
  for (std::size_t i = 0; i < 300; ++i) sizes.push_back((i * 7919) % 20000);
  std::vector<std::string> expected;
  const std::atomic<bool> cancel{false};
  DigestPool pool(cancel, GetParam());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string contents = VariedBytes(sizes[i], static_cast<std::uint32_t>(i));
    const fs::path path = scratch / ("member" + std::to_string(i));
    WriteFile(path, contents);
    expected.push_back(Digest(contents));
    EXPECT_EQ(pool.Add(OpenRead(path), sizes[i]), i);
  }
  const DigestPool::Outcome outcome = pool.Finish();
  EXPECT_EQ(outcome.failure, DigestPool::Failure::kNone);
  EXPECT_EQ(outcome.digests, expected);
}

INSTANTIATE_TEST_SUITE_P(Threads, DigestPoolOrderTest, testing::Values(0u, 1u, 2u, 4u),
                         [](const auto& info) {
                           return info.param == 0 ? std::string("OnePerCore")
                                                  : std::to_string(info.param);
                         });

// Only the first `length` bytes count: a longer file is hashed up to there, a shorter one fails
// the pool as unreadable.
TEST(DigestPoolTest, HashesTheGivenLengthAndFailsAShorterFile) {
  ScratchFolder scratch;
  const std::string contents = VariedBytes(2 * kReadAheadFrom, 7);
  WriteFile(scratch / "file", contents);
  const std::atomic<bool> cancel{false};
  DigestPool prefix(cancel);
  prefix.Add(OpenRead(scratch / "file"), kReadAheadFrom + 3);
  EXPECT_EQ(prefix.Finish().digests,
            std::vector<std::string>{Digest(contents.substr(0, kReadAheadFrom + 3))});

  DigestPool shorter(cancel);
  shorter.Add(OpenRead(scratch / "file"), 10);
  shorter.Add(OpenRead(scratch / "file"), contents.size() + 1);
  const DigestPool::Outcome outcome = shorter.Finish();
  EXPECT_EQ(outcome.failure, DigestPool::Failure::kUnreadable);
  EXPECT_EQ(outcome.failed_file, 1u);
  EXPECT_EQ(outcome.error, EIO);
  EXPECT_EQ(outcome.digests, std::vector<std::string>(2)) << "no digest survives a failure";
}

// A file that fails stops a file without end that another thread is hashing: the first failure
// wins and nothing waits for the rest.
TEST(DigestPoolTest, FirstFailureStopsTheFilesBeingHashed) {
  ScratchFolder scratch;
  WriteFile(scratch / "short", "abc");
  const std::atomic<bool> cancel{false};
  DigestPool pool(cancel, 2);
  pool.Add(OpenRead("/dev/zero"), kEndless);
  pool.Add(OpenRead(scratch / "short"), 4);
  const DigestPool::Outcome outcome = pool.Finish();
  EXPECT_EQ(outcome.failure, DigestPool::Failure::kUnreadable);
  EXPECT_EQ(outcome.failed_file, 1u);
  EXPECT_EQ(outcome.error, EIO);
}

// After a failure the files still waiting are dropped unread, and a file added later is closed
// at once: endless files never keep Finish waiting.
TEST(DigestPoolTest, DropsWaitingAndLaterFilesAfterAFailure) {
  ScratchFolder scratch;
  WriteFile(scratch / "short", "abc");
  const std::atomic<bool> cancel{false};
  DigestPool pool(cancel, 1);
  pool.Add(OpenRead(scratch / "short"), 4);
  for (int i = 0; i < 3; ++i) pool.Add(OpenRead("/dev/zero"), kEndless);
  while (!pool.Failed()) std::this_thread::yield();
  UniqueFd late = OpenRead("/dev/zero");
  const int number = late.get();
  EXPECT_EQ(pool.Add(std::move(late), kEndless), 4u);
  errno = 0;
  EXPECT_EQ(::fcntl(number, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  const DigestPool::Outcome outcome = pool.Finish();
  EXPECT_EQ(outcome.failure, DigestPool::Failure::kUnreadable);
  EXPECT_EQ(outcome.failed_file, 0u);
  EXPECT_EQ(outcome.digests.size(), 5u);
}

// The cancel flag is seen between two blocks of a file being hashed, not only between files.
TEST(DigestPoolTest, SeesCancelBetweenBlocks) {
  std::atomic<bool> cancel{false};
  DigestPool pool(cancel, 2);
  const std::uint64_t before = BytesRead();
  pool.Add(OpenRead("/dev/zero"), kEndless);
  pool.Add(OpenRead("/dev/zero"), kEndless);
  // Both are being hashed once well over two rings' worth has been read.
  while (BytesRead() - before < 8 * BlockReader::kSlots * BlockReader::kBlockBytes) {
    std::this_thread::yield();
  }
  cancel = true;
  const DigestPool::Outcome outcome = pool.Finish();
  EXPECT_EQ(outcome.failure, DigestPool::Failure::kCancelled);
  EXPECT_LT(outcome.failed_file, 2u);
}

TEST(DigestPoolTest, ReadsNothingOnceCancelled) {
  ScratchFolder scratch;
  WriteFile(scratch / "file", VariedBytes(3 * kReadAheadFrom, 3));
  const std::atomic<bool> cancel{true};
  DigestPool pool(cancel);
  const std::uint64_t before = BytesRead();
  pool.Add(OpenRead(scratch / "file"), 3 * kReadAheadFrom);
  pool.Add(OpenRead(scratch / "file"), 3 * kReadAheadFrom);
  const DigestPool::Outcome outcome = pool.Finish();
  EXPECT_EQ(outcome.failure, DigestPool::Failure::kCancelled);
  EXPECT_LT(BytesRead() - before, 65536u) << "only the process's own counters";
}

TEST(DigestPoolTest, FinishesAnEmptyPool) {
  const std::atomic<bool> cancel{false};
  DigestPool pool(cancel);
  const DigestPool::Outcome outcome = pool.Finish();
  EXPECT_EQ(outcome.failure, DigestPool::Failure::kNone);
  EXPECT_TRUE(outcome.digests.empty());
}

// Restores the descriptor limit a test lowered.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit failed");
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// A walk opens members far faster than they are hashed; the pool holds at most its queue and
// one file per thread, so a walk of thousands of members fits in a small descriptor limit.
TEST(DigestPoolTest, HoldsABoundedNumberOfFiles) {
  ScratchFolder scratch;
  const std::string contents = VariedBytes(kReadAheadFrom / 2, 11);
  WriteFile(scratch / "member", contents);
  std::size_t open_now = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++open_now;
  }
  const unsigned threads = 2;
  const std::atomic<bool> cancel{false};
  DigestPool pool(cancel, threads);
  const DescriptorLimit limit(open_now + DigestPool::kQueueLimit + threads + 4);
  const std::size_t files = 4 * DigestPool::kQueueLimit;
  for (std::size_t i = 0; i < files; ++i) {
    UniqueFd member = OpenRead(scratch / "member");
    ASSERT_TRUE(member.valid()) << "file " << i << ": " << std::strerror(errno);
    pool.Add(std::move(member), contents.size());
  }
  const DigestPool::Outcome outcome = pool.Finish();
  EXPECT_EQ(outcome.failure, DigestPool::Failure::kNone);
  EXPECT_EQ(outcome.digests, std::vector<std::string>(files, Digest(contents)));
}

}  // namespace
}  // namespace installer::host

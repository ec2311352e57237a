/*
 * Checks Sha256 on in-memory text and FileSha256 and DescriptorSha256 on files. The file forms
 * hash in 262144-byte blocks and call the progress callback with the running total after each
 * block. Larger files are read ahead, but they must give the same blocks and calls. An atomic flag
 * checked before each block stops the work with a "cancelled" PreflightError, and a flag already
 * set stops even the first read. Paths that are not a lone regular file are refused as
 * "cache-invalid" before any open, while open and read failures raise retryable "disk-read" errors
 * with different messages.
 */
#include "primitives/sha256.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "common/preflight_error.h"
#include "common/unique_fd.h"
#include "support/bytes_read.h"
#include "support/test_helpers.h"
#include "support/varied_bytes.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using test::RaisedError;
using test::ScratchFolder;
using test::WriteFile;

// Shared by the string vector and the empty-file cases.
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Sha256, ReproducesThePublishedVectors) {
  EXPECT_EQ(Sha256(""), kEmptyDigest);
  EXPECT_EQ(Sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 bytes, so the padding spills into a second 64-byte block.
  EXPECT_EQ(Sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(Sha256(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // A single zero byte: the input length comes from the string, not from a terminator.
  EXPECT_EQ(Sha256(std::string("\0", 1)),
            "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
}

// Collects every progress total so tests can compare the whole sequence.
class FileSha256Test : public testing::Test {
 protected:
  std::string Digest(const fs::path& path) {
    return FileSha256(path, cancel_, [this](std::uint64_t total) { progress_.push_back(total); });
  }

  ScratchFolder scratch_;
  std::atomic<bool> cancel_{false};
  std::vector<std::uint64_t> progress_;
};

TEST_F(FileSha256Test, ReportsProgressAfterEveryBlock) {
  std::string content(600 * 1024, '\0');
  // Bytes vary with position, so hashing blocks out of order would change the digest.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
  WriteFile(scratch_ / "payload", content);
  EXPECT_EQ(Digest(scratch_ / "payload"), Sha256(content));
  // 600 KiB is two full blocks and a 90 KiB tail: totals 262144, 524288, then the file size
  // 614400.
  EXPECT_EQ(progress_, (std::vector<std::uint64_t>{262144, 524288, 614400}));
}

// A file large enough to be read ahead on another thread: the same blocks, the same progress
// calls, and a cancel from a progress call still stops before the next block.
TEST_F(FileSha256Test, ReadsALargeFileAheadInTheSameBlocks) {
  constexpr std::uint64_t kBlock = 262144;
  // Twelve full blocks and a 5-byte tail, so the last progress call reports 3145733.
  const std::string content = test::VariedBytes(12 * kBlock + 5);
  WriteFile(scratch_ / "payload", content);
  EXPECT_EQ(Digest(scratch_ / "payload"), Sha256(content));
  std::vector<std::uint64_t> blocks;
  for (std::uint64_t total = kBlock; total < content.size(); total += kBlock)
    blocks.push_back(total);
  blocks.push_back(content.size());
  EXPECT_EQ(progress_, blocks);

  progress_.clear();
  const PreflightError error = RaisedError([&] {
    FileSha256(scratch_ / "payload", cancel_, [&](std::uint64_t total) {
      progress_.push_back(total);
      // The flag turns on only at the second report, so the third block is never hashed and the
      // call raises instead.
      cancel_ = total == 2 * kBlock;
    });
  });
  EXPECT_EQ(error.code(), "cancelled");
  EXPECT_EQ(progress_, (std::vector<std::uint64_t>{kBlock, 2 * kBlock}));
}

// A file that would be read ahead is not read at all when the flag is already set.
TEST_F(FileSha256Test, ReadsNothingOfALargeFileOnceCancelled) {
  WriteFile(scratch_ / "payload", std::string(4 << 20, 'x'));
  cancel_ = true;
  // Counter of bytes this process has read, sampled around the call.
  const std::uint64_t before = test::BytesRead();
  const PreflightError error = RaisedError([&] { Digest(scratch_ / "payload"); });
  EXPECT_EQ(error.code(), "cancelled");
  // Small slack for reads other than the file's; reading the 4 MiB ahead would exceed it.
  EXPECT_LT(test::BytesRead() - before, 65536u) << "only the process's own counters";
}

// A held descriptor is digested from where it stands to the end of the file.
TEST_F(FileSha256Test, DigestsAHeldFileFromItsPosition) {
  const std::string content = test::VariedBytes(3 << 20);
  WriteFile(scratch_ / "payload", content);
  const UniqueFd file(::open((scratch_ / "payload").c_str(), O_RDONLY | O_CLOEXEC));
  // The descriptor is left 1000 bytes in, and the digest covers only what follows.
  ASSERT_EQ(::lseek(file.get(), 1000, SEEK_SET), 1000);
  EXPECT_EQ(DescriptorSha256(file.get(), cancel_, nullptr), Sha256(content.substr(1000)));
}

TEST_F(FileSha256Test, DigestsAnEmptyFileWithoutProgress) {
  WriteFile(scratch_ / "empty", "");
  EXPECT_EQ(Digest(scratch_ / "empty"), kEmptyDigest);
  // No block is hashed, so no progress call is made.
  EXPECT_TRUE(progress_.empty());
  // The same result with no callback at all.
  EXPECT_EQ(FileSha256(scratch_ / "empty", cancel_, nullptr), kEmptyDigest);
}

TEST_F(FileSha256Test, StopsBeforeTheNextBlockWhenCancelled) {
  WriteFile(scratch_ / "payload", std::string(3 * 262144, 'x'));
  // Set before the call: no block is read and no progress is reported.
  cancel_ = true;
  PreflightError error = RaisedError([&] { Digest(scratch_ / "payload"); });
  EXPECT_EQ(error.code(), "cancelled");
  EXPECT_STREQ(error.what(), "已取消下载校验。");
  // Unlike read failures, cancellation is not retryable.
  EXPECT_FALSE(error.retryable());
  EXPECT_TRUE(progress_.empty());

  // Cleared, then set from inside the first progress call: only that block's total is recorded.
  cancel_ = false;
  error = RaisedError([&] {
    FileSha256(scratch_ / "payload", cancel_, [&](std::uint64_t total) {
      progress_.push_back(total);
      cancel_ = true;
    });
  });
  EXPECT_EQ(error.code(), "cancelled");
  EXPECT_EQ(progress_, std::vector<std::uint64_t>{262144});
}

TEST_F(FileSha256Test, RefusesWhatIsNotACacheMemberBeforeOpeningIt) {
  WriteFile(scratch_ / "linked", "x");
  // A second name gives the file two links, which is refused like a FIFO or a folder.
  fs::create_hard_link(scratch_ / "linked", scratch_ / "second-name");
  WriteFile(scratch_ / "victim", "x");
  fs::create_symlink(scratch_ / "victim", scratch_ / "link");
  // Opening a FIFO for reading would wait for a writer forever.
  ASSERT_EQ(::mkfifo((scratch_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(scratch_ / "folder");

  const std::pair<const char*, const char*> cases[] = {
      {"linked", "缓存成员不是独立的普通文件。"},
      {"fifo", "缓存成员不是独立的普通文件。"},
      {"folder", "缓存成员不是独立的普通文件。"},
      {"link", "缓存路径含链接或重解析点。"},
  };
  // Links get a message of their own; the other three cases share one.
  for (const auto& [name, message] : cases) {
    const PreflightError error = RaisedError([&] { Digest(scratch_ / name); });
    EXPECT_EQ(error.code(), "cache-invalid") << name;
    EXPECT_STREQ(error.what(), message) << name;
  }
}

TEST_F(FileSha256Test, ReportsOpenAndReadFailuresAsRetryable) {
  // The open itself fails here, giving the open failure's message.
  PreflightError error = RaisedError([&] { Digest(scratch_ / "missing"); });
  EXPECT_EQ(error.code(), "disk-read");
  EXPECT_STREQ(error.what(), "无法读取下载文件。");
  EXPECT_TRUE(error.retryable());

  // A plain file with one link whose first read fails: this process's memory at address 0.
  error = RaisedError([&] { Digest("/proc/" + std::to_string(::getpid()) + "/mem"); });
  // The open succeeds but the first read fails: a different message from the open failure, with
  // the same code and retry flag.
  EXPECT_EQ(error.code(), "disk-read");
  EXPECT_STREQ(error.what(), "读取下载文件失败。");
  EXPECT_TRUE(error.retryable());
}

TEST_F(FileSha256Test, CannotOpenAFileWithoutReadPermission) {
  // Root ignores the permission bits, so the open would succeed.
  if (test::RunningAsRoot()) GTEST_SKIP() << "root may read any file";
  // Mode 0 set next makes the open itself fail, giving the open message.
  WriteFile(scratch_ / "closed", "x");
  ::chmod((scratch_ / "closed").c_str(), 0);
  const PreflightError error = RaisedError([&] { Digest(scratch_ / "closed"); });
  EXPECT_EQ(error.code(), "disk-read");
  EXPECT_STREQ(error.what(), "无法读取下载文件。");
}

}  // namespace
}  // namespace installer

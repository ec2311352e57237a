#include "download/trailing_digest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "common/preflight_error.h"
#include "primitives/sha256.h"
#include "support/scratch_folder.h"
#include "support/test_helpers.h"
#include "support/varied_bytes.h"

namespace installer {
namespace {

namespace fs = std::filesystem;

class TrailingDigestTest : public testing::Test {
 protected:
  // The file `name` with `present` in it, open for appending, and the digest reading it.
  std::unique_ptr<TrailingDigest> Open(const std::string& present) {
    const fs::path path = scratch_ / "partial";
    writer_ =
        UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
    EXPECT_TRUE(writer_.valid());
    EXPECT_EQ(::write(writer_.get(), present.data(), present.size()),
              static_cast<ssize_t>(present.size()));
    return std::make_unique<TrailingDigest>(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)),
                                            present.size());
  }

  void Append(TrailingDigest& digest, const std::string& bytes, std::uint64_t& length) {
    ASSERT_EQ(::write(writer_.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    length += bytes.size();
    digest.Grown(length);
  }

  test::ScratchFolder scratch_;
  UniqueFd writer_;
  std::atomic<bool> cancel_{false};
};

// Resumed or fresh, written in chunks that do and do not meet the thread's blocks, the digest
// is that of the whole file.
TEST_F(TrailingDigestTest, TheDigestIsThatOfTheWholeFile) {
  struct Case {
    std::size_t present;
    std::size_t appended;
    std::size_t chunk;
  };
  const std::size_t batch = TrailingDigest::kBatchBytes;
  for (const Case& c : {Case{0, 0, 1}, Case{100, 0, 1}, Case{7, 1000, 1},
                        Case{0, batch + 7, (1 << 20) + 3}, Case{batch + 1, batch, 65536 + 3}}) {
    SCOPED_TRACE(testing::Message() << c.present << " + " << c.appended << " by " << c.chunk);
    const std::string bytes = test::VariedBytes(c.present + c.appended, 7);
    auto digest = Open(bytes.substr(0, c.present));
    std::uint64_t length = c.present;
    for (std::size_t at = c.present; at < bytes.size(); at += c.chunk) {
      Append(*digest, bytes.substr(at, c.chunk), length);
    }
    std::uint64_t reported = 0;
    const auto result =
        digest->Finish(bytes.size(), cancel_, [&](std::uint64_t total) { reported = total; });
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, Sha256(bytes));
    if (!bytes.empty()) {
      EXPECT_EQ(reported, bytes.size());
    }
  }
}

// What is hashed is what the file holds, read back, not what a writer meant to put there; and
// a file shorter or longer than asked for has no digest.
TEST_F(TrailingDigestTest, ReadsTheFileAndRefusesAnyOtherLength) {
  const std::string bytes = test::VariedBytes(3 * TrailingDigest::kBlockBytes, 3);
  {
    auto digest = Open("");
    ASSERT_EQ(::write(writer_.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    // Changed in the file before the writer reports it: the digest has the file's byte.
    const UniqueFd other(::open((scratch_ / "partial").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::pwrite(other.get(), "Z", 1, 0), 1);
    digest->Grown(bytes.size());
    std::string changed = bytes;
    changed[0] = 'Z';
    const auto result = digest->Finish(bytes.size(), cancel_, {});
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, Sha256(changed));
  }
  for (const std::size_t size : {bytes.size() - 1, bytes.size() + 1}) {
    auto digest = Open(bytes);
    EXPECT_FALSE(digest->Finish(size, cancel_, {})) << size;
  }
}

TEST_F(TrailingDigestTest, ACancelStopsTheDigestWithNoResult) {
  const std::string bytes = test::VariedBytes(8 * TrailingDigest::kBlockBytes, 5);
  {
    auto digest = Open(bytes);
    cancel_ = true;
    const PreflightError error =
        test::RaisedError([&] { (void)digest->Finish(bytes.size(), cancel_, {}); });
    EXPECT_EQ(error.code(), "cancelled");
    EXPECT_STREQ(error.what(), "已取消下载校验。");
  }
  cancel_ = false;
  // Nothing handed in: Finish reads it all, and the flag set on its first block stops it.
  auto digest = Open("");
  ASSERT_EQ(::write(writer_.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  const PreflightError error = test::RaisedError(
      [&] { (void)digest->Finish(bytes.size(), cancel_, [&](std::uint64_t) { cancel_ = true; }); });
  EXPECT_EQ(error.code(), "cancelled");
}

}  // namespace
}  // namespace installer

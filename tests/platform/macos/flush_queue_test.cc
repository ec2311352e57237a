#include "platform/macos/flush_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/preflight_error.h"
#include "support/scratch_folder.h"
#include "support/test_helpers.h"

namespace installer {
namespace {

using test::RaisedError;

// More descriptors than the queue holds at once: each is flushed and closed by the end.
TEST(FlushQueue, FlushesAndClosesEveryDescriptorItIsGiven) {
  test::ScratchFolder scratch("velmora-flush-queue");
  std::vector<int> numbers;
  FlushQueue flushes;
  for (int i = 0; i < 300; ++i) {
    const std::string path = (scratch / ("f" + std::to_string(i))).string();
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.valid());
    ASSERT_EQ(::write(file.get(), "x", 1), 1);
    numbers.push_back(file.get());
    flushes.Add(std::move(file));
  }
  flushes.Finish();
  for (const int number : numbers) {
    EXPECT_EQ(::fcntl(number, F_GETFD), -1) << number << " still open";
  }
}

// A descriptor that cannot be flushed (a pipe): its error comes out of Finish, and of every
// later Add.
TEST(FlushQueue, RaisesTheErrorOfAFailedFlush) {
  int ends[2] = {-1, -1};
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd write_end(ends[1]);
  FlushQueue flushes;
  flushes.Add(UniqueFd(ends[0]));
  PreflightError error = RaisedError([&] { flushes.Finish(); });
  EXPECT_EQ(error.code(), "install-sync");
  EXPECT_STREQ(error.what(), "同步安装记录失败。");
  error = RaisedError([&] { flushes.Add(std::move(write_end)); });
  EXPECT_EQ(error.code(), "install-sync");
}

}  // namespace
}  // namespace installer

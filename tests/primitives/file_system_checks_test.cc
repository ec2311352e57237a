/*
 * Tests the path checks the installer builds on. IsLinkOrReparse judges one path without following
 * a final link, and PathContainsLinkOrReparse checks every existing element of a path.
 * CanWriteDirectory needs both write and search permission, and CheckCacheMember throws
 * cache-invalid unless the member is a plain file with one name, or missing. Each test builds its
 * own ScratchFolder. Tests that rely on permission bits skip under root, since root is not held
 * back by them.
 */
#include "primitives/file_system_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/preflight_error.h"
#include "support/test_helpers.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using test::RaisedError;
using test::RunningAsRoot;
using test::ScratchFolder;
using test::WriteFile;

TEST(IsLinkOrReparse, TellsLinksFromEverythingElse) {
  ScratchFolder scratch;
  WriteFile(scratch / "file", "x");
  fs::create_directory(scratch / "folder");
  fs::create_symlink(scratch / "folder", scratch / "folder-link");
  fs::create_symlink(scratch / "gone", scratch / "dangling");

  // The dangling link also counts, so the check looks at the link itself, not at its target.
  EXPECT_TRUE(IsLinkOrReparse(scratch / "folder-link"));
  EXPECT_TRUE(IsLinkOrReparse(scratch / "dangling"));
  EXPECT_FALSE(IsLinkOrReparse(scratch / "file"));
  EXPECT_FALSE(IsLinkOrReparse(scratch / "folder"));
  // Missing, below a missing folder, or below a file: not a link and not an error.
  EXPECT_FALSE(IsLinkOrReparse(scratch / "missing"));
  // A path under a missing folder or under a plain file cannot be looked up, yet it is treated
  // like a missing path and raises nothing.
  EXPECT_FALSE(IsLinkOrReparse(scratch / "missing/deeper/x"));
  EXPECT_FALSE(IsLinkOrReparse(scratch / "file/x"));
}

TEST(IsLinkOrReparse, UnreadableFolderIsAnError) {
  if (RunningAsRoot()) GTEST_SKIP() << "root may search any folder";
  ScratchFolder scratch;
  fs::create_directory(scratch / "closed");
  ::chmod((scratch / "closed").c_str(), 0);
  // Mode 0 takes away search permission, so looking up closed/x fails. Unlike a missing path, this
  // raises path-inaccessible, and the error is not retryable.
  const PreflightError error = RaisedError([&] { IsLinkOrReparse(scratch / "closed/x"); });
  EXPECT_EQ(error.code(), "path-inaccessible");
  EXPECT_STREQ(error.what(), "无法读取目录属性。");
  EXPECT_FALSE(error.retryable());
}

TEST(PathContainsLinkOrReparse, FindsALinkAnywhereInTheExistingPart) {
  ScratchFolder scratch;
  fs::create_directories(scratch / "real/inner");
  fs::create_symlink(scratch / "real", scratch / "link");

  // The link is followed by elements that do not exist.
  EXPECT_TRUE(PathContainsLinkOrReparse(scratch / "link/missing/more"));
  // A link in the middle of the path is found, just as one at the end is.
  EXPECT_TRUE(PathContainsLinkOrReparse(scratch / "link/inner"));
  EXPECT_TRUE(PathContainsLinkOrReparse(scratch / "link"));
  // A trailing separator must not make the last element look like the folder it points to.
  EXPECT_TRUE(PathContainsLinkOrReparse(fs::path((scratch / "link").native() + "/")));
  EXPECT_TRUE(PathContainsLinkOrReparse(fs::path((scratch / "link").native() + "//")));
  EXPECT_FALSE(PathContainsLinkOrReparse(scratch / "real/inner/missing/more"));
  // A trailing separator on a real folder must still give false.
  EXPECT_FALSE(PathContainsLinkOrReparse(fs::path((scratch / "real").native() + "/")));
  // The root path has no element that could be a link.
  EXPECT_FALSE(PathContainsLinkOrReparse("/"));
}

TEST(PathContainsLinkOrReparse, ChecksRelativePathsFromTheWorkingFolder) {
  ScratchFolder scratch;
  fs::create_directory(scratch / "real");
  // The link target "real" is relative as well, so both the link and the lookup depend on the
  // working folder.
  fs::create_symlink("real", scratch / "link");
  const fs::path previous = fs::current_path();
  fs::current_path(scratch.path());
  // The working folder is changed only around these two calls and put back before anything is
  // checked.
  const bool through_link = PathContainsLinkOrReparse("link/x");
  const bool plain = PathContainsLinkOrReparse("real/x");
  fs::current_path(previous);
  EXPECT_TRUE(through_link);
  EXPECT_FALSE(plain);
}

TEST(CanWriteDirectory, NeedsWriteAndSearch) {
  ScratchFolder scratch;
  fs::create_directory(scratch / "open");
  EXPECT_TRUE(CanWriteDirectory(scratch / "open"));
  // A missing folder gives false rather than an error.
  EXPECT_FALSE(CanWriteDirectory(scratch / "missing"));
  // The skip comes after the checks that hold for root as well.
  if (RunningAsRoot()) GTEST_SKIP() << "root may write any folder";
  fs::create_directory(scratch / "read-only");
  fs::create_directory(scratch / "no-search");
  ::chmod((scratch / "read-only").c_str(), 0555);
  ::chmod((scratch / "no-search").c_str(), 0600);
  // 0555 lacks write and 0600 lacks search; either gap alone makes the answer false.
  EXPECT_FALSE(CanWriteDirectory(scratch / "read-only"));
  EXPECT_FALSE(CanWriteDirectory(scratch / "no-search"));
}

TEST(CheckCacheMember, RefusesAnythingButAnOwnPlainFile) {
  ScratchFolder scratch;
  fs::create_directory(scratch / "cache");
  WriteFile(scratch / "cache/plain", "payload");
  WriteFile(scratch / "cache/linked", "payload");
  // The hard link gives "cache/linked" a second name, so it is refused as not standalone even
  // though it is a plain file.
  fs::create_hard_link(scratch / "cache/linked", scratch / "elsewhere");
  fs::create_directory(scratch / "cache/folder");
  ASSERT_EQ(::mkfifo((scratch / "cache/fifo").c_str(), 0600), 0);
  WriteFile(scratch / "victim", "someone else's");
  fs::create_symlink(scratch / "victim", scratch / "cache/file-link");
  fs::create_symlink(scratch / "cache", scratch / "cache-link");

  constexpr const char* kNotPlain = "缓存成员不是独立的普通文件。";
  constexpr const char* kLinked = "缓存路径含链接或重解析点。";
  const struct {
    const char* member;
    const char* message;  // nullptr: passes
  } cases[] = {
      {"cache/plain", nullptr},
      {"cache/missing", nullptr},
      {"cache/missing-folder/x", nullptr},
      {"cache/linked", kNotPlain},
      {"cache/folder", kNotPlain},
      {"cache/fifo", kNotPlain},
      {"cache/file-link", kLinked},
      {"cache-link/plain", kLinked},
      {"cache-link/missing", kLinked},
  };
  // Missing members and members under a missing folder pass. A symlinked member, or a path through
  // the linked cache folder, gets the link message even when its last element does not exist.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    const PreflightError error = RaisedError([&] { CheckCacheMember(scratch / c.member); });
    if (c.message == nullptr) {
      EXPECT_EQ(error.code(), "");
    } else {
      EXPECT_EQ(error.code(), "cache-invalid");
      EXPECT_STREQ(error.what(), c.message);
      EXPECT_FALSE(error.retryable());
    }
  }
  // The victim's content is unchanged, so checking the symlinked member did not write through it.
  EXPECT_EQ(test::ReadFile(scratch / "victim"), "someone else's");
}

}  // namespace
}  // namespace installer

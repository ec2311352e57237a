/*
 * Checks the durable-file functions against a fresh scratch folder in each test: the content and
 * mode a replace leaves, a link replaced rather than written through, failures that keep the old
 * content with the expected errno and no temporary, the naming rule for temporaries and their
 * removal. Two tests run the helper executable as a separate process. In one, the kernel makes the
 * record's write take nothing. In the other, the helper is traced so that the order of renames and
 * folder flushes can be checked.
 */
#include "common/durable_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include "support/child_process.h"
#include "support/folder_flushes.h"
#include "support/scratch_folder.h"

namespace installer {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// lstat reports a link as itself; when it fails, the zeroed struct makes the result 0.
mode_t Mode(const fs::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_mode;
}

class DurableFile : public testing::Test {
 protected:
  test::ScratchFolder scratch_;
};

TEST_F(DurableFile, ReplacesTheWholeContentWithTheAskedMode) {
  const fs::path file = scratch_ / "record.json";
  Write(file, std::string(5000, 'o'));
  // An explicit mode is applied to the new file, whatever mode the old file had.
  ASSERT_TRUE(DurableReplace(file, "new", 0640));
  EXPECT_EQ(Read(file), "new");
  EXPECT_EQ(Mode(file) & 07777, 0640u);
  // Without a mode the result is 0600, even right after a 0640 replace; an empty text leaves an
  // empty file.
  ASSERT_TRUE(DurableReplace(file, ""));
  EXPECT_EQ(Read(file), "");
  EXPECT_EQ(Mode(file) & 07777, 0600u);
  // No temporary may remain beside the record after the replaces.
  EXPECT_EQ(Names(scratch_.path()), std::set<std::string>{"record.json"});
}

TEST_F(DurableFile, ReplacesALinkInsteadOfWritingThroughIt) {
  Write(scratch_ / "elsewhere", "keep");
  // record.json is a link to "elsewhere"; the replace must put a regular file in the link's place
  // and leave the link's target untouched.
  fs::create_symlink(scratch_ / "elsewhere", scratch_ / "record.json");
  ASSERT_TRUE(DurableReplace(scratch_ / "record.json", "new"));
  EXPECT_TRUE(S_ISREG(Mode(scratch_ / "record.json")));
  EXPECT_EQ(Read(scratch_ / "elsewhere"), "keep");
}

TEST_F(DurableFile, AFailedReplaceLeavesTheOldContentAndNoTemporary) {
  // A folder at the target's name makes the final rename fail with EISDIR.
  fs::create_directory(scratch_ / "record.json");  // cannot be renamed over
  errno = 0;
  EXPECT_FALSE(DurableReplace(scratch_ / "record.json", "new"));
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(Names(scratch_.path()), std::set<std::string>{"record.json"});

  // Root passes permission checks, so the closed-folder half could not fail.
  if (::geteuid() == 0) return;  // permissions mean nothing to root
  const fs::path closed = scratch_ / "closed";
  fs::create_directory(closed);
  Write(closed / "record.json", "old");
  ::chmod(closed.c_str(), 0500);
  errno = 0;
  EXPECT_FALSE(DurableReplace(closed / "record.json", "new"));
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(Read(closed / "record.json"), "old");
}

TEST_F(DurableFile, RefusesNamesThatAreNotOneEntry) {
  // Empty, ".", ".." and a name holding a slash are not a single folder entry; each must be
  // refused with EINVAL before anything is touched.
  for (const char* name : {"", ".", "..", "a/b"}) {
    errno = 0;
    EXPECT_FALSE(DurableReplaceAt(AT_FDCWD, name, "x")) << name;
    EXPECT_EQ(errno, EINVAL) << name;
  }
}

TEST_F(DurableFile, AnExclusiveRenameNeverReplaces) {
  Write(scratch_ / "from", "a");
  Write(scratch_ / "to", "b");
  errno = 0;
  // With the exclusive flag an existing target yields EEXIST and keeps its content; without it the
  // same rename replaces the target and removes the source.
  EXPECT_FALSE(DurableRename(scratch_ / "from", scratch_ / "to", true));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(Read(scratch_ / "to"), "b");
  ASSERT_TRUE(DurableRename(scratch_ / "from", scratch_ / "to"));
  EXPECT_EQ(Read(scratch_ / "to"), "a");
  EXPECT_FALSE(fs::exists(scratch_ / "from"));
}

TEST(DurableTemporaryName, MatchesOnlyTheTemporaryOfItsName) {
  // Only a leading dot, the exact name, a dot and six letters or digits match; five or seven
  // characters, a missing dot, another name, a dash, or a dot in the suffix do not.
  const std::pair<const char*, bool> cases[] = {
      {".0.json.Ab9xYz", true},  {".0.json.Ab9xY", false},  {".0.json.Ab9xYz1", false},
      {"0.json.Ab9xYz", false},  {".1.json.Ab9xYz", false}, {".0.json-Ab9xYz", false},
      {".0.json.Ab9x.z", false}, {".0.jsonAAb9xYz", false},
  };
  for (const auto& [entry, expected] : cases) {
    EXPECT_EQ(IsDurableTemporaryFor(entry, "0.json"), expected) << entry;
  }
}

TEST_F(DurableFile, RemovesOnlyTheTemporariesItIsToldOf) {
  const fs::path folder = scratch_.path();
  Write(folder / "0.json", "record");
  Write(folder / ".0.json.Ab9xYz", "stale");
  Write(folder / ".1.json.Ab9xYz", "stale too");
  Write(folder / ".2.json.Ab9xYz", "not asked for");
  Write(folder / ".0.json.Ab9xY", "another pattern");
  fs::create_symlink(folder / "0.json", folder / ".1.json.Qq1234");
  fs::create_directory(folder / ".0.json.Rr1234");
  // The predicate accepts records 0.json and 1.json; only regular files matching their pattern go,
  // while the link and the folder with matching names, the .2 temporary and the five-character
  // suffix stay.
  RemoveDurableTemporaries(
      folder, [](std::string_view name) { return name == "0.json" || name == "1.json"; });
  EXPECT_EQ(Names(folder), (std::set<std::string>{"0.json", ".2.json.Ab9xYz", ".0.json.Ab9xY",
                                                  ".1.json.Qq1234", ".0.json.Rr1234"}));
  EXPECT_EQ(Read(folder / "0.json"), "record");
}

// A descriptor that takes no bytes: the kernel answers each write of the record with 0. The
// replace fails instead of asking again for ever, and the old content stays.
TEST_F(DurableFile, AWriteThatTakesNothingFailsTheReplace) {
  const fs::path file = scratch_ / "record.json";
  Write(file, "old");
  test::ChildProcess child(
      {VELMORA_DURABLE_CHILD, "replace-unwritten", file.string(), "a record of 25 bytes long"});
  const std::optional<int> status = child.Wait(std::chrono::seconds(30));
  ASSERT_TRUE(status) << "the write that took nothing was asked again and again";
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  // The child exits with 1 only when the replace failed with EIO, with 3 on any other errno, and
  // with 2 when its filter could not be installed.
  EXPECT_EQ(WEXITSTATUS(*status), 1) << "1: refused with EIO; " << child.err();
  EXPECT_EQ(Read(file), "old");
  EXPECT_EQ(Names(scratch_.path()), std::set<std::string>{"record.json"});
}

// A rename reaches the disk only with its folder: each folder is flushed after it.
TEST_F(DurableFile, FlushesTheFoldersAfterTheRename) {
  const fs::path one = scratch_ / "one";
  const fs::path two = scratch_ / "two";
  fs::create_directories(one);
  fs::create_directories(two);
  // The trace must show folder "one" flushed after the rename that made "a".
  std::string trace = test::TraceRenamesAndFlushes(
      scratch_ / "replace.trace", {VELMORA_DURABLE_CHILD, "replace", (one / "a").string(), "x"});
  EXPECT_TRUE(test::FolderFlushedAfterRename(trace, "a", one)) << trace;
  EXPECT_EQ(Read(one / "a"), "x");

  trace = test::TraceRenamesAndFlushes(
      scratch_ / "rename.trace",
      {VELMORA_DURABLE_CHILD, "rename", (one / "a").string(), (two / "b").string()});
  // A rename between folders changes both of them, so both the destination and the source folder
  // must be flushed after it.
  EXPECT_TRUE(test::FolderFlushedAfterRename(trace, "b", two)) << trace;
  EXPECT_TRUE(test::FolderFlushedAfterRename(trace, "b", one)) << trace;
  EXPECT_EQ(Read(two / "b"), "x");
}

}  // namespace
}  // namespace installer

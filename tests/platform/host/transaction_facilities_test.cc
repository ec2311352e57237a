/*
 * Checks the file-system facilities a transaction relies on. A held folder descriptor still yields
 * its path after a rename, and no path once the folder is gone. An exclusive rename never replaces
 * an existing entry. Extended access ACLs and default ACLs are both detected and cleared, and the
 * mode bits are left alone. A whole-file copy carries contents, extended attributes, mode and
 * times. An exact copy writes at most the size it is given, and fails with EIO when the file holds
 * more or less than that size.
 */
#include <acl/libacl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ostream>
#include <string>

#include "common/unique_fd.h"
#include "platform/host/exclusive_rename.h"
#include "platform/host/file_copy.h"
#include "platform/host/folder_acl.h"
#include "platform/host/held_path.h"
#include "support/test_helpers.h"

namespace installer::host {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::ScratchFolder;
using test::WriteFile;

// O_DIRECTORY makes the open fail on anything that is not a folder. The descriptor may be invalid,
// and callers do not check it.
UniqueFd OpenFolder(const fs::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

TEST(HeldDescriptorPathTest, FollowsTheFolderThroughARename) {
  ScratchFolder scratch;
  fs::create_directory(scratch / "before");
  const UniqueFd held = OpenFolder(scratch / "before");
  fs::rename(scratch / "before", scratch / "after");
  // The path is worked out from the open descriptor, not from the name it was opened under, so the
  // rename shows up.
  EXPECT_EQ(HeldDescriptorPath(held.get()), scratch / "after");
  fs::remove(scratch / "after");
  // Once the folder is removed, no path is given. An invalid descriptor also gives no path.
  EXPECT_FALSE(HeldDescriptorPath(held.get()));
  EXPECT_FALSE(HeldDescriptorPath(-1));
}

TEST(RenameExclusiveAtTest, NeverReplacesWhatIsThere) {
  ScratchFolder scratch;
  const UniqueFd dir = OpenFolder(scratch.path());
  fs::create_directory(scratch / "new");
  fs::create_directory(scratch / "taken");
  errno = 0;
  // The target exists, so the rename fails with EEXIST and leaves the source in place.
  EXPECT_FALSE(RenameExclusiveAt(dir.get(), "new", dir.get(), "taken"));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(fs::exists(scratch / "new"));
  EXPECT_TRUE(RenameExclusiveAt(dir.get(), "new", dir.get(), "free"));
  EXPECT_TRUE(fs::is_directory(scratch / "free"));
}

// An access ACL is set through the descriptor. A default ACL is set through the /proc/self/fd
// path, because acl_set_fd sets only the access ACL.
void SetAcl(int fd, const char* text, acl_type_t type) {
  acl_t acl = acl_from_text(text);
  ASSERT_NE(acl, nullptr);
  const int result = type == ACL_TYPE_ACCESS
                         ? acl_set_fd(fd, acl)
                         : acl_set_file(("/proc/self/fd/" + std::to_string(fd)).c_str(), type, acl);
  acl_free(acl);
  ASSERT_EQ(result, 0) << text;
}

TEST(FolderAclTest, ExtendedOrInheritedEntriesAreSeenAndCleared) {
  ScratchFolder scratch;
  fs::create_directory(scratch / "w");
  ::chmod((scratch / "w").c_str(), 0700);
  const UniqueFd folder = OpenFolder(scratch / "w");
  EXPECT_TRUE(FolderAclIsModeOnly(folder.get()));

  // The named entry for uid 65534 and the mask make this ACL more than the mode bits can express.
  SetAcl(folder.get(), "u::rwx,g::---,o::---,u:65534:r-x,m::r-x", ACL_TYPE_ACCESS);
  EXPECT_FALSE(FolderAclIsModeOnly(folder.get()));
  struct stat before {};
  ASSERT_EQ(::fstat(folder.get(), &before), 0);
  ASSERT_TRUE(ResetFolderAcl(folder.get()));
  EXPECT_TRUE(FolderAclIsModeOnly(folder.get()));

  // A default ACL with only the three base entries still counts as not mode-only, because its
  // entries would be inherited.
  SetAcl(folder.get(), "u::rwx,g::---,o::---", ACL_TYPE_DEFAULT);
  EXPECT_FALSE(FolderAclIsModeOnly(folder.get()));
  ASSERT_TRUE(ResetFolderAcl(folder.get()));
  EXPECT_TRUE(FolderAclIsModeOnly(folder.get()));
  struct stat status {};
  ASSERT_EQ(::fstat(folder.get(), &status), 0);
  EXPECT_EQ(status.st_mode, before.st_mode);  // the mode bits stay as they were
}

TEST(CopyFileWholeTest, CopiesContentsAttributesModeAndTimes) {
  ScratchFolder scratch;
  // The size is 786,449 bytes, which is not a whole number of 256 KiB blocks. The pattern varies
  // each byte: byte 1 is 31, and byte 9 is 279 mod 251, which is 28.
  std::string contents(3 * 256 * 1024 + 17, '\0');
  for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i * 31 % 251);
  WriteFile(scratch / "from", contents);
  ::chmod((scratch / "from").c_str(), 0751);
  ASSERT_EQ(::setxattr((scratch / "from").c_str(), "user.origin", "disk", 4, 0), 0);
  // The pair is access time then modification time. Only the modification time, 1200000000 s plus
  // 7 ns, is checked on the copy.
  const struct timespec times[2] = {{1000000000, 5}, {1200000000, 7}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (scratch / "from").c_str(), times, 0), 0);

  const UniqueFd from(::open((scratch / "from").c_str(), O_RDONLY | O_CLOEXEC));
  const UniqueFd to(::open((scratch / "to").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
  ASSERT_TRUE(CopyFileWhole(from.get(), to.get()));

  EXPECT_EQ(ReadFile(scratch / "to"), contents);
  struct stat status {};
  ASSERT_EQ(::stat((scratch / "to").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0751u);
  EXPECT_EQ(status.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(status.st_mtim.tv_nsec, 7);
  char value[8] = {};
  EXPECT_EQ(::getxattr((scratch / "to").c_str(), "user.origin", value, sizeof value), 4);
  EXPECT_EQ(std::string(value), "disk");
}

// A file outside the scratch folder, removed when the test ends.
struct RemovedAtEnd {
  // The file is removed on the way out, whether the test passes or fails after it is made.
  ~RemovedAtEnd() { ::unlink(path.c_str()); }
  fs::path path;
};

struct ExactCopyCase {
  const char* name;
  // A value of -1 hands over one byte less than the file holds, so the file looks as if it grew. A
  // value of +1 makes it look as if it shrank.
  std::int64_t size_change;  // the size handed over, against what the file holds
  bool other_volume;         // copied into /dev/shm: through user space, not in the kernel
  friend void PrintTo(const ExactCopyCase& copy, std::ostream* out) { *out << copy.name; }
};

class CopyFileExactlyTest : public testing::TestWithParam<ExactCopyCase> {};

// The size is the one seen when the file was opened; a file that holds more by then (it grew)
// or less (it shrank) is refused, and never more than that size is written.
TEST_P(CopyFileExactlyTest, CopiesTheSizeSeenAndNoMore) {
  ScratchFolder scratch;
  std::string copy_name = (scratch / "to").native();
  // mkstemp fills in the six X's in place, through the string's writable buffer.
  if (GetParam().other_volume) copy_name = "/dev/shm/velmora-copy-XXXXXX";
  const UniqueFd to(GetParam().other_volume
                        ? ::mkstemp(copy_name.data())
                        : ::open(copy_name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
  ASSERT_TRUE(to.valid());
  const RemovedAtEnd copy{copy_name};
  const std::string contents(2 * 256 * 1024 + 5, 'c');
  WriteFile(scratch / "from", contents);
  ASSERT_EQ(::setxattr((scratch / "from").c_str(), "user.origin", "disk", 4, 0), 0);
  // With 524,293 bytes of contents, Grew passes 524,292 and Shrank passes 524,294.
  const std::uint64_t size = contents.size() + GetParam().size_change;

  const UniqueFd from(::open((scratch / "from").c_str(), O_RDONLY | O_CLOEXEC));
  errno = 0;
  const bool copied = CopyFileExactly(from.get(), to.get(), size);
  // Whatever the outcome, the copy never holds more than the size handed over.
  EXPECT_LE(fs::file_size(copy.path), size);
  if (GetParam().size_change == 0) {
    EXPECT_TRUE(copied);
    EXPECT_EQ(ReadFile(copy.path), contents);
    char value[8] = {};
    EXPECT_EQ(::getxattr(copy.path.c_str(), "user.origin", value, sizeof value), 4);
  } else {
    EXPECT_FALSE(copied);
    // A size mismatch is reported as EIO.
    EXPECT_EQ(errno, EIO);
  }
}

// The Elsewhere cases copy into /dev/shm, which is on another volume, so the copy goes through
// user space.
INSTANTIATE_TEST_SUITE_P(Sizes, CopyFileExactlyTest,
                         testing::Values(ExactCopyCase{"Exact", 0, false},
                                         ExactCopyCase{"Grew", -1, false},
                                         ExactCopyCase{"Shrank", 1, false},
                                         ExactCopyCase{"ExactElsewhere", 0, true},
                                         ExactCopyCase{"GrewElsewhere", -1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace installer::host

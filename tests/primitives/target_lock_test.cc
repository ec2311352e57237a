/*
 * Checks TargetLock, which holds one lock file per install target under /tmp, named by the SHA-256
 * of TargetLockIdentity so that differently written paths to one folder share a lock. A second
 * lock in the same process and a hold by another process both raise a retryable "instance-locked"
 * PreflightError, told apart by message. A lock path occupied by a link, folder, extra hard link
 * or FIFO is refused without being touched. TryForDigest returns null instead of raising for
 * malformed or held digests. LockHolder runs a separate program that takes the lock and prints one
 * report line, for the cross-process cases.
 */
#include "primitives/target_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "primitives/path_identity.h"
#include "primitives/sha256.h"
#include "support/test_helpers.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using test::RaisedError;
using test::ScratchFolder;
using test::WriteFile;

// Raised when this process already holds the target.
constexpr const char* kHeldHere = "另一安装器正在操作此安装目录。";
// Raised when another process holds it, or the lock path is unusable or not a digest.
constexpr const char* kHeldElsewhere = "另一安装器持有此目录的实例锁，或锁文件不可访问。";

// Every test locks targets inside its own scratch folder, so its lock files are its own;
// they are removed afterwards (the lock itself never deletes them).
class TargetLockTest : public testing::Test {
 protected:
  // Lock files live under /tmp, outside the scratch folder, so each is removed explicitly.
  ~TargetLockTest() override {
    for (const fs::path& file : lock_files_) {
      // The error_code form keeps the destructor from throwing when a test never created a file.
      std::error_code error;
      fs::remove(file, error);
    }
  }

  // A target below the scratch folder and the lock file that belongs to it.
  fs::path Target(const std::string& name = "Velmora企业版.app") {
    const fs::path target = scratch_ / name;
    // Recorded before any lock is taken, so cleanup covers it even if the test stops early.
    lock_files_.push_back(LockFile(target));
    return target;
  }
  static fs::path LockFile(const fs::path& target) {
    return TargetLockFile(TargetLockDigest(target));
  }

  static void ExpectRefused(const fs::path& target, const char* message) {
    // Only the construction is expected to raise; a lock that did get built would be released at
    // once.
    const PreflightError error = RaisedError([&] { TargetLock lock(target); });
    EXPECT_EQ(error.code(), "instance-locked");
    EXPECT_STREQ(error.what(), message);
    EXPECT_TRUE(error.retryable());
  }

  ScratchFolder scratch_;
  std::vector<fs::path> lock_files_;
};

TEST_F(TargetLockTest, NamesTheLockFileByTheIdentityDigest) {
  const fs::path target = Target();
  // The path is fixed under /tmp, with the identity's hex digest as the only variable part.
  EXPECT_EQ(LockFile(target), fs::path("/tmp/ordane-morvel-installer-" +
                                       Sha256(TargetLockIdentity(target)) + ".lock"));
}

TEST_F(TargetLockTest, RefusesASecondLockInTheSameProcess) {
  const fs::path target = Target();
  {
    TargetLock held(target);
    ExpectRefused(target, kHeldHere);
  }
  // Released: lockable again at once, through the same file.
  struct stat before {};
  ASSERT_EQ(::stat(LockFile(target).c_str(), &before), 0);
  TargetLock again(target);
  struct stat after {};
  ASSERT_EQ(::stat(LockFile(target).c_str(), &after), 0);
  // Same inode after release and relock: the file stays, and the next lock reuses it rather than
  // making a new one.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(TargetLockTest, LeavesAnEmptyPlainFileReadableByOthers) {
  const fs::path target = Target();
  // Under a 077 mask a plain create would give 0600, so 0644 shows the mode is set regardless of
  // the mask.
  const mode_t previous_mask = ::umask(077);
  { TargetLock held(target); }
  ::umask(previous_mask);
  struct stat status {};
  ASSERT_EQ(::lstat(LockFile(target).c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  // One link and no bytes: the file only carries the lock.
  EXPECT_EQ(status.st_nlink, 1u);
  EXPECT_EQ(status.st_size, 0);
}

TEST_F(TargetLockTest, OneFolderWrittenDifferentlyIsOneTarget) {
  fs::create_directory(scratch_ / "Apps");
  fs::create_symlink(scratch_ / "Apps", scratch_ / "apps-link");
  const fs::path target = Target("Apps/Velmora企业版.app");
  TargetLock held(target);
  // Decomposed "é" against composed in the name; letter case; trailing separators; a link.
  fs::path decomposed = scratch_ / "APPS/CAFE\xCC\x81.APP//";
  lock_files_.push_back(LockFile(decomposed));
  // A different target (the decomposed name), so it can be locked while the first is held.
  TargetLock cafe(decomposed);
  // The composed lower-case spelling of the second target, already held.
  ExpectRefused(scratch_ / "apps/caf\xC3\xA9.app", kHeldHere);
  ExpectRefused(fs::path((scratch_ / "apps/VELMORA企业版.APP").native() + "/"), kHeldHere);
  // Through the link to Apps, the first target again.
  ExpectRefused(scratch_ / "apps-link/Velmora企业版.app", kHeldHere);
  ExpectRefused(scratch_ / "Apps/x/../Velmora企业版.app", kHeldHere);
}

TEST_F(TargetLockTest, RefusesWhatIsPlantedAtTheLockFilePath) {
  const fs::path link_target = Target("link");
  const fs::path folder_target = Target("folder");
  const fs::path hardlink_target = Target("hardlink");
  const fs::path fifo_target = Target("fifo");
  // A link to a file that does not exist yet: locking must not create it.
  fs::create_symlink(scratch_ / "created-through-link", LockFile(link_target));
  fs::create_directory(LockFile(folder_target));
  WriteFile(scratch_ / "other-name", "");
  fs::create_hard_link(scratch_ / "other-name", LockFile(hardlink_target));
  ASSERT_EQ(::mkfifo(LockFile(fifo_target).c_str(), 0644), 0);

  // Each planted object gets the elsewhere refusal, not the same-process one.
  for (const fs::path& target : {link_target, folder_target, hardlink_target, fifo_target}) {
    SCOPED_TRACE(target.filename());
    ExpectRefused(target, kHeldElsewhere);
  }
  // The dangling link was not followed to create its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(scratch_ / "created-through-link")));
  EXPECT_TRUE(fs::is_symlink(LockFile(link_target)));
  EXPECT_TRUE(fs::is_directory(LockFile(folder_target)));
  // Still two links: the planted hard link was neither removed nor replaced.
  EXPECT_EQ(fs::hard_link_count(scratch_ / "other-name"), 2u);
}

TEST_F(TargetLockTest, TryForDigestGivesNothingForMalformedOrHeldDigests) {
  const fs::path target = Target();
  const std::string digest = TargetLockDigest(target);
  std::string upper = digest;
  // Upper-cased, so the refusal shows only lower-case hex is accepted.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Guards against a digest with no letters, where the upper-cased copy would be the same valid
  // digest.
  ASSERT_NE(upper, digest);
  for (const std::string& bad : {upper, digest.substr(0, 63), digest + "0", std::string()}) {
    EXPECT_EQ(TargetLock::TryForDigest(bad), nullptr);
    // No file is created even at the path a malformed digest would name.
    EXPECT_FALSE(fs::exists(fs::symlink_status(TargetLockFile(bad))));
  }
  // Nor at the real digest's path, since nothing has locked it yet.
  EXPECT_FALSE(fs::exists(LockFile(target)));

  std::unique_ptr<TargetLock> held = TargetLock::TryForDigest(digest);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->digest(), digest);
  // TryForDigest refuses a digest already held here, and the path-based constructor sees it as
  // held by this process.
  EXPECT_EQ(TargetLock::TryForDigest(digest), nullptr);
  ExpectRefused(target, kHeldHere);
  held.reset();
  // Released by reset, the digest can be taken again.
  EXPECT_NE(TargetLock::TryForDigest(digest), nullptr);
}

TEST_F(TargetLockTest, RefusesADigestThatIsNoDigest) {
  // A digest made of a dot-dot and a path under the scratch folder.
  const std::string escape = "../" + fs::path(scratch_ / "escaped").native();
  const PreflightError error = RaisedError([&] { TargetLock lock(DigestTag{}, escape); });
  EXPECT_EQ(error.code(), "instance-locked");
  EXPECT_STREQ(error.what(), kHeldElsewhere);
  // The scratch folder is still empty: nothing was created where that text points.
  EXPECT_TRUE(fs::is_empty(scratch_.path()));
}

TEST_F(TargetLockTest, MayBeReleasedOnAnotherThread) {
  const fs::path target = Target();
  auto held = std::make_unique<TargetLock>(target);
  // Released on another thread, then relocked on this one.
  std::thread([&held] { held.reset(); }).join();
  TargetLock again(target);
}

// A second process that takes the lock (the lock-holder program).
class LockHolder {
 public:
  explicit LockHolder(const fs::path& target) {
    int to_child[2];
    int from_child[2];
    // O_CLOEXEC keeps the pipe ends out of the child's program; the copies dup2 makes for stdin
    // and stdout stay open across exec.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    // In the child, stdin and stdout become the pipes before exec; status 127 marks an exec that
    // failed.
    if (pid_ == 0) {
      ::dup2(to_child[0], STDIN_FILENO);
      ::dup2(from_child[1], STDOUT_FILENO);
      ::execl(VELMORA_LOCK_HOLDER, VELMORA_LOCK_HOLDER, target.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    // The parent keeps the write end of the child's stdin and the read end of its stdout.
    input_ = to_child[1];
    output_ = from_child[0];
  }
  ~LockHolder() {
    // input_ is closed before waiting for the child; Kill sets pid_ to -1, so a killed child is
    // not waited for twice.
    if (input_ >= 0) ::close(input_);
    ::close(output_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  // The program's one report line.
  std::string Report() {
    // Read one byte at a time, so nothing past the newline is taken from the pipe; at end of file
    // the text so far is returned.
    std::string line;
    char c;
    while (::read(output_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // SIGKILL gives the child no chance to release anything itself, and the wait reaps it before the
  // test relocks.
  void Kill() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

TEST_F(TargetLockTest, ExcludesOtherProcessesUntilTheHolderDies) {
  const fs::path target = Target();
  LockHolder holder(target);
  // Report blocks until the child writes its line, so the checks below run while it holds the
  // lock.
  ASSERT_EQ(holder.Report(), "locked");
  ExpectRefused(target, kHeldElsewhere);
  EXPECT_EQ(TargetLock::TryForDigest(TargetLockDigest(target)), nullptr);
  holder.Kill();
  // After the holder is killed, the lock can be taken here.
  TargetLock mine(target);
}

TEST_F(TargetLockTest, OtherProcessesAreRefusedWhileThisOneHolds) {
  const fs::path target = Target();
  {
    TargetLock mine(target);
    // Declared after mine, so it is destroyed first at the end of this scope.
    LockHolder holder(target);
    // The child's report carries the error code and the elsewhere message.
    EXPECT_EQ(holder.Report(), std::string("refused instance-locked ") + kHeldElsewhere);
  }
  // With mine released, a new child gets the lock.
  LockHolder holder(target);
  EXPECT_EQ(holder.Report(), "locked");
}

}  // namespace
}  // namespace installer

#include "platform/macos/install_recovery.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/preflight_error.h"
#include "platform/macos/bundle_verification.h"
#include "platform/macos/copy_tree.h"
#include "platform/macos/held_directory.h"
#include "platform/macos/install_journal.h"
#include "platform/macos/install_transaction.h"
#include "platform/macos/install_workspace.h"
#include "platform/macos/transaction_context.h"
#include "platform/macos/transaction_fixture.h"
#include "primitives/path_identity.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using test::InstallScene;
using test::RaisedError;
using test::ReadFile;
using test::Snapshot;
using test::TreeSnapshot;
using test::WriteFile;

// A scene with the old bundle installed and an install of a new one interrupted by hand: the
// workspace, a staged copy and a journal whose phase the test sets.
class RecoveryTest : public testing::Test {
 protected:
  RecoveryTest() {
    old_source_ = scene_.MakeBundle("old", "1.0.0");
    new_source_ = scene_.MakeBundle("new", "2.0.0");
  }

  void InstallOld() { InstallMacBundle(old_source_, scene_.target(), scene_.policy(), "1.0.0"); }

  // Stages the new bundle in a fresh workspace and journals `phase`; returns the journal.
  InstallJournal Stage(const std::string& phase) {
    TransactionContext context(scene_.target(), scene_.policy());
    OpenWorkspace(context, true);
    InstallJournal journal;
    journal.product = scene_.policy().product_id;
    journal.target = TargetLockIdentity(scene_.target());
    journal.phase = phase;
    journal.seal = VerifyMacBundle(new_source_, scene_.policy(), "2.0.0").seal;
    journal.old_inode =
        DirectoryIdentityAt(context.parent_fd.get(), scene_.policy().BundleName().c_str());
    if (!journal.old_inode.empty()) {
      const BundleIdentity old = VerifyMacBundle(scene_.target(), scene_.policy(), "");
      journal.old_version = old.version;
      journal.old_seal = old.seal;
    }
    const UniqueFd source(OpenFolderAt(AT_FDCWD, new_source_.c_str()));
    CopyTree(source.get(), context.workspace_fd.get(), "stage.app");
    journal.new_inode = DirectoryIdentityAt(context.workspace_fd.get(), "stage.app");
    WriteJournal(context, journal);
    return journal;
  }

  void Rewrite(const InstallJournal& journal) {
    WriteFile(scene_.workspace() / "journal.json", JournalText(journal));
  }
  void MoveAside() { fs::rename(scene_.target(), scene_.workspace() / "backup.app"); }
  void SwapIn() { fs::rename(scene_.workspace() / "stage.app", scene_.target()); }
  PreflightError Recover() {
    return RaisedError([&] { RecoverMacInstall(scene_.target(), scene_.policy()); });
  }

  InstallScene scene_;
  fs::path old_source_;
  fs::path new_source_;
};

TEST_F(RecoveryTest, PreparedWithTheTargetUntouchedKeepsTheOldBundle) {
  InstallOld();
  Stage("prepared");
  EXPECT_EQ(Recover().code(), "");
  EXPECT_EQ(Snapshot(scene_.target()), Snapshot(old_source_));
  EXPECT_FALSE(fs::exists(scene_.workspace()));
}

TEST_F(RecoveryTest, PreparedAfterTheMoveAsideMovesTheBackupBack) {
  InstallOld();
  Stage("prepared");
  MoveAside();
  EXPECT_EQ(Recover().code(), "");
  EXPECT_EQ(Snapshot(scene_.target()), Snapshot(old_source_));
  EXPECT_FALSE(fs::exists(scene_.workspace()));
}

TEST_F(RecoveryTest, BackupOrAppliedWithTheNewBundleInPlaceRestoresTheOld) {
  for (const char* phase : {"backup", "applied"}) {
    InstallOld();
    Stage(phase);
    MoveAside();
    SwapIn();
    EXPECT_EQ(Recover().code(), "") << phase;
    EXPECT_EQ(Snapshot(scene_.target()), Snapshot(old_source_)) << phase;
    EXPECT_FALSE(fs::exists(scene_.workspace()));
  }
}

TEST_F(RecoveryTest, AFreshInstallAppliedLeavesNoBundle) {
  Stage("applied");
  SwapIn();
  EXPECT_EQ(Recover().code(), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(scene_.target())));
  EXPECT_FALSE(fs::exists(scene_.workspace()));
}

TEST_F(RecoveryTest, CommittedKeepsTheNewBundleAndDropsTheBackup) {
  InstallOld();
  Stage("committed");
  MoveAside();
  SwapIn();
  EXPECT_EQ(Recover().code(), "");
  EXPECT_EQ(Snapshot(scene_.target()), Snapshot(new_source_));
  EXPECT_FALSE(fs::exists(scene_.workspace()));
}

TEST_F(RecoveryTest, AForeignObjectAtTheTargetIsNeverDeleted) {
  InstallOld();
  Stage("applied");
  MoveAside();
  fs::create_directory(scene_.target());
  WriteFile(scene_.target() / "mine", "user data");
  const TreeSnapshot workspace = Snapshot(scene_.workspace());
  const PreflightError error = Recover();
  EXPECT_EQ(error.code(), "recovery-identity");
  EXPECT_STREQ(error.what(), "当前目录不是本事务暂存应用，拒绝删除。");
  EXPECT_TRUE(error.retryable());
  EXPECT_EQ(ReadFile(scene_.target() / "mine"), "user data");
  EXPECT_EQ(Snapshot(scene_.workspace()), workspace);
}

class ChangedBackupTest : public RecoveryTest, public testing::WithParamInterface<const char*> {};

// The old application changed after it was moved aside (it saved its state into its bundle on
// the way out): it is still the user's folder, so it goes back to the target first.
TEST_P(ChangedBackupTest, IsMovedBackBeforeTheMismatchIsReported) {
  const std::string phase = GetParam();
  InstallOld();
  Stage(phase);
  MoveAside();
  if (phase != "prepared") SwapIn();
  WriteFile(scene_.workspace() / "backup.app" / "Contents" / "Resources" / "saved-state.plist",
            "<plist/>");
  const TreeSnapshot changed = Snapshot(scene_.workspace() / "backup.app");
  const PreflightError error = Recover();
  EXPECT_EQ(error.code(), "recovery-identity");
  EXPECT_STREQ(error.what(), "备份签名封印改变。");
  EXPECT_EQ(Snapshot(scene_.target()), changed);
  EXPECT_FALSE(fs::exists(scene_.workspace()));
}

INSTANTIATE_TEST_SUITE_P(Phases, ChangedBackupTest,
                         testing::Values("prepared", "backup", "applied"));

// The held folder's path now names another folder: what the recovery checks must be what it
// acts on, in the folder it holds.
TEST_F(RecoveryTest, ChecksAndRemovalsStayInTheHeldFolderWhenItsPathNamesAnother) {
  InstallOld();
  Stage("applied");
  MoveAside();
  SwapIn();
  TransactionContext context(scene_.target(), scene_.policy());
  OpenWorkspace(context, false);
  // Another process moves the folders above the held one away, puts the staged bundle where
  // the path leads, and a folder of the user's in the held folder under the bundle's name.
  const fs::path top = scene_.parent().parent_path();
  const fs::path moved = top.parent_path() / "Moved";
  fs::rename(top, moved);
  const fs::path held = moved / scene_.parent().filename();
  fs::create_directories(scene_.parent());
  fs::rename(held / scene_.policy().BundleName(), scene_.target());
  fs::create_directory(held / scene_.policy().BundleName());
  WriteFile(held / scene_.policy().BundleName() / "mine", "user data");

  const PreflightError error = RaisedError([&] { RecoverWorkspace(context); });
  EXPECT_EQ(error.code(), "recovery-identity");
  EXPECT_STREQ(error.what(), "当前目录不是本事务暂存应用，拒绝删除。");
  EXPECT_EQ(ReadFile(held / scene_.policy().BundleName() / "mine"), "user data");
  EXPECT_EQ(Snapshot(scene_.target()), Snapshot(new_source_));
}

// A journal written before identities carried more than the folder's number names the staged
// copy by "<device>:<inode>" only; a folder of the user's that later got the same number is
// still not deleted.
TEST_F(RecoveryTest, AJournalOfTheOlderFormNeverDeletesAFolderThatReusedTheNumber) {
  InstallJournal journal = Stage("applied");
  fs::remove_all(scene_.workspace() / "stage.app");
  fs::create_directory(scene_.target());
  WriteFile(scene_.target() / "photo.dat", "user data");
  struct stat status {};
  ASSERT_EQ(::lstat(scene_.target().c_str(), &status), 0);
  journal.new_inode = std::to_string(static_cast<std::int32_t>(status.st_dev)) + ":" +
                      std::to_string(static_cast<std::uint64_t>(status.st_ino));
  Rewrite(journal);
  const PreflightError error = Recover();
  EXPECT_EQ(error.code(), "recovery-identity");
  EXPECT_EQ(ReadFile(scene_.target() / "photo.dat"), "user data");
}

// Makes a folder at `path` until it gets the inode number `number` (a file system hands a
// freed number to a folder made soon after nearby); each miss is kept aside in `misses` so
// that its number is taken (`misses` must exist already). True once made.
bool MakeFolderNumbered(const fs::path& path, ino_t number, const fs::path& misses) {
  for (int attempt = 0; attempt < 4096; ++attempt) {
    struct stat status {};
    if (::mkdir(path.c_str(), 0755) != 0 || ::lstat(path.c_str(), &status) != 0) return false;
    if (status.st_ino == number) return true;
    fs::rename(path, misses / std::to_string(attempt));
  }
  return false;
}

// The inode number a journal identity names.
ino_t NumberOf(const std::string& identity) {
  const std::size_t colon = identity.find(':');
  return static_cast<ino_t>(std::stoull(identity.substr(colon + 1)));
}

// Runs `action` in a child process traced by this one and kills the child when it is about to
// unlink a name ending in `name`; returns the child's wait status.
template <typename Action>
int RunKilledBeforeUnlinking(const std::string& name, Action&& action) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    try {
      action();
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::ptrace(PTRACE_SETOPTIONS, child, nullptr,
           reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
  int deliver = 0;
  for (;;) {
    ::ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
    if (::waitpid(child, &status, 0) != child || WIFEXITED(status) || WIFSIGNALED(status)) {
      return status;
    }
    deliver = 0;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      deliver = WSTOPSIG(status);
      continue;
    }
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, child, reinterpret_cast<void*>(sizeof info), &info) <=
            0 ||
        info.op != PTRACE_SYSCALL_INFO_ENTRY || info.entry.nr != SYS_unlinkat) {
      continue;
    }
    char text[4096] = {};
    const iovec local{text, sizeof text - 1};
    const iovec remote{reinterpret_cast<void*>(info.entry.args[1]), sizeof text - 1};
    // A short read is fine: the name ends well before the page does.
    ::process_vm_readv(child, &local, 1, &remote, 1, 0);
    if (std::string(text).ends_with(name)) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return status;
    }
  }
}

// The experiment as it happened: an install killed once its staged copy was complete, a
// recovery killed after it freed the staged copy but before it removed the journal, and then
// the user makes a folder with a photo at the target, which gets the freed number. Tests
// running beside this one may take the freed number first: the experiment is then made again.
TEST(InterruptedRecoveryTest, AFolderTheUserMadeUnderAFreedNumberIsNeverDeleted) {
  bool reused = false;
  for (int round = 0; round < 5 && !reused; ++round) {
    InstallScene scene;
    const fs::path source = scene.MakeBundle("new", "2.0.0", 2);
    fs::create_directory(scene.Source("misses"));
    const pid_t install = ::fork();
    if (install == 0) {
      try {
        InstallMacBundle(source, scene.target(), scene.policy(), "2.0.0", [](const std::string& s) {
          if (s == "prepared") ::raise(SIGKILL);
        });
      } catch (...) {
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(install, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const InstallJournal journal = ParseJournal(ReadFile(scene.workspace() / "journal.json"));
    ASSERT_EQ(journal.phase, "prepared");

    status = RunKilledBeforeUnlinking("journal.json",
                                      [&] { RecoverMacInstall(scene.target(), scene.policy()); });
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_TRUE(fs::exists(scene.workspace() / "journal.json"));
    ASSERT_FALSE(fs::exists(scene.workspace() / "stage.app"));

    reused =
        MakeFolderNumbered(scene.target(), NumberOf(journal.new_inode), scene.Source("misses"));
    if (!reused) continue;
    WriteFile(scene.target() / "photo.dat", "user data");
    const PreflightError error =
        RaisedError([&] { RecoverMacInstall(scene.target(), scene.policy()); });
    EXPECT_EQ(error.code(), "recovery-identity");
    EXPECT_EQ(ReadFile(scene.target() / "photo.dat"), "user data");
  }
  EXPECT_TRUE(reused) << "the freed number was never given to the user's folder";
}

TEST(DirectoryIdentityTest, AFolderMadeAgainUnderTheSameNumberIsAnotherFolder) {
  InstallScene scene;
  const fs::path folder = scene.parent() / "again";
  const UniqueFd parent(OpenFolderAt(AT_FDCWD, scene.parent().c_str()));
  // A test running beside this one may take the freed number first: the experiment is made
  // again then, and fails only if the number is never reused.
  bool reused = false;
  for (int experiment = 0; experiment < 5 && !reused; ++experiment) {
    const fs::path misses = scene.Source("misses-" + std::to_string(experiment));
    fs::create_directory(misses);
    fs::create_directory(folder);
    const std::string first = DirectoryIdentityAt(parent.get(), "again");
    fs::remove(folder);
    reused = MakeFolderNumbered(folder, NumberOf(first), misses);
    if (!reused) continue;
    const std::string second = DirectoryIdentityAt(parent.get(), "again");
    EXPECT_NE(second, first);
    EXPECT_FALSE(SameIdentity(first, second));
  }
  EXPECT_TRUE(reused) << "the freed number was never given to the new folder";
}

TEST_F(RecoveryTest, AJournalOfAnotherTargetOrSchemaChangesNothing) {
  InstallOld();
  InstallJournal journal = Stage("applied");
  MoveAside();
  SwapIn();
  const TreeSnapshot target = Snapshot(scene_.target());
  const TreeSnapshot workspace_before = Snapshot(scene_.workspace());
  for (const auto& change : std::vector<std::function<void(InstallJournal&)>>{
           [](InstallJournal& j) { j.schema = 1; },
           [&](InstallJournal& j) { j.target = TargetLockIdentity(scene_.parent() / "Other.app"); },
           [](InstallJournal& j) { j.product = "ordane-morvel"; }}) {
    InstallJournal altered = journal;
    change(altered);
    Rewrite(altered);
    const PreflightError error = Recover();
    EXPECT_EQ(error.code(), "journal-identity");
    EXPECT_STREQ(error.what(), "恢复记录不属于本产品目标。");
    EXPECT_EQ(Snapshot(scene_.target()), target);
  }
  Rewrite(journal);
  EXPECT_EQ(Snapshot(scene_.workspace()), workspace_before);
}

TEST_F(RecoveryTest, AJournalMustBeSmallerThan16384Bytes) {
  InstallOld();
  InstallJournal journal = Stage("prepared");
  const std::string base = JournalText(journal);
  // Pad the version text so that the whole document has the wanted size.
  const auto sized = [&](size_t size) {
    InstallJournal padded = journal;
    padded.version += std::string(size - base.size(), ' ');
    return JournalText(padded);
  };
  WriteFile(scene_.workspace() / "journal.json", sized(16384));
  ASSERT_EQ(fs::file_size(scene_.workspace() / "journal.json"), 16384u);
  const PreflightError error = Recover();
  EXPECT_EQ(error.code(), "journal-invalid");
  EXPECT_STREQ(error.what(), "恢复记录无效。");
  EXPECT_TRUE(fs::exists(scene_.workspace()));
  // 16383 bytes is read; the recovery then goes as far as the version check of the old bundle.
  WriteFile(scene_.workspace() / "journal.json", sized(16383));
  ASSERT_EQ(fs::file_size(scene_.workspace() / "journal.json"), 16383u);
  EXPECT_EQ(Recover().code(), "");
  EXPECT_FALSE(fs::exists(scene_.workspace()));
}

TEST_F(RecoveryTest, OnlyAnUnfinishedJournalIsRemovedQuietly) {
  InstallOld();
  fs::create_directory(scene_.workspace());
  fs::permissions(scene_.workspace(), fs::perms::owner_all);
  WriteFile(scene_.workspace() / "journal.tmp", "{\"sch");
  EXPECT_EQ(Recover().code(), "");
  EXPECT_FALSE(fs::exists(scene_.workspace()));

  // The journal is written through a temporary of its own; one left by a crash is no stranger.
  fs::create_directory(scene_.workspace());
  fs::permissions(scene_.workspace(), fs::perms::owner_all);
  WriteFile(scene_.workspace() / ".journal.json.Ab12Cd", "{\"sch");
  EXPECT_EQ(Recover().code(), "");
  EXPECT_FALSE(fs::exists(scene_.workspace()));

  fs::create_directory(scene_.workspace());
  fs::permissions(scene_.workspace(), fs::perms::owner_all);
  WriteFile(scene_.workspace() / "journal.tmp", "");
  WriteFile(scene_.workspace() / "stray", "");
  const PreflightError error = Recover();
  EXPECT_EQ(error.code(), "recovery-unknown");
  EXPECT_STREQ(error.what(), "恢复目录缺少日志，保留现场。");
  EXPECT_TRUE(fs::exists(scene_.workspace() / "stray"));
  EXPECT_EQ(Snapshot(scene_.target()), Snapshot(old_source_));
}

TEST_F(RecoveryTest, AWorkspaceOpenToOthersIsLeftAlone) {
  InstallOld();
  Stage("applied");
  MoveAside();
  SwapIn();
  ::chmod(scene_.workspace().c_str(), 0755);
  const TreeSnapshot before = Snapshot(scene_.parent());
  const PreflightError error = Recover();
  EXPECT_EQ(error.code(), "transaction-owner");
  EXPECT_STREQ(error.what(), "恢复目录所有者或私有权限无效，保留现场。");
  EXPECT_EQ(Snapshot(scene_.parent()), before);
}

TEST_F(RecoveryTest, AWorkspaceWithExtraAccessEntriesIsLeftAlone) {
  InstallOld();
  Stage("prepared");
  acl_t acl = acl_from_text("u::rwx,g::---,o::---,u:65534:r-x,m::r-x");
  ASSERT_NE(acl, nullptr);
  ASSERT_EQ(acl_set_file(scene_.workspace().c_str(), ACL_TYPE_ACCESS, acl), 0);
  acl_free(acl);
  ::chmod(scene_.workspace().c_str(), 0700);  // the mode alone looks private
  const TreeSnapshot before = Snapshot(scene_.parent());
  const PreflightError error = Recover();
  EXPECT_EQ(error.code(), "transaction-owner");
  EXPECT_STREQ(error.what(), "恢复目录存在额外 ACL，拒绝授予安装权限。");
  EXPECT_EQ(Snapshot(scene_.parent()), before);
}

TEST_F(RecoveryTest, AnUnknownPhaseChangesNothing) {
  InstallOld();
  InstallJournal journal = Stage("prepared");
  journal.phase = "rolled";
  Rewrite(journal);
  const TreeSnapshot before = Snapshot(scene_.parent());
  const PreflightError error = Recover();
  EXPECT_EQ(error.code(), "journal-invalid");
  EXPECT_STREQ(error.what(), "未知恢复阶段。");
  EXPECT_EQ(Snapshot(scene_.parent()), before);
}

TEST(TransactionContextTest, ALinkOnTheWayIsRefused) {
  InstallScene scene;
  fs::create_directory_symlink(scene.parent(), scene.parent().parent_path() / "Linked");
  const PreflightError error = RaisedError([&] {
    TransactionContext context(
        scene.parent().parent_path() / "Linked" / scene.policy().BundleName(), scene.policy());
  });
  EXPECT_EQ(error.code(), "install-path");
  EXPECT_STREQ(error.what(), "安装路径含链接、非目录或不可访问组件。");
}

TEST(TransactionContextTest, OnlyTheProductBundleNameIsAccepted) {
  InstallScene scene;
  const PreflightError error = RaisedError(
      [&] { TransactionContext context(scene.parent() / "Other.app", scene.policy()); });
  EXPECT_EQ(error.code(), "install-target");
  EXPECT_STREQ(error.what(), "helper 只允许操作本产品固定 bundle。");
}

TEST(WorkspaceTest, AFreshWorkspaceIsPrivateAndJournalsAreCompactAndSorted) {
  InstallScene scene;
  TransactionContext context(scene.target(), scene.policy());
  const mode_t saved = ::umask(0);
  OpenWorkspace(context, true);
  ::umask(saved);
  struct stat status {};
  ASSERT_EQ(::stat(scene.workspace().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  EXPECT_EQ(HeldFolderPath(context.workspace_fd.get()), scene.workspace());
  InstallJournal journal;
  journal.product = "p";
  journal.phase = "preparing";
  journal.version = "版本";
  WriteJournal(context, journal);
  EXPECT_EQ(ReadFile(scene.workspace() / "journal.json"),
            "{\"new_inode\":\"\",\"old_inode\":\"\",\"old_seal\":\"\",\"old_version\":\"\","
            "\"phase\":\"preparing\",\"product\":\"p\",\"schema\":2,\"seal\":\"\","
            "\"target\":\"\",\"version\":\"版本\"}");
  EXPECT_EQ(ListDirectory(context.workspace_fd.get()), std::vector<std::string>{"journal.json"});
  CleanupWorkspace(context);
  EXPECT_FALSE(fs::exists(scene.workspace()));
}

TEST(CopyTreeTest, LinksAreRecreatedAndSpecialMembersRefused) {
  InstallScene scene;
  const fs::path source = scene.MakeBundle("new", "2.0.0");
  fs::create_symlink("../../outside/target", source / "Contents" / "dangling");
  const UniqueFd from(OpenFolderAt(AT_FDCWD, source.c_str()));
  const UniqueFd into(OpenFolderAt(AT_FDCWD, scene.parent().c_str()));
  CopyTree(from.get(), into.get(), "copy");
  EXPECT_EQ(Snapshot(scene.parent() / "copy"), Snapshot(source));
  EXPECT_EQ(fs::read_symlink(scene.parent() / "copy" / "Contents" / "dangling"),
            "../../outside/target");

  ASSERT_EQ(::mkfifo((source / "Contents" / "pipe").c_str(), 0600), 0);
  PreflightError error = RaisedError([&] { CopyTree(from.get(), into.get(), "second"); });
  EXPECT_EQ(error.code(), "bundle-copy");
  EXPECT_STREQ(error.what(), "应用包含特殊成员。");
  fs::remove(source / "Contents" / "pipe");
  fs::create_hard_link(source / "Contents" / "Info.plist", source / "Contents" / "linked");
  error = RaisedError([&] { CopyTree(from.get(), into.get(), "third"); });
  EXPECT_STREQ(error.what(), "应用包含特殊成员。");
}

TEST(RemoveTreeAtTest, RemovesLinksWithoutFollowingThem) {
  InstallScene scene;
  fs::create_directories(scene.parent() / "gone" / "a" / "b");
  fs::create_directory_symlink(scene.parent() / "Other.app", scene.parent() / "gone" / "a" / "l");
  const TreeSnapshot other = Snapshot(scene.parent() / "Other.app");
  const UniqueFd parent(OpenFolderAt(AT_FDCWD, scene.parent().c_str()));
  RemoveTreeAt(parent.get(), "gone");
  RemoveTreeAt(parent.get(), "never-there");
  EXPECT_FALSE(fs::exists(scene.parent() / "gone"));
  EXPECT_EQ(Snapshot(scene.parent() / "Other.app"), other);
}

}  // namespace
}  // namespace installer

#include "platform/macos/install_transaction.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/preflight_error.h"
#include "platform/host/running_process.h"
#include "platform/macos/install_recovery.h"
#include "platform/macos/transaction_fixture.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using test::InstallScene;
using test::RaisedError;
using test::Snapshot;
using test::TreeSnapshot;
using test::WriteFile;

const std::vector<std::string> kStages = {"preparing",    "stage",    "prepared",
                                          "backup-moved", "backup",   "applied-moved",
                                          "applied",      "verified", "committed"};

std::vector<std::string> InstallRecordingStages(const InstallScene& scene, const fs::path& source,
                                                const std::string& version) {
  std::vector<std::string> stages;
  InstallMacBundle(source, scene.target(), scene.policy(), version,
                   [&](const std::string& stage) { stages.push_back(stage); });
  return stages;
}

TEST(InstallMacBundleTest, FreshInstallReportsEveryStageButTheMoveAside) {
  InstallScene scene;
  const fs::path source = scene.MakeBundle("new", "2.0.0");
  const TreeSnapshot neighbours = scene.Neighbours();
  std::vector<std::string> expected = kStages;
  std::erase(expected, "backup-moved");
  EXPECT_EQ(InstallRecordingStages(scene, source, "2.0.0"), expected);
  EXPECT_EQ(Snapshot(scene.target()), Snapshot(source));
  EXPECT_FALSE(fs::exists(scene.workspace()));
  EXPECT_EQ(scene.Neighbours(), neighbours);
}

// A bundle with a folder that nobody may write, not even its owner.
fs::path MakeBundleWithLockedFolder(const InstallScene& scene, const std::string& name,
                                    const std::string& version) {
  const fs::path bundle = scene.MakeBundle(name, version);
  fs::permissions(bundle / "Contents" / "Resources" / "nested",
                  fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                      fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  test::SignTestBundle(bundle, test::kTestAppIdentifier);
  return bundle;
}

TEST(InstallMacBundleTest, UpgradeReplacesTheOldBundleWhole) {
  // Also over an old bundle with a locked folder, which the clean-up must still remove.
  for (const bool locked : {false, true}) {
    InstallScene scene;
    const fs::path old_source = locked ? MakeBundleWithLockedFolder(scene, "old", "1.0.0")
                                       : scene.MakeBundle("old", "1.0.0", 9);
    const fs::path source = scene.MakeBundle("new", "2.0.0", 3);
    InstallMacBundle(old_source, scene.target(), scene.policy(), "1.0.0");
    ASSERT_EQ(Snapshot(scene.target()), Snapshot(old_source));
    EXPECT_EQ(InstallRecordingStages(scene, source, "2.0.0"), kStages) << locked;
    EXPECT_EQ(Snapshot(scene.target()), Snapshot(source));
    EXPECT_FALSE(fs::exists(scene.workspace()));
  }
}

TEST(InstallMacBundleTest, MissingParentFoldersAreCreatedOpenToAll) {
  InstallScene scene;
  const fs::path source = scene.MakeBundle("new", "2.0.0");
  const fs::path target = scene.parent() / "Deeper" / "Still" / scene.policy().BundleName();
  const mode_t saved = ::umask(077);
  InstallMacBundle(source, target, scene.policy(), "2.0.0");
  ::umask(saved);
  for (const fs::path& level : {scene.parent() / "Deeper", scene.parent() / "Deeper" / "Still"}) {
    struct stat status {};
    ASSERT_EQ(::lstat(level.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u) << level;
  }
  EXPECT_EQ(Snapshot(target), Snapshot(source));
}

// Where an install was stopped, and what the target must hold after the recovery.
struct CrashPoint {
  std::string stage;  // stage callback to die at; empty: die inside the staging copy
  int after_files = 0;
  bool upgrade = false;
};

std::string Name(const testing::TestParamInfo<CrashPoint>& info) {
  std::string name = info.param.upgrade ? "Upgrade_" : "Fresh_";
  name += info.param.stage.empty() ? "CopiedFiles" + std::to_string(info.param.after_files)
                                   : info.param.stage;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

class InstallCrashTest : public testing::TestWithParam<CrashPoint> {};

// Runs the install in a child process that kills itself at the crash point; returns the
// child's wait status.
int InstallAndDie(const InstallScene& scene, const fs::path& source, const CrashPoint& point) {
  const pid_t child = ::fork();
  if (child == 0) {
    try {
      InstallMacBundle(
          source, scene.target(), scene.policy(), "2.0.0",
          [&](const std::string& stage) {
            if (stage == point.stage) ::raise(SIGKILL);
          },
          [&](std::uint64_t files) {
            if (point.stage.empty() && files == static_cast<std::uint64_t>(point.after_files)) {
              ::raise(SIGKILL);
            }
          });
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

TEST_P(InstallCrashTest, RecoveryLeavesTheOldOrTheVerifiedNewBundle) {
  const CrashPoint& point = GetParam();
  InstallScene scene;
  const fs::path old_source = scene.MakeBundle("old", "1.0.0", 4);
  const fs::path source = scene.MakeBundle("new", "2.0.0", 12);
  if (point.upgrade) InstallMacBundle(old_source, scene.target(), scene.policy(), "1.0.0");
  const TreeSnapshot before = Snapshot(scene.target());
  const TreeSnapshot neighbours = scene.Neighbours();

  const int status = InstallAndDie(scene, source, point);
  const bool reached = !(point.stage == "backup-moved" && !point.upgrade);
  if (reached) {
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_TRUE(fs::exists(scene.workspace()));
  }

  RecoverMacInstall(scene.target(), scene.policy());
  const bool committed = point.stage == "committed" || !reached;
  EXPECT_EQ(Snapshot(scene.target()), committed ? Snapshot(source) : before);
  EXPECT_FALSE(fs::exists(scene.workspace()));
  EXPECT_EQ(scene.Neighbours(), neighbours);

  // And the next install goes through.
  InstallMacBundle(source, scene.target(), scene.policy(), "2.0.0");
  EXPECT_EQ(Snapshot(scene.target()), Snapshot(source));
  EXPECT_EQ(scene.Neighbours(), neighbours);
}

std::vector<CrashPoint> CrashPoints() {
  std::vector<CrashPoint> points;
  for (const bool upgrade : {false, true}) {
    for (const std::string& stage : kStages) points.push_back({stage, 0, upgrade});
    for (const int files : {1, 7, 13}) points.push_back({"", files, upgrade});
  }
  return points;
}

INSTANTIATE_TEST_SUITE_P(EveryStage, InstallCrashTest, testing::ValuesIn(CrashPoints()), Name);

// Puts the members of `other` in place of those of `folder`, keeping the folder itself (and so
// its identity).
void ReplaceMembers(const fs::path& folder, const fs::path& other) {
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) fs::remove_all(entry);
  fs::copy(other, folder, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

std::uint64_t RegularFiles(const fs::path& folder) {
  std::uint64_t count = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    count += entry.is_regular_file() && !entry.is_symlink();
  }
  return count;
}

// A failure injected at a stage (no crash): the error leaves after the rollback.
TEST(InstallMacBundleTest, AStagedCopyThatDiffersFromTheSourceIsRolledBack) {
  InstallScene scene;
  const fs::path old_source = scene.MakeBundle("old", "1.0.0");
  const fs::path source = scene.MakeBundle("new", "2.0.0", 3);
  const fs::path impostor = scene.MakeBundle("impostor", "2.0.0", 5);
  InstallMacBundle(old_source, scene.target(), scene.policy(), "1.0.0");
  const TreeSnapshot before = Snapshot(scene.target());
  const PreflightError error = RaisedError([&] {
    InstallMacBundle(source, scene.target(), scene.policy(), "2.0.0", {}, [&](std::uint64_t files) {
      if (files == RegularFiles(source)) {
        ReplaceMembers(scene.workspace() / "stage.app", impostor);
      }
    });
  });
  // A valid bundle, but not the one verified as the source.
  EXPECT_EQ(error.code(), "staging-mismatch");
  EXPECT_STREQ(error.what(), "暂存应用与已验证来源不符。");
  EXPECT_TRUE(error.retryable());
  EXPECT_EQ(Snapshot(scene.target()), before);
  EXPECT_FALSE(fs::exists(scene.workspace()));
}

// An install of 2.0.0 over an installed 1.0.0, with the target as it was before.
struct OverAnOldBundle {
  OverAnOldBundle() {
    InstallMacBundle(scene.MakeBundle("old", "1.0.0"), scene.target(), scene.policy(), "1.0.0");
    before = Snapshot(scene.target());
  }

  // The old bundle is back in place, and nothing of the install is left.
  void ExpectOldBundleBack() const {
    EXPECT_EQ(Snapshot(scene.target()), before);
    EXPECT_FALSE(fs::exists(scene.workspace()));
  }

  InstallScene scene;
  fs::path source = scene.MakeBundle("new", "2.0.0", 3);
  TreeSnapshot before;
  std::vector<std::string> stages;
  InstallStageCallback record = [this](const std::string& stage) { stages.push_back(stage); };
};

// The stage is checked against the source's seal with the digests its files got as they were
// written, not by reading it again: a member changed after it was written is caught at the
// target, before the commit. The bundle there no longer verifies at all, and is still taken
// back as this install's own, so that the old bundle comes back.
TEST(InstallMacBundleTest, AStagedMemberChangedAfterItWasWrittenIsCaughtBeforeTheCommit) {
  OverAnOldBundle install;
  const PreflightError error = RaisedError([&] {
    InstallMacBundle(install.source, install.scene.target(), install.scene.policy(), "2.0.0",
                     install.record, [&](std::uint64_t files) {
                       if (files == RegularFiles(install.source)) {
                         WriteFile(
                             install.scene.workspace() / "stage.app/Contents/Resources/part1.dat",
                             "changed");
                       }
                     });
  });
  EXPECT_EQ(error.code(), "signature-invalid");
  EXPECT_EQ(std::count(install.stages.begin(), install.stages.end(), "applied"), 1);
  EXPECT_EQ(std::count(install.stages.begin(), install.stages.end(), "verified"), 0);
  install.ExpectOldBundleBack();
}

// A source verified once and held, as the image's bundle is: a member changed after that one
// verification never gets past the check of the stage against the verified seal, and nothing
// of the user's moves.
TEST(InstallMacBundleTest, AVerifiedSourceChangedAfterItsVerificationIsNeverSwappedIn) {
  OverAnOldBundle install;
  const VerifiedMacBundle verified =
      VerifyHeldMacBundle(install.source, install.scene.policy(), "2.0.0");
  WriteFile(install.source / "Contents/Resources/part1.dat", "changed");
  const PreflightError error = RaisedError([&] {
    InstallMacBundle(verified, install.scene.target(), install.scene.policy(), "2.0.0",
                     install.record);
  });
  EXPECT_EQ(error.code(), "staging-mismatch");
  EXPECT_STREQ(error.what(), "暂存应用与已验证来源不符。");
  EXPECT_EQ(install.stages, std::vector<std::string>{"preparing"});
  install.ExpectOldBundleBack();
}

TEST(InstallMacBundleTest, ANewBundleThatFailsAtTheTargetIsReplacedByTheOldOne) {
  InstallScene scene;
  const fs::path old_source = scene.MakeBundle("old", "1.0.0");
  const fs::path source = scene.MakeBundle("new", "2.0.0");
  const fs::path impostor = scene.MakeBundle("impostor", "2.0.0", 2);
  InstallMacBundle(old_source, scene.target(), scene.policy(), "1.0.0");
  const TreeSnapshot before = Snapshot(scene.target());
  const PreflightError error = RaisedError([&] {
    InstallMacBundle(source, scene.target(), scene.policy(), "2.0.0", [&](const std::string& s) {
      if (s == "applied-moved") ReplaceMembers(scene.target(), impostor);
    });
  });
  EXPECT_EQ(error.code(), "installed-mismatch");
  EXPECT_STREQ(error.what(), "落地应用与固定制品封印不符。");
  EXPECT_EQ(Snapshot(scene.target()), before);
  EXPECT_FALSE(fs::exists(scene.workspace()));
}

TEST(InstallMacBundleTest, AnOldBundleFailingItsOwnVerificationStopsBeforeAnythingMoves) {
  InstallScene scene;
  const fs::path old_source = scene.MakeBundle("old", "1.0.0");
  const fs::path source = scene.MakeBundle("new", "2.0.0");
  InstallMacBundle(old_source, scene.target(), scene.policy(), "1.0.0");
  WriteFile(scene.target() / "Contents" / "Resources" / "part2.dat", "damaged");
  const TreeSnapshot before = Snapshot(scene.target());
  std::vector<std::string> stages;
  const PreflightError error = RaisedError([&] {
    InstallMacBundle(source, scene.target(), scene.policy(), "2.0.0",
                     [&](const std::string& stage) { stages.push_back(stage); });
  });
  EXPECT_EQ(error.code(), "signature-invalid");
  EXPECT_TRUE(stages.empty());
  EXPECT_EQ(Snapshot(scene.target()), before);
  EXPECT_FALSE(fs::exists(scene.workspace()));
}

TEST(InstallMacBundleTest, AnOldBundleThatChangedBeforeTheMoveAsideStaysInPlace) {
  InstallScene scene;
  const fs::path old_source = scene.MakeBundle("old", "1.0.0");
  const fs::path other_old = scene.MakeBundle("other-old", "1.0.0", 2);
  const fs::path source = scene.MakeBundle("new", "2.0.0");
  InstallMacBundle(old_source, scene.target(), scene.policy(), "1.0.0");
  std::vector<std::string> stages;
  const PreflightError error = RaisedError([&] {
    InstallMacBundle(source, scene.target(), scene.policy(), "2.0.0", [&](const std::string& s) {
      stages.push_back(s);
      if (s == "prepared") ReplaceMembers(scene.target(), other_old);
    });
  });
  // The same folder with other contents is no longer the bundle that was verified: it is not
  // moved, so the user's application stays where the user sees it.
  EXPECT_EQ(error.code(), "target-changed");
  EXPECT_STREQ(error.what(), "旧应用在安装中改变。");
  EXPECT_EQ(stages.back(), "prepared");
  EXPECT_EQ(Snapshot(scene.target()), Snapshot(other_old));
  EXPECT_FALSE(fs::exists(scene.workspace()));
}

// The old application's executable started from the target with the flag that makes it save
// its state into its own bundle when asked to quit.
class SavingCopy {
 public:
  explicit SavingCopy(const fs::path& executable) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(executable.c_str(), executable.c_str(), "--save-state-on-quit",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    using namespace std::chrono_literals;
    for (int i = 0; i < 500 && !Runs(executable); ++i) std::this_thread::sleep_for(10ms);
  }
  ~SavingCopy() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The wait status once it ended.
  std::optional<int> Ended() {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    return status;
  }
  bool Runs(const fs::path& executable) const {
    for (const host::ProcessImage& image : host::ListProcessImages()) {
      if (image.pid == pid_ && image.executable == executable) return true;
    }
    return false;
  }

 private:
  pid_t pid_;
};

TEST(InstallMacBundleTest, AnOldApplicationThatSavesIntoItsBundleOnQuitStaysAtTheTarget) {
  InstallScene scene;
  const fs::path old_source = scene.MakeBundle("old", "1.0.0");
  const fs::path source = scene.MakeBundle("new", "2.0.0");
  InstallMacBundle(old_source, scene.target(), scene.policy(), "1.0.0");
  const fs::path executable = scene.target() / "Contents" / "MacOS" / "Velmora";
  SavingCopy running(executable);
  ASSERT_TRUE(running.Runs(executable));

  const PreflightError error =
      RaisedError([&] { InstallMacBundle(source, scene.target(), scene.policy(), "2.0.0"); });
  EXPECT_EQ(error.code(), "target-changed");
  EXPECT_STREQ(error.what(), "旧应用在安装中改变。");
  const std::optional<int> status = running.Ended();
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // The application with its saved state is where the user left it, and nothing of the
  // install stays behind.
  TreeSnapshot at_target = Snapshot(scene.target());
  EXPECT_EQ(at_target.erase("Contents/Resources/saved-state.plist"), 1u);
  EXPECT_EQ(at_target, Snapshot(old_source));
  EXPECT_FALSE(fs::exists(scene.workspace()));
}

TEST(InstallMacBundleTest, ARecoveryLeavesNoPartOfABundleWithALockedFolderAtTheTarget) {
  for (const char* stage : {"applied-moved", "applied", "verified"}) {
    InstallScene scene;
    const fs::path source = MakeBundleWithLockedFolder(scene, "new", "2.0.0");
    const int status = InstallAndDie(scene, source, {stage, 0, false});
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_TRUE(fs::exists(scene.target() / "Contents" / "Info.plist"));
    EXPECT_EQ(RaisedError([&] { RecoverMacInstall(scene.target(), scene.policy()); }).code(), "")
        << stage;
    EXPECT_FALSE(fs::exists(fs::symlink_status(scene.target()))) << stage;
    EXPECT_FALSE(fs::exists(scene.workspace())) << stage;
  }
}

TEST(InstallMacBundleTest, ACleanUpThatFailsAfterTheCommitDoesNotFailTheInstall) {
  InstallScene scene;
  const fs::path old_source = scene.MakeBundle("old", "1.0.0");
  const fs::path source = scene.MakeBundle("new", "2.0.0");
  InstallMacBundle(old_source, scene.target(), scene.policy(), "1.0.0");
  const PreflightError error = RaisedError([&] {
    InstallMacBundle(source, scene.target(), scene.policy(), "2.0.0", [&](const std::string& s) {
      // Something the clean-up will not delete.
      if (s == "committed") WriteFile(scene.workspace() / "stray", "");
    });
  });
  EXPECT_EQ(error.code(), "") << error.what();
  EXPECT_EQ(Snapshot(scene.target()), Snapshot(source));
  // The next run's recovery confirms the new bundle and reports what it will not remove.
  const PreflightError next =
      RaisedError([&] { RecoverMacInstall(scene.target(), scene.policy()); });
  EXPECT_EQ(next.code(), "recovery-unknown");
  EXPECT_EQ(Snapshot(scene.target()), Snapshot(source));
}

// A member under a chain of long folder names, so that its whole path at the target is
// `length` bytes long; returns its path relative to the bundle.
std::string LongMemberPath(const fs::path& target, std::size_t length) {
  std::string relative = "Contents/Resources";
  const auto rest = [&] { return length - target.native().size() - 1 - relative.size() - 1; };
  while (rest() > 255) relative += "/" + std::string(std::min<std::size_t>(200, rest() - 51), 'd');
  return relative + "/" + std::string(rest(), 'f');
}

TEST(InstallMacBundleTest, AMemberPathNearTheLimitAtTheTargetStaysVerifiableAfterTheMoveAside) {
  InstallScene scene;
  const std::string member = LongMemberPath(scene.target(), 4090);
  ASSERT_EQ((scene.target() / member).native().size(), 4090u);
  // Longer than any path once moved into the workspace beside the target.
  ASSERT_GT((scene.workspace() / "backup.app" / member).native().size(), 4095u);
  test::MakeSignedBundle(scene.target(), {.version = "1.0.0", .files = {{member, "deep"}}});
  const fs::path source = scene.MakeBundle("new", "2.0.0");
  EXPECT_EQ(InstallRecordingStages(scene, source, "2.0.0"), kStages);
  EXPECT_EQ(Snapshot(scene.target()), Snapshot(source));
  EXPECT_FALSE(fs::exists(scene.workspace()));
}

TEST(InstallMacBundleTest, AnObjectAppearingAtTheTargetIsNeverDeleted) {
  InstallScene scene;
  const fs::path old_source = scene.MakeBundle("old", "1.0.0");
  const fs::path source = scene.MakeBundle("new", "2.0.0");
  InstallMacBundle(old_source, scene.target(), scene.policy(), "1.0.0");
  const TreeSnapshot old_bundle = Snapshot(scene.target());
  const PreflightError error = RaisedError([&] {
    InstallMacBundle(source, scene.target(), scene.policy(), "2.0.0", [&](const std::string& s) {
      if (s == "backup") {
        fs::create_directory(scene.target());
        WriteFile(scene.target() / "mine", "someone else's");
      }
    });
  });
  // The swap refused to replace it, and the rollback refused to delete it.
  EXPECT_EQ(error.code(), "recovery-identity");
  EXPECT_STREQ(error.what(), "当前目录不是本事务暂存应用，拒绝删除。");
  EXPECT_EQ(test::ReadFile(scene.target() / "mine"), "someone else's");
  EXPECT_EQ(Snapshot(scene.workspace() / "backup.app"), old_bundle);
}

TEST(InstallMacBundleTest, SpecialMembersInTheSourceAreRefusedBeforeAnythingMoves) {
  InstallScene scene;
  const fs::path old_source = scene.MakeBundle("old", "1.0.0");
  InstallMacBundle(old_source, scene.target(), scene.policy(), "1.0.0");
  const TreeSnapshot before = Snapshot(scene.target());
  for (const bool fifo : {true, false}) {
    const fs::path source = scene.MakeBundle(fifo ? "fifo" : "hardlink", "2.0.0");
    const fs::path member = source / "Contents" / "Resources" / "odd";
    if (fifo) {
      ASSERT_EQ(::mkfifo(member.c_str(), 0644), 0);
    } else {
      fs::create_hard_link(source / "Contents" / "Resources" / "part0.dat", member);
    }
    const PreflightError error =
        RaisedError([&] { InstallMacBundle(source, scene.target(), scene.policy(), "2.0.0"); });
    EXPECT_EQ(error.code(), "bundle-invalid") << error.what();
    EXPECT_EQ(Snapshot(scene.target()), before);
    EXPECT_FALSE(fs::exists(scene.workspace()));
  }
}

}  // namespace
}  // namespace installer

// Power cuts during an install: whatever the disk keeps, recovery leaves the complete old or
// the complete new application, and once the install returned its outcome is durable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "common/preflight_error.h"
#include "crash_states/crash_explorer.h"
#include "platform/macos/bundle_verification.h"
#include "platform/macos/install_journal.h"
#include "platform/macos/install_recovery.h"
#include "primitives/install_path.h"
#include "primitives/mac_policy.h"
#include "primitives/target_lock.h"
#include "support/scratch_folder.h"
#include "support/signed_bundle.h"

namespace installer::test {
namespace {

namespace fs = std::filesystem;

const MacPolicy kPolicy{"ordane-morvel-installer-test", "H3N8W2R6TD"};

struct Scenario {
  const char* name;
  bool old_bundle;      // an older version is installed beforehand
  const char* fail_at;  // the stage at which the install fails, or ""
};

std::optional<std::string> Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string SealOf(const fs::path& bundle) { return VerifyMacBundle(bundle, kPolicy, "").seal; }

// The journal, when there is one, is whole and names a known phase.
std::string CheckJournal(const fs::path& workspace) {
  const auto text = Read(workspace / kJournalName);
  if (!text) return "";
  try {
    const InstallJournal journal = ParseJournal(*text);
    for (const char* phase : kPhases) {
      if (journal.phase == phase) return "";
    }
    return "journal names phase " + journal.phase;
  } catch (const std::exception& error) {
    return std::string("journal damaged: ") + error.what();
  }
}

// The journal names folders by inode; replay made new ones, so the names are translated.
void TranslateJournal(const fs::path& workspace,
                      const std::map<std::uint64_t, std::uint64_t>& inodes) {
  const auto text = Read(workspace / kJournalName);
  if (!text) return;
  try {
    InstallJournal journal = ParseJournal(*text);
    for (std::string* identity : {&journal.old_inode, &journal.new_inode}) {
      const std::size_t colon = identity->find(':');
      if (colon == std::string::npos) continue;
      const auto it = inodes.find(std::stoull(identity->substr(colon + 1)));
      if (it != inodes.end())
        *identity = identity->substr(0, colon + 1) + std::to_string(it->second);
    }
    std::ofstream(workspace / kJournalName, std::ios::binary | std::ios::trunc)
        << JournalText(journal);
  } catch (const std::exception&) {
    // A damaged journal is the check's to report.
  }
}

// One recorded install over a scratch folder, and the check of each crash state.
class InstallScene {
 public:
  explicit InstallScene(const Scenario& scenario)
      : sources_(MemoryScratchPrefix("velmora-crash-source")),
        scratch_(MemoryScratchPrefix("velmora-crash")),
        folder_(fs::canonical(scratch_.path())),
        applications_(folder_ / "OrdaneInstallerTest"),
        target_(applications_ / kPolicy.BundleName()),
        workspace_(InstallWorkspace(target_, kPolicy.product_id)),
        explorer_(folder_) {
    const fs::path source = fs::canonical(sources_.path()) / kPolicy.BundleName();
    MakeSignedBundle(source, {.version = "2.1.0", .files = {{"Contents/Resources/new", "new"}}});
    new_seal_ = SealOf(source);
    fs::create_directories(applications_);
    if (scenario.old_bundle) {
      MakeSignedBundle(target_, {.version = "2.0.0", .files = {{"Contents/Resources/old", "old"}}});
      old_seal_ = SealOf(target_);
    }
    expected_seal_ = *scenario.fail_at ? old_seal_ : new_seal_;
    std::vector<std::string> argv = {VELMORA_INSTALL_SCENARIOS, source.string(), target_.string(),
                                     "2.1.0"};
    if (*scenario.fail_at) argv.push_back(scenario.fail_at);
    explorer_.max_states = 150;
    explorer_.Record(argv);
  }

  CrashExplorer& explorer() { return explorer_; }
  const fs::path& target() const { return target_; }

  ExplorationReport Explore() {
    return explorer_.Explore([this](const CrashState& state) { return Check(state); });
  }

 private:
  std::string Check(const CrashState& state) {
    if (std::string journal = CheckJournal(workspace_); !journal.empty()) return journal;
    TranslateJournal(workspace_, state.inodes);
    try {
      const TargetLock lock(target_.string() + ".macos-executor");
      RecoverMacInstall(target_, kPolicy);
    } catch (const PreflightError& error) {
      return "recovery failed: " + error.code();
    }
    if (fs::exists(fs::symlink_status(workspace_))) return "recovery left the workspace";
    for (const fs::directory_entry& entry : fs::directory_iterator(applications_)) {
      if (entry.path() != target_) return "stray " + entry.path().filename().string();
    }
    std::string seal;
    if (fs::exists(fs::symlink_status(target_))) {
      try {
        seal = SealOf(target_);
      } catch (const PreflightError& error) {
        return "target fails verification: " + error.code();
      }
    }
    if (seal != old_seal_ && seal != new_seal_) return "target is neither old nor new";
    if (state.final && seal != expected_seal_) return "the outcome is not durable";
    return "";
  }

  ScratchFolder sources_;
  ScratchFolder scratch_;
  fs::path folder_;
  fs::path applications_;
  fs::path target_;
  fs::path workspace_;
  std::string old_seal_;
  std::string new_seal_;
  std::string expected_seal_;
  CrashExplorer explorer_;
};

void Summarise(const std::string& name, const ExplorationReport& report) {
  std::printf("%s: %zu operations, %zu crash points, %zu states, %zu violations%s%s\n",
              name.c_str(), report.operations, report.crash_points, report.states,
              report.violations.size(), report.violations.empty() ? "" : "; first: ",
              report.violations.empty() ? "" : report.violations.front().c_str());
}

class InstallCrashTest : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    if (!TracingAvailable()) GTEST_SKIP() << "this machine does not allow tracing";
    // The signing fixture may name its key folder relative to the working folder.
    if (TestPkiFolder().is_relative()) {
      ASSERT_EQ(::chdir((VELMORA_CRASH_PKI_DIR / TestPkiFolder()).c_str()), 0);
    }
  }
};

TEST_P(InstallCrashTest, RecoveryLeavesTheOldOrTheNewApplicationAndTheOutcomeIsDurable) {
  InstallScene scene(GetParam());
  const ExplorationReport report = scene.Explore();
  Summarise(GetParam().name, report);
  for (const std::string& violation : report.violations) ADD_FAILURE() << violation;
  // Only the target's lock lies outside the folder.
  for (const std::string& change : report.outside_changes) {
    EXPECT_NE(change.find("/tmp/ordane-morvel-installer-"), std::string::npos) << change;
  }
}

// Leaves out each flush of the install in turn; prints which were caught. A survey, run by
// hand: --gtest_also_run_disabled_tests.
TEST_P(InstallCrashTest, DISABLED_SurveyOfLeftOutFlushes) {
  InstallScene scene(GetParam());
  const std::vector<std::string> flushes = scene.explorer().Flushes();
  std::size_t caught = 0;
  for (std::size_t i = 0; i < flushes.size(); ++i) {
    scene.explorer().LeaveOutFlushes({i});
    const ExplorationReport report = scene.Explore();
    caught += !report.violations.empty();
    std::printf("flush %zu %s: %s\n", i, flushes[i].c_str(),
                report.violations.empty() ? "not caught" : report.violations.front().c_str());
  }
  std::printf("%s: %zu of %zu left-out flushes caught\n", GetParam().name, caught, flushes.size());
}

struct LeftOut {
  const char* name;
  const char* path_end;  // every flush of a path ending so is left out
  bool below = false;    // and every flush of a path below it
};

class LeftOutFlushTest : public InstallCrashTest {};

// The real install with one kind of flush left out must be caught in some crash state.
TEST_F(LeftOutFlushTest, EachLeftOutKindOfFlushIsCaught) {
  InstallScene scene(Scenario{"upgrade", true, ""});
  const std::vector<std::string> flushes = scene.explorer().Flushes();
  const LeftOut cases[] = {
      {"the staged copy", "/stage.app", true},  // each file and folder of it
      {"the target's folder after a rename", "/OrdaneInstallerTest"},
      {"the journal temporary", "/.journal.json."},
  };
  for (const LeftOut& left_out : cases) {
    std::set<std::size_t> numbers;
    for (std::size_t i = 0; i < flushes.size(); ++i) {
      const std::string& path = flushes[i];
      const std::string end = left_out.path_end;
      // A temporary's name ends in random letters: match up to them.
      const std::size_t at = path.rfind(end);
      const bool matches =
          (at != std::string::npos && (path.size() == at + end.size() || end.back() == '.')) ||
          (left_out.below && path.find(end + "/") != std::string::npos);
      if (matches) numbers.insert(i);
    }
    ASSERT_FALSE(numbers.empty()) << left_out.name;
    scene.explorer().LeaveOutFlushes(numbers);
    const ExplorationReport report = scene.Explore();
    Summarise(std::string("upgrade without flushing ") + left_out.name, report);
    EXPECT_FALSE(report.violations.empty()) << left_out.name << " left out was not caught";
  }
}

// The staged copy is flushed file by file and folder by folder, each file once, and never by
// a flush of the whole volume, which would wait for every other program's writes as well.
TEST_F(LeftOutFlushTest, TheStagedCopyIsFlushedMemberByMemberAndNeverTheWholeVolume) {
  InstallScene scene(Scenario{"fresh", false, ""});
  std::map<std::string, int> staged;  // flushes per path below the workspace
  for (const std::string& path : scene.explorer().Flushes()) {
    EXPECT_FALSE(path.empty()) << "the install flushed the whole volume";
    const std::size_t at = path.find("/stage.app");
    if (at != std::string::npos) ++staged[path.substr(at + 1)];
  }
  // The installed bundle is the staged copy under its final name.
  EXPECT_GE(staged["stage.app"], 1);
  std::size_t files = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(scene.target())) {
    const std::string member =
        "stage.app/" + entry.path().lexically_relative(scene.target()).string();
    if (entry.is_symlink()) continue;  // a link is an entry of its folder, flushed with it
    if (entry.is_directory()) {
      EXPECT_GE(staged[member], 1) << member << " was never flushed";
    } else {
      ++files;
      EXPECT_EQ(staged[member], 1) << member << " was not flushed exactly once";
    }
  }
  EXPECT_GE(files, 4u);
}

INSTANTIATE_TEST_SUITE_P(Installs, InstallCrashTest,
                         ::testing::Values(Scenario{"fresh", false, ""},
                                           Scenario{"upgrade", true, ""},
                                           Scenario{"failed_upgrade", true, "applied"},
                                           Scenario{"failed_fresh", false, "backup"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace installer::test

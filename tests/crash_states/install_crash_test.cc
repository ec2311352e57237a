// Power cuts during an install: whatever the disk keeps, recovery leaves the complete old or
// the complete new application, and once the install returned its outcome is durable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "common/preflight_error.h"
#include "crash_states/crash_explorer.h"
#include "platform/macos/bundle_verification.h"
#include "platform/macos/install_journal.h"
#include "platform/macos/install_recovery.h"
#include "platform/macos/mac_policy.h"
#include "preflight/install_path.h"
#include "preflight/target_lock.h"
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

class InstallCrashTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(InstallCrashTest, RecoveryLeavesTheOldOrTheNewApplicationAndTheOutcomeIsDurable) {
  if (!TracingAvailable()) GTEST_SKIP() << "this machine does not allow tracing";
  // The signing fixture may name its key folder relative to the working folder.
  if (TestPkiFolder().is_relative()) {
    ASSERT_EQ(::chdir((VELMORA_CRASH_PKI_DIR / TestPkiFolder()).c_str()), 0);
  }
  const Scenario& scenario = GetParam();
  ScratchFolder sources_folder(MemoryScratchPrefix("velmora-crash-source"));
  ScratchFolder scratch(MemoryScratchPrefix("velmora-crash"));
  const fs::path folder = fs::canonical(scratch.path());
  const fs::path applications = folder / "OrdaneInstallerTest";
  const fs::path target = applications / kPolicy.BundleName();
  const fs::path workspace = InstallWorkspace(target, kPolicy.product_id);
  const fs::path source = fs::canonical(sources_folder.path()) / kPolicy.BundleName();
  MakeSignedBundle(source, {.version = "2.1.0", .files = {{"Contents/Resources/new", "new"}}});
  const std::string new_seal = SealOf(source);
  std::string old_seal;
  fs::create_directories(applications);
  if (scenario.old_bundle) {
    MakeSignedBundle(target, {.version = "2.0.0", .files = {{"Contents/Resources/old", "old"}}});
    old_seal = SealOf(target);
  }
  std::vector<std::string> argv = {VELMORA_INSTALL_SCENARIOS, source.string(), target.string(),
                                   "2.1.0"};
  if (*scenario.fail_at) argv.push_back(scenario.fail_at);
  CrashExplorer explorer(folder);
  explorer.max_states = 150;
  explorer.Record(argv);
  const std::string expected_seal = *scenario.fail_at ? old_seal : new_seal;

  const ExplorationReport report = explorer.Explore([&](const CrashState& state) -> std::string {
    if (std::string journal = CheckJournal(workspace); !journal.empty()) return journal;
    TranslateJournal(workspace, state.inodes);
    try {
      const TargetLock lock(target.string() + ".macos-executor");
      RecoverMacInstall(target, kPolicy);
    } catch (const PreflightError& error) {
      return "recovery failed: " + error.code();
    }
    if (fs::exists(fs::symlink_status(workspace))) return "recovery left the workspace";
    for (const fs::directory_entry& entry : fs::directory_iterator(applications)) {
      if (entry.path() != target) return "stray " + entry.path().filename().string();
    }
    std::string seal;
    if (fs::exists(fs::symlink_status(target))) {
      try {
        seal = SealOf(target);
      } catch (const PreflightError& error) {
        return "target fails verification: " + error.code();
      }
    }
    if (seal != old_seal && seal != new_seal) return "target is neither old nor new";
    if (state.final && seal != expected_seal) return "the outcome is not durable";
    return "";
  });
  std::printf("%s: %zu operations, %zu crash points, %zu states, %zu violations%s%s\n",
              scenario.name, report.operations, report.crash_points, report.states,
              report.violations.size(), report.violations.empty() ? "" : "; first: ",
              report.violations.empty() ? "" : report.violations.front().c_str());
  for (const std::string& violation : report.violations) ADD_FAILURE() << violation;
  // Only the target's lock lies outside the folder.
  for (const std::string& change : report.outside_changes) {
    EXPECT_NE(change.find("/tmp/ordane-morvel-installer-"), std::string::npos) << change;
  }
}

INSTANTIATE_TEST_SUITE_P(Installs, InstallCrashTest,
                         ::testing::Values(Scenario{"fresh", false, ""},
                                           Scenario{"upgrade", true, ""},
                                           Scenario{"failed_upgrade", true, "applied"},
                                           Scenario{"failed_fresh", false, "backup"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace installer::test

// Power cuts during an install and during the recovery after it: whatever the disk keeps,
// recovery leaves the complete old or the complete new application, a recovery cut short and
// run again ends the same way, nothing recovery did not make is ever removed, and once the
// install returned its outcome is durable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "common/preflight_error.h"
#include "common/unique_fd.h"
#include "crash_states/crash_explorer.h"
#include "platform/host/disk_image.h"
#include "platform/host/mount_table.h"
#include "platform/macos/bundle_verification.h"
#include "platform/macos/held_directory.h"
#include "platform/macos/image_fixture.h"
#include "platform/macos/image_mount.h"
#include "platform/macos/install_journal.h"
#include "platform/macos/install_recovery.h"
#include "platform/macos/install_workspace.h"
#include "primitives/install_path.h"
#include "primitives/mac_policy.h"
#include "primitives/sha256.h"
#include "primitives/target_lock.h"
#include "support/scratch_folder.h"
#include "support/signed_bundle.h"

namespace installer::test {
namespace {

namespace fs = std::filesystem;

const MacPolicy kPolicy{"ordane-morvel-installer-test", "H3N8W2R6TD"};

// What a user keeps in a folder they made where the application was.
constexpr char kForeignFile[] = "notes.txt";
constexpr char kForeignText[] = "the user's own notes\n";
constexpr char kQuarantine[] = "0083;6571a2f0;Velmora;";

enum class Bundle { kNone, kPlain, kDeep };

struct Scenario {
  const char* name;
  Bundle old_bundle;    // what is installed beforehand
  Bundle new_bundle;    // what is installed
  const char* fail_at;  // the stage at which the install fails, or ""
  bool image = false;   // installed from a disk image
  // One state of each situation is recovered under the tracer and cut short, and foreign
  // folders are put at the target.
  bool explore_recovery = true;
};

std::optional<std::string> Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Every member of the folder at `bundle` with its type, mode and bytes or link text; "" when
// there is no folder. Equal to the print of a verified bundle, it is that bundle: cheaper to
// take for each of thousands of states than a verification of the signature.
std::string Print(const fs::path& bundle) {
  struct stat root {};
  if (::lstat(bundle.c_str(), &root) != 0 || !S_ISDIR(root.st_mode)) return "";
  std::map<std::string, std::string> members = {{".", std::to_string(root.st_mode)}};
  std::error_code error;
  for (fs::recursive_directory_iterator it(bundle, error), end; !error && it != end;
       it.increment(error)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) return "unreadable";
    std::string& member = members[it->path().lexically_relative(bundle).string()];
    member = std::to_string(info.st_mode) + ' ';
    if (S_ISLNK(info.st_mode)) member += fs::read_symlink(it->path()).string();
    if (S_ISREG(info.st_mode)) member += Read(it->path()).value_or("unreadable");
  }
  if (error) return "unreadable";
  std::string print;
  for (const auto& [path, member] : members) print += path + '\0' + member + '\0';
  return std::to_string(std::hash<std::string>()(print));
}

// A bundle of the test product; a deep one has nested folders, a link and a folder no one
// may write into.
void MakeBundle(const fs::path& bundle, Bundle kind, const std::string& version,
                const std::string& marker) {
  SignedBundleOptions options{.version = version,
                              .files = {{"Contents/Resources/" + marker, marker}}};
  if (kind == Bundle::kDeep) {
    options.files.push_back({"Contents/Resources/Base.lproj/Strings/deep/er/" + marker, marker});
    options.files.push_back({"Contents/Resources/Locked/Sealed/" + marker, marker});
  }
  MakeSignedBundle(bundle, options);
  if (kind != Bundle::kDeep) return;
  fs::create_directory_symlink("Base.lproj/Strings", bundle / "Contents/Resources/Current");
  fs::permissions(bundle / "Contents/Resources/Locked", fs::perms(0555));
  SignTestBundle(bundle, options.identifier);
}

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

std::optional<InstallJournal> JournalOf(const fs::path& workspace) {
  const auto text = Read(workspace / kJournalName);
  if (!text) return std::nullopt;
  try {
    return ParseJournal(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void PutJournal(const fs::path& workspace, const InstallJournal& journal) {
  std::ofstream(workspace / kJournalName, std::ios::binary | std::ios::trunc)
      << JournalText(journal);
}

// The folder below `root` whose inode number is `inode`, or an empty path.
fs::path FindFolder(const fs::path& root, std::uint64_t inode) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_ino == inode) {
      return it->path();
    }
  }
  return {};
}

// The identity the installer records for the folder `path` (taken through its parent, as the
// installer does).
std::string IdentityOf(const fs::path& path) {
  const UniqueFd parent(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return DirectoryIdentityAt(parent.get(), path.filename().c_str());
}

// The journal names folders by identity (device, inode number and whatever else the
// installer adds after them); replay made new folders, so each identity is replaced by the
// identity of the folder made in place of the one it named. Returns the journal's identities
// that name no folder of the state: their numbers are free for the file system to give to the
// next folder made.
std::vector<std::string*> TranslateJournal(InstallJournal& journal, const fs::path& root,
                                           const std::map<std::uint64_t, std::uint64_t>& inodes) {
  std::vector<std::string*> free;
  for (std::string* identity : {&journal.old_inode, &journal.new_inode}) {
    const std::size_t colon = identity->find(':');
    if (colon == std::string::npos) continue;
    const auto it = inodes.find(std::stoull(identity->substr(colon + 1)));
    const fs::path folder = it == inodes.end() ? fs::path() : FindFolder(root, it->second);
    if (folder.empty()) {
      free.push_back(identity);
    } else {
      *identity = IdentityOf(folder);
    }
  }
  return free;
}

// How a recovery ended: its error code ("" when it succeeded) and the print of the target.
struct Outcome {
  std::string error;
  std::string print;
};

// A foreign folder in place of the application, and whether its number is one the journal
// records for a folder that is gone.
enum class Foreign { kFresh, kReusedNew, kReusedOld };

const char* ForeignName(Foreign foreign) {
  switch (foreign) {
    case Foreign::kFresh:
      return "a folder of the user's at the target";
    case Foreign::kReusedNew:
      return "a folder of the user's at the target, numbered as the staged copy was";
    case Foreign::kReusedOld:
      return "a folder of the user's at the target, numbered as the old application was";
  }
  return "";
}

// One recorded install over a scratch folder, and the checks of each crash state.
class InstallScene {
 public:
  explicit InstallScene(const Scenario& scenario)
      : scenario_(scenario),
        sources_(MemoryScratchPrefix("velmora-crash-source")),
        scratch_(MemoryScratchPrefix("velmora-crash")),
        folder_(fs::canonical(scratch_.path())),
        applications_(folder_ / "OrdaneInstallerTest"),
        target_(applications_ / kPolicy.BundleName()),
        workspace_(InstallWorkspace(target_, kPolicy.product_id)),
        explorer_(folder_) {
    const fs::path source_folder = fs::canonical(sources_.path());
    const fs::path source = source_folder / "image" / kPolicy.BundleName();
    MakeBundle(source, scenario.new_bundle, "2.1.0", "new");
    VerifyMacBundle(source, kPolicy, "2.1.0");
    new_print_ = Print(source);
    fs::create_directories(applications_);
    if (scenario.old_bundle != Bundle::kNone) {
      MakeBundle(target_, scenario.old_bundle, "2.0.0", "old");
      VerifyMacBundle(target_, kPolicy, "2.0.0");
      old_print_ = Print(target_);
    }
    expected_print_ = *scenario.fail_at ? old_print_ : new_print_;
    std::vector<std::string> argv = {VELMORA_INSTALL_SCENARIOS, source.string(), target_.string(),
                                     "2.1.0"};
    if (*scenario.fail_at) argv.push_back(scenario.fail_at);
    if (scenario.image) {
      const fs::path image = source_folder / "release.dmg";
      MakeDiskImage(source.parent_path(), image);
      if (::setxattr(image.c_str(), host::kQuarantineAttribute, kQuarantine, sizeof kQuarantine - 1,
                     0) != 0) {
        throw std::runtime_error("cannot mark the image");
      }
      const std::atomic<bool> never{false};
      argv = {VELMORA_INSTALL_SCENARIOS, "--image", image.string(),
              target_.string(),          "2.1.0",   FileSha256(image, never, nullptr)};
      explorer_.detach_on_exec = true;
    }
    explorer_.max_states = 150;
    status_ = explorer_.Record(argv, {}, false);
    if (scenario.image) DetachImages();
  }

  ~InstallScene() {
    if (scenario_.image) DetachImages();
  }

  CrashExplorer& explorer() { return explorer_; }
  const fs::path& target() const { return target_; }
  int status() const { return status_; }
  const std::string& output() const { return explorer_.Output(); }
  std::size_t traced_recoveries() const { return situations_.size(); }

  ExplorationReport Explore() {
    situations_.clear();
    return explorer_.Explore([this](const CrashState& state) { return Check(state); });
  }

 private:
  // The image stays mounted where the run was traced: detached here, untraced.
  void DetachImages() {
    const std::string prefix = "/tmp/" + ImageFolderPrefix(target_);
    const auto table = host::ReadMountTable();
    for (const host::MountEntry& entry : table.value_or(std::vector<host::MountEntry>{})) {
      if (entry.mount_point.starts_with(prefix)) host::DetachDiskImage(entry.mount_point);
    }
    for (const fs::directory_entry& entry : fs::directory_iterator("/tmp")) {
      if (entry.path().string().starts_with(prefix)) fs::remove_all(entry.path());
    }
  }

  Outcome RecoverHere() {
    Outcome outcome;
    try {
      const TargetLock lock(target_.string() + ".macos-executor");
      RecoverMacInstall(target_, kPolicy);
    } catch (const PreflightError& error) {
      outcome.error = error.code();
    } catch (const std::exception& error) {
      outcome.error = error.what();
    }
    outcome.print = Print(target_);
    return outcome;
  }

  // What must hold after a recovery that met no foreign object: it succeeded, left the old or
  // the new application and nothing else, the outcome of a finished install, and, after a
  // recovery cut short, the outcome the whole recovery had (`settled`).
  std::string Judge(const Outcome& outcome, bool final, const std::string* settled) {
    if (!outcome.error.empty()) return "recovery failed: " + outcome.error;
    if (fs::exists(fs::symlink_status(workspace_))) return "recovery left the workspace";
    for (const fs::directory_entry& entry : fs::directory_iterator(applications_)) {
      if (entry.path() != target_) return "stray " + entry.path().filename().string();
    }
    if (fs::exists(fs::symlink_status(target_)) && outcome.print.empty()) {
      return "target is no folder";
    }
    if (outcome.print != old_print_ && outcome.print != new_print_) {
      return "target is neither old nor new";
    }
    if (final && ran_as_expected() && outcome.print != expected_print_) {
      return "the outcome is not durable";
    }
    if (settled && outcome.print != *settled) return "run again it ends otherwise";
    if (scenario_.image && outcome.print == new_print_ && Quarantine(target_) != kQuarantine) {
      return "the installed application lost its quarantine mark";
    }
    return "";
  }

  bool ran_as_expected() const { return status_ == 0; }

  static std::string Quarantine(const fs::path& bundle) {
    std::string value(256, '\0');
    const ssize_t size =
        ::lgetxattr(bundle.c_str(), host::kQuarantineAttribute, value.data(), value.size());
    value.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
    return value;
  }

  // Whether the old application is still whole somewhere it can be brought back from.
  bool OldKept() const {
    return !old_print_.empty() &&
           (Print(target_) == old_print_ || Print(workspace_ / kBackupName) == old_print_);
  }

  // The foreign folder is where the user left it, as they left it.
  std::string JudgeForeign(const Outcome& outcome, bool old_was_kept) {
    struct stat info {};
    if (::lstat(target_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        Read(target_ / kForeignFile) != kForeignText) {
      return "the user's folder at the target was removed or changed (recovery " +
             (outcome.error.empty() ? std::string("succeeded") : "failed: " + outcome.error) + ")";
    }
    std::size_t members = 0;
    for ([[maybe_unused]] const fs::directory_entry& entry : fs::directory_iterator(target_)) {
      ++members;
    }
    if (members != 1) return "recovery changed the user's folder at the target";
    if (old_was_kept && !OldKept()) return "the old application was lost";
    return "";
  }

  // The situation a recovery starts from: its phase and what lies where. One state of each is
  // recovered under the tracer and cut short at each of its flushes.
  std::string Situation(const std::optional<InstallJournal>& journal) const {
    auto kind = [&](const fs::path& path) -> std::string {
      struct stat info {};
      if (::lstat(path.c_str(), &info) != 0) return "-";
      if (!S_ISDIR(info.st_mode)) return "file";
      if (!journal) return "dir";
      const std::string identity = IdentityOf(path);
      return identity == journal->old_inode   ? "old"
             : identity == journal->new_inode ? "new"
                                              : "dir";
    };
    std::string key = journal ? journal->phase : fs::exists(workspace_) ? "no journal" : "none";
    key += " target=" + kind(target_) + " backup=" + kind(workspace_ / kBackupName) +
           " stage=" + kind(workspace_ / kStageName);
    key += fs::exists(workspace_ / kJournalTemporaryName) ? " tmp" : "";
    return key;
  }

  // Translates the journal of the state just laid out, and tells which foreign folders could
  // appear in it: any where the target is empty, and one numbered as a folder the journal
  // records that is gone.
  std::set<Foreign> Translate(const std::map<std::uint64_t, std::uint64_t>& inodes) {
    std::set<Foreign> possible;
    std::optional<InstallJournal> journal = JournalOf(workspace_);
    if (journal) {
      for (const std::string* free : TranslateJournal(*journal, folder_, inodes)) {
        if (free == &journal->new_inode) possible.insert(Foreign::kReusedNew);
        if (free == &journal->old_inode) possible.insert(Foreign::kReusedOld);
      }
      PutJournal(workspace_, *journal);
    }
    if (fs::exists(fs::symlink_status(target_))) return {};
    possible.insert(Foreign::kFresh);
    return possible;
  }

  // Puts a folder of the user's at the (empty) target; with a reused number, rewrites the
  // journal so that the identity it records for a folder that is gone is the new folder's,
  // as the file system may hand out a freed number again. The whole identity is taken: a
  // file system that keeps no generation or birth time tells the two folders apart no better.
  void PlaceForeign(Foreign foreign) {
    fs::create_directory(target_);
    std::ofstream(target_ / kForeignFile, std::ios::binary) << kForeignText;
    if (foreign == Foreign::kFresh) return;
    InstallJournal journal = *JournalOf(workspace_);
    (foreign == Foreign::kReusedNew ? journal.new_inode : journal.old_inode) = IdentityOf(target_);
    PutJournal(workspace_, journal);
  }

  // Tries each foreign folder that could appear in the state `place` lays out again.
  std::string CheckForeign(const std::set<Foreign>& possible,
                           const std::function<std::map<std::uint64_t, std::uint64_t>()>& place) {
    std::optional<bool> old_was_kept;
    for (Foreign foreign : possible) {
      Translate(place());
      if (!old_was_kept) old_was_kept = OldKept();  // the same state each time
      PlaceForeign(foreign);
      const std::string verdict = JudgeForeign(RecoverHere(), *old_was_kept);
      if (!verdict.empty()) return std::string(ForeignName(foreign)) + ": " + verdict;
    }
    return "";
  }

  std::string Check(const CrashState& state) {
    if (std::string journal = CheckJournal(workspace_); !journal.empty()) return journal;
    const std::set<Foreign> possible = Translate(state.inodes);
    std::string verdict;
    if (scenario_.explore_recovery && situations_.insert(Situation(JournalOf(workspace_))).second) {
      verdict = TraceRecovery(state);
    } else {
      verdict = Judge(RecoverHere(), state.final, nullptr);
    }
    if (!verdict.empty() || !scenario_.explore_recovery) return verdict;
    return CheckForeign(possible, [this] { return explorer_.PlaceCurrent(); });
  }

  // Recovers the state under the tracer, then cuts that recovery short at each of its flushes
  // and runs it again.
  std::string TraceRecovery(const CrashState& state) {
    CrashExplorer recovery(folder_);
    recovery.max_states = 60;
    const int status =
        recovery.Record({VELMORA_INSTALL_SCENARIOS, "--recover", target_.string()}, {}, false);
    const std::string& said = recovery.Output();
    const Outcome whole{status == 0 ? "" : said.substr(0, said.find(':')), Print(target_)};
    if (std::string verdict = Judge(whole, state.final, nullptr); !verdict.empty()) {
      return verdict;
    }
    const ExplorationReport report = recovery.Explore([&](const CrashState& cut) -> std::string {
      const std::set<Foreign> possible = Translate(cut.inodes);
      if (std::string verdict = Judge(RecoverHere(), state.final, &whole.print); !verdict.empty()) {
        return verdict;
      }
      return CheckForeign(possible, [&] { return recovery.PlaceCurrent(); });
    });
    return report.violations.empty()
               ? ""
               : "recovery cut short and run again, " + report.violations.front();
  }

  Scenario scenario_;
  ScratchFolder sources_;
  ScratchFolder scratch_;
  fs::path folder_;
  fs::path applications_;
  fs::path target_;
  fs::path workspace_;
  std::string old_print_;
  std::string new_print_;
  std::string expected_print_;
  CrashExplorer explorer_;
  int status_ = 0;
  std::set<std::string> situations_;
};

void Summarise(const std::string& name, const ExplorationReport& report) {
  std::printf("%s: %zu operations, %zu crash points, %zu of %zu states, %zu violations%s%s\n",
              name.c_str(), report.operations, report.crash_points, report.states,
              report.states_found, report.violations.size(),
              report.violations.empty() ? "" : "; first: ",
              report.violations.empty() ? "" : report.violations.front().c_str());
}

class InstallCrashTest : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_TRACING();
    // The signing fixture may name its key folder relative to the working folder.
    if (TestPkiFolder().is_relative()) {
      ASSERT_EQ(::chdir((VELMORA_CRASH_PKI_DIR / TestPkiFolder()).c_str()), 0);
    }
  }
};

TEST_P(InstallCrashTest, RecoveryLeavesTheOldOrTheNewApplicationAndTheOutcomeIsDurable) {
  InstallScene scene(GetParam());
  EXPECT_EQ(scene.status(), 0) << "the install itself failed: " << scene.output();
  const ExplorationReport report = scene.Explore();
  Summarise(GetParam().name, report);
  std::printf("%s: %zu recoveries traced and cut short\n", GetParam().name,
              scene.traced_recoveries());
  for (const std::string& violation : report.violations) ADD_FAILURE() << violation;
  // Only the target's lock lies outside the folder, and on the image route the image's
  // private folder.
  for (const std::string& change : report.outside_changes) {
    const bool lock = change.find("/tmp/ordane-morvel-installer-") != std::string::npos;
    const bool image = GetParam().image && change.find("/tmp/ordane-image-") != std::string::npos;
    EXPECT_TRUE(lock || image) << change;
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

// The real install with one kind of flush left out must be caught in some crash state that
// the whole install does not already fail in.
TEST_F(LeftOutFlushTest, EachLeftOutKindOfFlushIsCaught) {
  InstallScene scene(Scenario{.name = "upgrade",
                              .old_bundle = Bundle::kPlain,
                              .new_bundle = Bundle::kPlain,
                              .fail_at = "",
                              .explore_recovery = false});
  const std::vector<std::string> flushes = scene.explorer().Flushes();
  const std::vector<std::string> whole = scene.Explore().violations;
  const std::set<std::string> known(whole.begin(), whole.end());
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
    const bool caught =
        std::any_of(report.violations.begin(), report.violations.end(),
                    [&](const std::string& violation) { return known.count(violation) == 0; });
    EXPECT_TRUE(caught) << left_out.name << " left out was not caught";
  }
}

// The staged copy is flushed file by file and folder by folder, each file once, and never by
// a flush of the whole volume, which would wait for every other program's writes as well.
TEST_F(LeftOutFlushTest, TheStagedCopyIsFlushedMemberByMemberAndNeverTheWholeVolume) {
  InstallScene scene(Scenario{.name = "fresh",
                              .old_bundle = Bundle::kNone,
                              .new_bundle = Bundle::kPlain,
                              .fail_at = "",
                              .explore_recovery = false});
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

INSTANTIATE_TEST_SUITE_P(
    Installs, InstallCrashTest,
    ::testing::Values(Scenario{"fresh", Bundle::kNone, Bundle::kPlain, ""},
                      Scenario{"upgrade", Bundle::kPlain, Bundle::kPlain, ""},
                      Scenario{"failed_upgrade", Bundle::kPlain, Bundle::kPlain, "applied"},
                      Scenario{"failed_fresh", Bundle::kNone, Bundle::kPlain, "backup"},
                      Scenario{"deep_fresh", Bundle::kNone, Bundle::kDeep, ""},
                      Scenario{"deep_upgrade", Bundle::kDeep, Bundle::kDeep, ""},
                      Scenario{"image_upgrade", Bundle::kPlain, Bundle::kPlain, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace installer::test

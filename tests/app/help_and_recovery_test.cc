// Diagnostics text, the error file, retry routing and the help and recovery dialogs with
// scripted answers.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/diagnostics.h"
#include "app/help_dialogs.h"
#include "app/retry_routing.h"
#include "primitives/preflight_records.h"
#include "support/scratch_folder.h"

namespace installer {
namespace {

// The host every test reports; its three fields, joined by spaces, form the last line of the
// diagnostics text.
const Host kArmMac{"macos", "arm64", "14.5"};

// An Error snapshot with a fixed message. With with_preflight, a preflight result is attached
// whose manifest version adds a release line to the diagnostics, so both shapes of the text can be
// checked.
InstallStatus Failure(const std::string& code, bool with_preflight) {
  InstallStatus status;
  status.stage = Stage::Error;
  status.code = code;
  status.message = wxString::FromUTF8("安装位置可用空间不足。");
  if (with_preflight) {
    auto preflight = std::make_shared<PreflightResult>();
    preflight->manifest.version = "2.1.0";
    status.preflight = preflight;
  }
  return status;
}

// Reads the bytes as they are, so the UTF-8 text compares exactly; a missing file gives an empty
// string rather than a failure.
std::string Read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Diagnostics, NamesCodeMessageReleaseAndHost) {
  EXPECT_EQ(DiagnosticsText(Failure("space-insufficient", true), kArmMac).utf8_string(),
            "小安装器 0.4.0  ·  错误 space-insufficient\n安装位置可用空间不足。\n"
            "完整包 2.1.0\nmacos arm64 14.5");
  // Without a preflight result the release line is dropped entirely, not left blank, so the
  // message is followed directly by the host.
  EXPECT_EQ(DiagnosticsText(Failure("download-network", false), kArmMac).utf8_string(),
            "小安装器 0.4.0  ·  错误 download-network\n安装位置可用空间不足。\n"
            "macos arm64 14.5");
}

TEST(ErrorFile, WrittenOncePerNewFailureAndNeverWithoutCode) {
  test::ScratchFolder scratch;
  // Missing parents are created.
  const std::filesystem::path data = scratch.path() / "share" / "KestranaInstaller";
  // The writer is given the data folder and the host; nothing is put on disk until a failure
  // arrives.
  ErrorFileWriter writer(data, kArmMac);

  InstallStatus working;
  working.stage = Stage::Downloading;
  writer.OnChanged(working);
  // A working stage writes nothing, not even the folder.
  EXPECT_FALSE(std::filesystem::exists(data));

  writer.OnChanged(Failure("space-insufficient", true));
  EXPECT_EQ(Read(writer.file()),
            DiagnosticsText(Failure("space-insufficient", true), kArmMac).utf8_string());
  // The same failure reported again is not written again.
  std::filesystem::remove(writer.file());
  writer.OnChanged(Failure("space-insufficient", true));
  EXPECT_FALSE(std::filesystem::exists(writer.file()));
  // A different failure is.
  writer.OnChanged(Failure("disk-write", true));
  EXPECT_NE(Read(writer.file()).find("错误 disk-write\n"), std::string::npos);
  // Replaced whole: nothing but the file is left in the folder.
  int entries = 0;
  // A single entry shows the rewrite leaves no older or temporary file beside the new one.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(data)) ++entries;
  EXPECT_EQ(entries, 1);
}

// A retry's Preparing keeps the failure's code but not its message: the file keeps the
// failure. Cancelled and a product that did not start are failures of their own.
TEST(ErrorFile, WrittenForFailureSnapshotsOnly) {
  test::ScratchFolder scratch;
  ErrorFileWriter writer(scratch.path() / "KestranaInstaller", kArmMac);
  const InstallStatus failure = Failure("path-inaccessible", true);
  writer.OnChanged(failure);
  const std::string written = Read(writer.file());

  // A retry keeps the failure's code on a Preparing snapshot. The file still holds the failure's
  // text afterwards, so a code on a non-failure stage writes nothing.
  InstallStatus retry;
  retry.stage = Stage::Preparing;
  retry.code = failure.code;
  writer.OnChanged(retry);
  EXPECT_EQ(Read(writer.file()), written);

  // Cancelled, and Success with launch-failed, each rewrite the file with their own text, so the
  // writer treats both as failures.
  for (const Stage stage : {Stage::Cancelled, Stage::Success}) {
    InstallStatus ended = Failure(stage == Stage::Success ? "launch-failed" : "cancelled", true);
    ended.stage = stage;
    writer.OnChanged(ended);
    EXPECT_EQ(Read(writer.file()), DiagnosticsText(ended, kArmMac).utf8_string());
  }
}

TEST(ErrorFile, UncreatableFolderIsSilentAndTriedAgainLater) {
  test::ScratchFolder scratch;
  const std::filesystem::path locked = scratch.path() / "locked";
  // Mode 0555 removes write permission, so creating the writer's folder beneath it fails.
  std::filesystem::create_directory(locked);
  ::chmod(locked.c_str(), 0555);
  ErrorFileWriter writer(locked / "KestranaInstaller", kArmMac);
  writer.OnChanged(Failure("disk-write", false));
  // The failed write raises nothing into the test and leaves no folder behind.
  EXPECT_FALSE(std::filesystem::exists(locked / "KestranaInstaller"));
  ::chmod(locked.c_str(), 0755);
  // A different code is used, so the rule that the same failure is not written again cannot
  // explain a missing file; the file appearing shows the earlier failure did not stop later
  // attempts.
  writer.OnChanged(Failure("space-unknown", false));
  EXPECT_TRUE(std::filesystem::exists(writer.file()));
}

struct RouteCase {
  const char* code;
  Phase phase;
  RetryAction action;
  Phase after;
};

class RetryRouting : public testing::TestWithParam<RouteCase> {};

TEST_P(RetryRouting, RoutesByCodeThenPhase) {
  const RouteCase& c = GetParam();
  // Both the action and the phase to return to are checked, so a code that switches phases, such
  // as path-system, is caught.
  const RetryRoute route = RouteRetry(c.code, c.phase);
  EXPECT_EQ(route.action, c.action) << c.code;
  EXPECT_EQ(route.phase, c.after) << c.code;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RetryRouting,
    testing::Values(
        // The nine recovery-choice codes ask first, in any phase.
        RouteCase{"space-insufficient", Phase::Install, RetryAction::RecoveryDialog,
                  Phase::Install},
        RouteCase{"cache-space-insufficient", Phase::Preflight, RetryAction::RecoveryDialog,
                  Phase::Preflight},
        RouteCase{"space-unknown", Phase::Preflight, RetryAction::RecoveryDialog, Phase::Preflight},
        RouteCase{"cache-unwritable", Phase::Preflight, RetryAction::RecoveryDialog,
                  Phase::Preflight},
        RouteCase{"cache-invalid", Phase::Download, RetryAction::RecoveryDialog, Phase::Download},
        RouteCase{"disk-write", Phase::Download, RetryAction::RecoveryDialog, Phase::Download},
        RouteCase{"volume-readonly", Phase::Preflight, RetryAction::RecoveryDialog,
                  Phase::Preflight},
        RouteCase{"path-inaccessible", Phase::Preflight, RetryAction::RecoveryDialog,
                  Phase::Preflight},
        RouteCase{"path-link", Phase::Preflight, RetryAction::RecoveryDialog, Phase::Preflight},
        // A new location is needed: back to the preflight whatever the phase.
        RouteCase{"path-system", Phase::Install, RetryAction::PreflightRetry, Phase::Preflight},
        RouteCase{"installed-unknown", Phase::Download, RetryAction::PreflightRetry,
                  Phase::Preflight},
        RouteCase{"download-missing", Phase::Install, RetryAction::PreflightRetry,
                  Phase::Preflight},
        // The download set changed: a new download, even when the install reported it.
        RouteCase{"artifact-changed", Phase::Install, RetryAction::DownloadRetry, Phase::Download},
        // Anything else repeats the phase's own step.
        RouteCase{"download-network", Phase::Download, RetryAction::DownloadRetry, Phase::Download},
        RouteCase{"install-failed", Phase::Install, RetryAction::InstallRetry, Phase::Install},
        RouteCase{"manifest-invalid", Phase::Preflight, RetryAction::PreflightRetry,
                  Phase::Preflight}));

// Answers the dialogs from a script and records what was asked and done.
struct ScriptedDialogs {
  // Returned as the list's selection; -1 stands for a cancelled list, which is the default.
  int choice = -1;
  // An empty optional stands for a cancelled folder picker.
  std::optional<std::filesystem::path> folder;
  // One line per dialog shown: caption, prompt and entries joined by bars for the list, or just
  // the message for the folder picker.
  std::vector<std::string> asked;
  // Each copy or browse request, prefixed with its verb.
  std::vector<std::string> done;

  // The lambdas capture this, so the ScriptedDialogs must outlive the returned toolkit.
  DialogToolkit Toolkit() {
    DialogToolkit toolkit;
    toolkit.choose = [this](wxWindow*, const wxString& caption, const wxString& prompt,
                            const std::vector<wxString>& entries) {
      std::string line = caption.utf8_string() + "|" + prompt.utf8_string();
      for (const wxString& entry : entries) line += "|" + entry.utf8_string();
      asked.push_back(line);
      return choice;
    };
    toolkit.choose_folder = [this](wxWindow*, const wxString& message) {
      asked.push_back(message.utf8_string());
      return folder;
    };
    toolkit.copy = [this](const wxString& text) { done.push_back("copy " + text.utf8_string()); };
    toolkit.browse = [this](const wxString& url) { done.push_back("browse " + url.utf8_string()); };
    return toolkit;
  }
};

TEST(HelpDialog, OffersThreeActionsInOrder) {
  const wxString diagnostics = wxString::FromUTF8("小安装器 0.4.0  ·  错误 x\nm\nmacos arm64 14.5");
  const std::vector<std::string> expected_done = {
      "copy " + diagnostics.utf8_string(),
      "browse https://api.kestrana.com/installer/v1/full/macos/arm64",
      "browse https://www.kestrana.com/download/",
  };
  // Runs from -1 to 2, covering a cancel and each of the three entries; the list must be shown
  // exactly once every time.
  for (int choice = -1; choice < 3; ++choice) {
    ScriptedDialogs dialogs;
    dialogs.choice = choice;
    ShowHelpDialog(dialogs.Toolkit(), nullptr, diagnostics, "https://api.kestrana.com", kArmMac,
                   "https://www.kestrana.com/download/");
    ASSERT_EQ(dialogs.asked.size(), 1u);
    EXPECT_EQ(dialogs.asked[0],
              "安装帮助|" + diagnostics.utf8_string() +
                  "|复制诊断信息|用浏览器获取完整包，可另存到其他磁盘|打开官网下载页");
    if (choice < 0) {
      EXPECT_TRUE(dialogs.done.empty());
    } else {
      // Entry i triggers only its own action. Entry 0 copies the diagnostics, entry 1 opens an
      // address built from the service base and the host's system and architecture, and entry 2
      // opens the download page exactly as it was passed in.
      EXPECT_EQ(dialogs.done, std::vector<std::string>{expected_done[choice]});
    }
  }
}

TEST(RecoveryDialog, NewCacheFolderIsNamedForTheProduct) {
  ScriptedDialogs dialogs;
  dialogs.choice = 0;
  dialogs.folder = std::filesystem::path("/Volumes/Data");
  const RecoveryChoice choice = AskRecovery(dialogs.Toolkit(), nullptr);
  EXPECT_EQ(choice.kind, RecoveryChoice::ChangeCacheDirectory);
  // The picked folder is not used directly; a fixed subfolder name is appended to it.
  EXPECT_EQ(choice.cache_directory, "/Volumes/Data/ordane-morvel-installer-cache");
  // The list is shown with an empty prompt, hence the double bar, and the folder picker follows
  // only because entry 0 was chosen.
  EXPECT_EQ(dialogs.asked, (std::vector<std::string>{
                               "选择下一步||更换下载缓存目录|更换安装目录|已释放空间，在原位置重试",
                               "选择有可用空间的下载目录"}));
}

TEST(RecoveryDialog, CancellingEitherDialogChoosesNothing) {
  ScriptedDialogs cancelled_folder;
  cancelled_folder.choice = 0;
  // Entry 0 with no folder, that is a cancelled picker, yields None rather than a cache change.
  EXPECT_EQ(AskRecovery(cancelled_folder.Toolkit(), nullptr).kind, RecoveryChoice::None);
  ScriptedDialogs cancelled_list;
  // The default choice of -1 cancels the list itself.
  EXPECT_EQ(AskRecovery(cancelled_list.Toolkit(), nullptr).kind, RecoveryChoice::None);
  ScriptedDialogs other_place;
  // Entries 1 and 2 map straight to their kinds without asking for a folder.
  other_place.choice = 1;
  EXPECT_EQ(AskRecovery(other_place.Toolkit(), nullptr).kind,
            RecoveryChoice::ChangeInstallDirectory);
  ScriptedDialogs in_place;
  in_place.choice = 2;
  EXPECT_EQ(AskRecovery(in_place.Toolkit(), nullptr).kind, RecoveryChoice::RetryInPlace);
}

}  // namespace
}  // namespace installer

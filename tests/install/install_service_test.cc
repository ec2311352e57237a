/*
 * Drives InstallService through a ScriptedBackend over a real verified download kept in a scratch
 * cache. Each test sets hooks in a shared Script, starts the service, and pumps one wx event loop
 * on the test thread until on_finished has fired. It then compares three records: every
 * InstallerState snapshot written as "Stage@fraction", the backend calls the Script recorded, and
 * the finished and launched callbacks. Cases cover phase order and progress scaling, exit-status
 * classes, cancel before and after Prepare, abandoned runs, failing verify and launch,
 * non-standard exceptions, retry, and destroying the service mid-run.
 */
#include "install/install_service.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/evtloop.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "download/cache_fixture.h"
#include "download/download_cache.h"
#include "install_rules/preinstall_verification.h"
#include "support/event_loop.h"
#include "support/scratch_folder.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

// The preflight, the response's length field and the written artifact bytes all use this one size,
// so the three agree.
constexpr std::uint64_t kSize = 100;

// Polls `done` from a worker thread until it holds or the limit passes.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The deadline is checked only after done() fails, so a condition that holds at the deadline
    // still returns true.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// What the scripted backend does, set by a test before Start, and what it was asked to do.
// Shared by the test and the backend, so it outlives the service.
struct Script {
  // An empty hook leaves ScriptedBackend on its default for that call, so a test sets only the
  // hooks it needs.
  std::function<void(InstallBackend&, const DownloadResult&, const std::atomic<bool>&)> prepare;
  std::function<bool()> needs_privilege;
  std::function<std::uint32_t(const std::function<void()>&)> install;
  std::function<std::optional<FailureDetail>()> failure_detail;
  std::function<void(InstallBackend&)> verify_installed;
  std::function<void()> launch;

  // The backend calls this from the service's worker while the test reads Recorded on its own
  // thread, hence the lock. Recorded returns a copy so the caller holds no lock.
  void Record(const char* call) {
    const std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
  }
  Calls Recorded() {
    const std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }

  std::mutex mutex;
  Calls calls;
  // Set by ~ScriptedBackend; it stays readable after the service and its backend are gone, because
  // the Script is shared.
  std::atomic<bool> backend_destroyed{false};
};

// The backend the tests drive the service with: by default it re-verifies the real download
// set, installs with status 0 after announcing the start, reports the installed result's
// verification in halves and launches nothing.
class ScriptedBackend : public InstallBackend {
 public:
  explicit ScriptedBackend(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  ~ScriptedBackend() override { script_->backend_destroyed = true; }

  // The hook receives the backend itself so it can report through its progress member, as
  // VerifyDownloadSet does by default.
  void Prepare(const DownloadResult& download, const std::atomic<bool>& cancel) override {
    script_->Record("Prepare");
    if (script_->prepare) {
      script_->prepare(*this, download, cancel);
    } else {
      VerifyDownloadSet(download, cancel, progress);
    }
  }
  // Without a hook, the base answer is used; the last test shows that answer is true.
  bool NeedsPrivilege(const DownloadResult& download) override {
    script_->Record("NeedsPrivilege");
    return script_->needs_privilege ? script_->needs_privilege()
                                    : InstallBackend::NeedsPrivilege(download);
  }
  // Calling started marks the point the service treats as the install having begun. A hook that
  // returns without calling it, as in LaunchIsRefusedUnlessIdleAfterSuccess, still returns a
  // status.
  std::uint32_t Install(const DownloadResult&, const std::function<void()>& started) override {
    script_->Record("Install");
    if (script_->install) return script_->install(started);
    started();
    return 0;
  }
  std::optional<FailureDetail> LastFailureDetail() override {
    script_->Record("LastFailureDetail");
    return script_->failure_detail ? script_->failure_detail()
                                   : InstallBackend::LastFailureDetail();
  }
  void VerifyInstalled(const DownloadResult&) override {
    script_->Record("VerifyInstalled");
    if (script_->verify_installed) {
      script_->verify_installed(*this);
    } else {
      // The service scales these parts into its Installing band: 0 becomes 0.97, 0.5 becomes 0.98
      // and 1 becomes 0.99, as the expected steps show.
      for (const double part : {0.0, 0.5, 1.0}) progress(part);
    }
  }
  void Launch(const DownloadResult&) override {
    script_->Record("Launch");
    if (script_->launch) script_->launch();
  }

 private:
  std::shared_ptr<Script> script_;
};

// The value of a Stage indexes this array, so the names must stay in the order of Stage's
// enumerators.
const char* StageName(Stage stage) {
  static const char* const kNames[] = {"Location",    "Preparing",    "Fetching",  "PreflightReady",
                                       "Downloading", "RetryWaiting", "Verifying", "DownloadReady",
                                       "Authorizing", "Installing",   "Launching", "Success",
                                       "Error",       "Cancelled"};
  return kNames[static_cast<int>(stage)];
}

// A snapshot as "Stage" or "Stage@fraction".
std::string Step(const InstallStatus& status) {
  std::string text = StageName(status.stage);
  // A negative fraction means the snapshot carries no progress, and then only the stage name is
  // printed. Final statuses use -1.
  if (status.fraction >= 0) {
    char fraction[32];
    // Seven decimals keep near values apart, such as 0.9899998 and 0.9900000.
    std::snprintf(fraction, sizeof fraction, "@%.7f", status.fraction);
    text += fraction;
  }
  return text;
}

const Calls kFullInstall = {"Prepare", "NeedsPrivilege", "Install", "VerifyInstalled", "Launch"};

// A real verified download of a one-image package in a cache below a scratch folder, a state
// that records every snapshot, and a service over the scripted backend.
class InstallServiceTest : public testing::Test {
 protected:
  // Fills an empty cache just as a download would: it accepts a 200 response with the size and an
  // entity tag, writes the artifact bytes, and verifies them. The verified payload path then
  // becomes the single file of the DownloadResult.
  InstallServiceTest() {
    auto preflight = std::make_shared<PreflightResult>(test::MakePreflight(
        scratch_ / "cache", scratch_ / "Applications" / "Velmora企业版.app", "1.4.0", kSize));
    DownloadCache cache(*preflight, 0);
    const std::atomic<bool> cancel{false};
    // Prepare returning true means something was already cached, and the fixture expects a fresh
    // cache.
    if (cache.Prepare(cancel)) throw std::logic_error("the cache is not empty");
    cache.Accept(
        DownloadResponse{200, test::ArtifactUrl("1.4.0"), "", std::to_string(kSize), "\"v1\"", ""},
        test::ArtifactUrl("1.4.0"));
    const std::string bytes = test::ArtifactBytes(0, kSize);
    cache.Write(bytes.data(), bytes.size());
    cache.Verify(cancel);
    payload_ = cache.payload_path();
    download_ = std::make_shared<const DownloadResult>(DownloadResult{preflight, {payload_}});

    // Records every state publication, so Steps and the per-snapshot checks see each intermediate
    // status, not just the last one.
    state_.on_changed = [this] { snapshots_.push_back(state_.status()); };
  }

  // With launch_after_install false, the run stops after VerifyInstalled, and only Launch() starts
  // the product.
  void MakeService(bool launch_after_install = true) {
    service_ = std::make_unique<InstallService>(state_, std::make_unique<ScriptedBackend>(script_),
                                                launch_after_install);
    service_->on_finished = [this] {
      ++finished_;
      callbacks_.push_back("finished");
    };
    service_->on_launched = [this] { callbacks_.push_back("launched"); };
  }

  // Runs the event loop until the service has finished `runs` runs in all.
  bool RunUntilFinished(int runs = 1) {
    // finished_ only changes inside on_finished, which runs on this loop, so the loop must be
    // pumped for the count to move.
    return test::RunEventLoopUntil([&] { return finished_ >= runs; });
  }

  // Installs the stored download and waits for the outcome.
  void InstallOnce(bool launch_after_install = true) {
    MakeService(launch_after_install);
    service_->Start(download_);
    ASSERT_TRUE(RunUntilFinished());
    EXPECT_FALSE(service_->IsRunning());
  }

  std::vector<std::string> Steps(std::size_t from = 0) const {
    std::vector<std::string> steps;
    for (std::size_t i = from; i < snapshots_.size(); ++i) steps.push_back(Step(snapshots_[i]));
    return steps;
  }

  const InstallStatus& Final() const { return state_.status(); }

  bool PayloadPresent() const {
    std::error_code error;
    return fs::exists(fs::symlink_status(payload_, error));
  }

  // One loop for the whole test, active before any worker posts to it, as the application's
  // main loop is.
  std::unique_ptr<wxEventLoopBase> loop_{wxTheApp->GetTraits()->CreateEventLoop()};
  // The loop is activated here, at fixture construction, before any Start, so a worker always has
  // an active loop to post to.
  wxEventLoopActivator activate_{loop_.get()};
  test::ScratchFolder scratch_;
  fs::path payload_;
  std::shared_ptr<const DownloadResult> download_;
  InstallerState state_;
  std::vector<InstallStatus> snapshots_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::unique_ptr<InstallService> service_;
  int finished_ = 0;
  std::vector<std::string> callbacks_;
};

TEST_F(InstallServiceTest, PublishesEveryPhaseInOrderAndDropsTinyProgressSteps) {
  script_->prepare = [](InstallBackend& backend, const DownloadResult& download,
                        const std::atomic<bool>& cancel) {
    backend.progress(0.00001);  // dropped: moves the bar by less than 0.001
    backend.progress(0.5);
    VerifyDownloadSet(download, cancel, backend.progress);  // reports 1
  };
  script_->verify_installed = [](InstallBackend& backend) {
    for (const double part : {0.0, 0.3, 0.30001, 0.99999, 1.0}) backend.progress(part);
  };
  InstallOnce();

  EXPECT_EQ(Steps(), (std::vector<std::string>{
                         "Verifying", "Verifying@0.8000000", "Verifying@0.8350000",
                         "Verifying@0.8700000", "Authorizing", "Installing", "Installing@0.9700000",
                         "Installing@0.9760000", "Installing@0.9899998",
                         // the completion report passes although it moves the bar by 2e-7
                         "Installing@0.9900000", "Launching", "Success", "Success"}));
  // Every snapshot of a clean run carries the same download and preflight pointers, with an empty
  // message and code.
  for (const InstallStatus& status : snapshots_) {
    EXPECT_EQ(status.download, download_);
    EXPECT_EQ(status.preflight, download_->preflight);
    EXPECT_TRUE(status.message.empty());
    EXPECT_EQ(status.code, "");
  }
  EXPECT_DOUBLE_EQ(state_.progress(), 1.0);
  EXPECT_EQ(script_->Recorded(), kFullInstall);
  // The order is fixed: finished comes before launched.
  EXPECT_EQ(callbacks_, (std::vector<std::string>{"finished", "launched"}));
  // The consumed download is gone.
  EXPECT_FALSE(PayloadPresent());
}

// When NeedsPrivilege answers false, Authorizing is never published and Verifying goes straight to
// Installing.
TEST_F(InstallServiceTest, SkipsAuthorizingWhenNoPrivilegeIsNeeded) {
  script_->needs_privilege = [] { return false; };
  InstallOnce();
  EXPECT_EQ(Steps(),
            (std::vector<std::string>{"Verifying", "Verifying@0.8000000", "Verifying@0.8700000",
                                      "Installing", "Installing@0.9700000", "Installing@0.9800000",
                                      "Installing@0.9900000", "Launching", "Success", "Success"}));
}

// One row per install exit status. It gives the status the hook returns and the detail
// LastFailureDetail offers, then the final stage, code, message and flags the service must
// publish. Last come the backend calls expected, whether the product is launched, and whether the
// consumed download is deleted.
struct ExitCase {
  const char* name;
  std::uint32_t status;
  std::optional<FailureDetail> detail;
  Stage stage;
  const char* code;
  const char* message;
  bool retryable;
  bool cleanup_pending;
  bool reboot_required;
  Calls calls;
  bool launched;
  bool download_removed;
};

// Makes gtest print a row by its name instead of its bytes.
void PrintTo(const ExitCase& row, std::ostream* out) { *out << row.name; }

const Calls kRefusedInstall = {"Prepare", "NeedsPrivilege", "Install"};
const Calls kFailedInstall = {"Prepare", "NeedsPrivilege", "Install", "LastFailureDetail"};

// Status 0 and 3010 succeed and launch, with 3010 adding cleanup_pending. Status 3011 succeeds but
// skips Launch. Status 1 reads as a refused authorization and ends Cancelled. Other statuses end
// in install-exit: with no detail the message carries the number, as 7 shows, and with a detail
// its message is used. The download is deleted only on Success.
const ExitCase kExitCases[] = {
    {"Installed", 0, std::nullopt, Stage::Success, "", "", false, false, false, kFullInstall, true,
     true},
    {"CleanupPending", 3010, std::nullopt, Stage::Success, "", "", false, true, false, kFullInstall,
     true, true},
    {"RebootRequiredStartsNothing",
     3011,
     std::nullopt,
     Stage::Success,
     "",
     "",
     false,
     false,
     true,
     {"Prepare", "NeedsPrivilege", "Install", "VerifyInstalled"},
     false,
     true},
    {"AuthorizationRefused", 1, std::nullopt, Stage::Cancelled, "authorization-cancelled",
     "未完成系统授权，安装未开始。可点击重试重新授权。", true, false, false, kRefusedInstall, false,
     false},
    {"FailureWithoutDetail", 7, std::nullopt, Stage::Error, "install-exit",
     "完整安装包返回失败（7）。请重试恢复。", true, false, false, kFailedInstall, false, false},
    {"FailureWithDetail", 2, FailureDetail{"helper-failed", "安装助手报告失败。"}, Stage::Error,
     "install-exit", "安装助手报告失败。", true, false, false, kFailedInstall, false, false},
};

class InstallExitStatus : public InstallServiceTest,
                          public testing::WithParamInterface<ExitCase> {};

TEST_P(InstallExitStatus, EndsInItsStageWithItsFlags) {
  const ExitCase& row = GetParam();
  // The hook captures the row by reference; the row is a parameter gtest holds for the whole test.
  script_->install = [&](const std::function<void()>& started) {
    started();
    return row.status;
  };
  script_->failure_detail = [&] { return row.detail; };
  InstallOnce();

  const InstallStatus& final = Final();
  EXPECT_EQ(final.stage, row.stage);
  EXPECT_EQ(final.code, row.code);
  EXPECT_EQ(final.message.utf8_string(), row.message);
  EXPECT_EQ(final.retryable, row.retryable);
  EXPECT_EQ(final.cleanup_pending, row.cleanup_pending);
  EXPECT_EQ(final.reboot_required, row.reboot_required);
  EXPECT_EQ(final.download, download_);
  EXPECT_EQ(final.fraction, -1.0);
  // Published once plain, then again with the outcome's details.
  ASSERT_GE(snapshots_.size(), 2u);
  // The second-to-last snapshot is the plain publication of the stage; the last one adds the
  // outcome's fields.
  EXPECT_EQ(snapshots_[snapshots_.size() - 2].stage, row.stage);
  EXPECT_EQ(script_->Recorded(), row.calls);
  const std::vector<std::string> callbacks = row.launched
                                                 ? std::vector<std::string>{"finished", "launched"}
                                                 : std::vector<std::string>{"finished"};
  EXPECT_EQ(callbacks_, callbacks);
  EXPECT_EQ(PayloadPresent(), !row.download_removed);
}

INSTANTIATE_TEST_SUITE_P(Classes, InstallExitStatus, testing::ValuesIn(kExitCases),
                         [](const testing::TestParamInfo<ExitCase>& info) {
                           return std::string(info.param.name);
                         });

// The hook spins until the service raises the cancel flag it passed in, so Cancel is seen inside
// Prepare and the run ends there, keeping the download.
TEST_F(InstallServiceTest, CancelDuringPrepareEndsCancelled) {
  std::atomic<bool> preparing{false};
  script_->prepare = [&](InstallBackend&, const DownloadResult&, const std::atomic<bool>& cancel) {
    preparing = true;
    WaitFor([&] { return cancel.load(); });
  };
  MakeService();
  service_->Start(download_);
  ASSERT_TRUE(test::RunEventLoopUntil([&] { return preparing.load(); }));
  service_->Cancel();
  ASSERT_TRUE(RunUntilFinished());

  EXPECT_EQ(Final().stage, Stage::Cancelled);
  EXPECT_EQ(Final().code, "cancelled");
  EXPECT_EQ(Final().message.utf8_string(), "已取消安装。");
  EXPECT_FALSE(Final().retryable);
  EXPECT_EQ(script_->Recorded(), Calls{"Prepare"});
  EXPECT_TRUE(PayloadPresent());
}

TEST_F(InstallServiceTest, CancelAfterPrepareHasNoEffect) {
  std::atomic<bool> installing{false};
  std::atomic<bool> release{false};
  std::atomic<bool> cancel_seen{false};
  const std::atomic<bool>* cancel_flag = nullptr;
  script_->prepare = [&](InstallBackend&, const DownloadResult&, const std::atomic<bool>& cancel) {
    // The pointer is kept past Prepare so Install can later check whether that same flag was ever
    // raised.
    cancel_flag = &cancel;
  };
  script_->install = [&](const std::function<void()>& started) {
    started();
    installing = true;
    WaitFor([&] { return release.load(); });
    // A backend that still watches the flag it was given sees no request.
    cancel_seen = cancel_flag->load();
    // The install finishes normally although Cancel arrived while it ran.
    return 0u;
  };
  MakeService();
  service_->Start(download_);
  ASSERT_TRUE(test::RunEventLoopUntil([&] { return installing.load(); }));
  service_->Cancel();
  release = true;
  ASSERT_TRUE(RunUntilFinished());

  EXPECT_EQ(Final().stage, Stage::Success);
  EXPECT_EQ(Final().code, "");
  EXPECT_FALSE(cancel_seen);
  EXPECT_EQ(script_->Recorded(), kFullInstall);
  EXPECT_FALSE(PayloadPresent());
}

// A retry that was not carried out (the user put a recovery choice away) leaves the run in
// Preparing with the service idle; leaving then ends the step at once.
TEST_F(InstallServiceTest, CancelWhileIdleEndsTheStepAtOnce) {
  // The refusal ends the first run in Error. state_.Retry then moves the state to Preparing, but
  // no on_retry is set, so the service never restarts.
  script_->prepare = [](InstallBackend&, const DownloadResult&, const std::atomic<bool>&) {
    throw PreflightError("path-inaccessible", "无法读取目录属性。", false);
  };
  InstallOnce();
  ASSERT_EQ(Final().stage, Stage::Error);
  ASSERT_TRUE(state_.Retry());
  ASSERT_EQ(Final().stage, Stage::Preparing);

  // Cancel on an idle service ends the step at once, with no event loop run, and counts as a
  // second finish.
  service_->Cancel();
  EXPECT_EQ(Final().stage, Stage::Cancelled);
  EXPECT_FALSE(service_->IsRunning());
  EXPECT_EQ(finished_, 2);
  EXPECT_EQ(script_->Recorded(), Calls{"Prepare"});
}

// The window gave the run up while the install was past its commit point: the state keeps
// its error, and the service still knows how the install ended.
TEST_F(InstallServiceTest, AnAbandonedRunKeepsTheInstallsOutcome) {
  std::atomic<bool> installing{false};
  std::atomic<bool> release{false};
  script_->install = [&](const std::function<void()>& started) {
    started();
    installing = true;
    WaitFor([&] { return release.load(); });
    return 3010u;
  };
  MakeService();
  service_->Start(download_);
  ASSERT_TRUE(test::RunEventLoopUntil([&] { return installing.load(); }));
  InstallStatus damaged;
  damaged.stage = Stage::Error;
  // Abandon puts the window's Error status into the state while the install is still running.
  state_.Abandon(damaged);
  release = true;
  ASSERT_TRUE(RunUntilFinished());

  EXPECT_EQ(Final().stage, Stage::Error);
  // The service keeps its own outcome of the run, here Success with cleanup_pending from status
  // 3010, apart from the abandoned state.
  EXPECT_EQ(service_->outcome().stage, Stage::Success);
  EXPECT_TRUE(service_->outcome().cleanup_pending);
}

// The code and retryable flag thrown by VerifyInstalled, and the retryable flag the final status
// must show.
struct VerifyFailureCase {
  const char* code;
  bool retryable;
  bool shown_retryable;
};

void PrintTo(const VerifyFailureCase& row, std::ostream* out) { *out << row.code; }

class FailingVerifyInstalled : public InstallServiceTest,
                               public testing::WithParamInterface<VerifyFailureCase> {};

TEST_P(FailingVerifyInstalled, EndsInErrorAndKeepsTheDownload) {
  const VerifyFailureCase& row = GetParam();
  script_->verify_installed = [&](InstallBackend&) {
    throw PreflightError(row.code, "安装结果未通过校验。", row.retryable);
  };
  InstallOnce();

  EXPECT_EQ(Final().stage, Stage::Error);
  EXPECT_EQ(Final().code, row.code);
  EXPECT_EQ(Final().message.utf8_string(), "安装结果未通过校验。");
  EXPECT_EQ(Final().retryable, row.shown_retryable);
  EXPECT_EQ(script_->Recorded(),
            (Calls{"Prepare", "NeedsPrivilege", "Install", "VerifyInstalled"}));
  EXPECT_TRUE(PayloadPresent());
  EXPECT_EQ(callbacks_, std::vector<std::string>{"finished"});
}

// Test names are built from the codes with the hyphens removed, since gtest accepts only letters,
// digits and underscores in them.
INSTANTIATE_TEST_SUITE_P(
    Codes, FailingVerifyInstalled,
    testing::Values(VerifyFailureCase{"bundle-invalid", false, false},
                    VerifyFailureCase{"bundle-busy", true, true},
                    // The user may pick another location after a location failure.
                    VerifyFailureCase{"space-insufficient", false, true}),
    [](const testing::TestParamInfo<VerifyFailureCase>& info) {
      std::string name = info.param.code;
      std::erase(name, '-');
      return name;
    });

// A launch failure keeps Success, because the files are in place. It publishes launch-failed, not
// retryable, with a message prefix saying the files are installed. There is no launched callback,
// and the download is still deleted.
TEST_F(InstallServiceTest, FailingLaunchAfterInstallReportsTheFilesInstalled) {
  script_->launch = [] { throw PreflightError("app-start", "无法启动应用。", true); };
  InstallOnce();

  EXPECT_EQ(Final().stage, Stage::Success);
  EXPECT_EQ(Final().code, "launch-failed");
  EXPECT_EQ(Final().message.utf8_string(), "文件已安装。无法启动应用。");
  EXPECT_FALSE(Final().retryable);
  EXPECT_EQ(script_->Recorded(), kFullInstall);
  EXPECT_EQ(callbacks_, std::vector<std::string>{"finished"});
  EXPECT_FALSE(PayloadPresent());
}

// Which backend operation throws something other than a PreflightError.
enum class Phase { Prepare, NeedsPrivilege, Install, LastFailureDetail, VerifyInstalled };

// Prints the phase as its number.
void PrintTo(Phase phase, std::ostream* out) { *out << static_cast<int>(phase); }

class OtherErrorInTheInstallWorker : public InstallServiceTest,
                                     public testing::WithParamInterface<Phase> {};

// Each phase throws a different non-PreflightError type, and an int for Install. Every one must
// become the same retryable install-failed error that keeps the download.
TEST_P(OtherErrorInTheInstallWorker, BecomesInstallFailed) {
  const Phase phase = GetParam();
  script_->prepare = [&](InstallBackend&, const DownloadResult&, const std::atomic<bool>&) {
    if (phase == Phase::Prepare) throw std::runtime_error("prepare");
  };
  script_->needs_privilege = [&] {
    if (phase == Phase::NeedsPrivilege) throw std::bad_alloc();
    return true;
  };
  script_->install = [&](const std::function<void()>& started) -> std::uint32_t {
    if (phase == Phase::Install) throw 42;  // not even a standard exception
    started();
    // Only the LastFailureDetail phase returns a nonzero status, so the always-throwing detail
    // hook runs only in that phase.
    return phase == Phase::LastFailureDetail ? 61001u : 0u;
  };
  script_->failure_detail = [&]() -> std::optional<FailureDetail> {
    throw std::logic_error("detail");
  };
  script_->verify_installed = [&](InstallBackend&) {
    if (phase == Phase::VerifyInstalled) throw std::filesystem::filesystem_error("verify", {});
  };
  InstallOnce();

  EXPECT_EQ(Final().stage, Stage::Error);
  EXPECT_EQ(Final().code, "install-failed");
  EXPECT_EQ(Final().message.utf8_string(), "安装或落地核验失败；请保留恢复记录并重试。");
  EXPECT_TRUE(Final().retryable);
  EXPECT_TRUE(PayloadPresent());
  EXPECT_EQ(callbacks_, std::vector<std::string>{"finished"});
}

INSTANTIATE_TEST_SUITE_P(Phases, OtherErrorInTheInstallWorker,
                         testing::Values(Phase::Prepare, Phase::NeedsPrivilege, Phase::Install,
                                         Phase::LastFailureDetail, Phase::VerifyInstalled));

// A standard exception from launch after the install keeps Success. The generic install-failed
// text follows the installed prefix.
TEST_F(InstallServiceTest, OtherErrorInLaunchAfterInstallIsALaunchFailure) {
  script_->launch = [] { throw std::runtime_error("launch"); };
  InstallOnce();
  EXPECT_EQ(Final().stage, Stage::Success);
  EXPECT_EQ(Final().code, "launch-failed");
  EXPECT_EQ(Final().message.utf8_string(),
            "文件已安装。安装或落地核验失败；请保留恢复记录并重试。");
  EXPECT_EQ(callbacks_, std::vector<std::string>{"finished"});
}

TEST_F(InstallServiceTest, LaunchStartsTheInstalledProductLater) {
  InstallOnce(false);
  EXPECT_EQ(script_->Recorded(),
            (Calls{"Prepare", "NeedsPrivilege", "Install", "VerifyInstalled"}));
  const std::size_t installed = snapshots_.size();
  service_->Launch();
  ASSERT_TRUE(RunUntilFinished(2));

  // A later Launch publishes Launching and then Success twice, and counts as a second finished
  // run.
  EXPECT_EQ(Steps(installed), (std::vector<std::string>{"Launching", "Success", "Success"}));
  EXPECT_EQ(Final().code, "");
  EXPECT_EQ(script_->Recorded().back(), "Launch");
  EXPECT_EQ(callbacks_, (std::vector<std::string>{"finished", "finished", "launched"}));
}

TEST_F(InstallServiceTest, OtherErrorInTheLaunchWorkerIsALaunchFailure) {
  InstallOnce(false);
  script_->launch = [] { throw std::runtime_error("launch"); };
  service_->Launch();
  ASSERT_TRUE(RunUntilFinished(2));

  EXPECT_EQ(Final().stage, Stage::Success);
  EXPECT_EQ(Final().code, "launch-failed");
  // An exception in the separate launch worker gives its own text, not the one used when launch
  // follows the install.
  EXPECT_EQ(Final().message.utf8_string(), "文件已安装。无法确认应用启动，请从安装目录打开。");
  EXPECT_FALSE(Final().retryable);
  EXPECT_EQ(callbacks_, (std::vector<std::string>{"finished", "finished"}));
}

TEST_F(InstallServiceTest, LaunchIsRefusedUnlessIdleAfterSuccess) {
  MakeService();
  // With no stored success, Launch publishes nothing at all.
  service_->Launch();  // nothing stored yet
  EXPECT_TRUE(snapshots_.empty());

  // Status 7 without calling started: the run fails with LastFailureDetail consulted once.
  script_->install = [](const std::function<void()>&) { return 7u; };
  service_->Start(download_);
  service_->Launch();  // running
  // Start and Retry while the first run is still going are ignored: only one finish and one set of
  // calls are recorded.
  service_->Start(download_);
  service_->Retry();
  ASSERT_TRUE(RunUntilFinished());
  EXPECT_EQ(Final().stage, Stage::Error);
  service_->Launch();  // not Success
  test::RunEventLoopFor(20ms);
  EXPECT_EQ(Final().stage, Stage::Error);
  EXPECT_EQ(finished_, 1);
  EXPECT_EQ(script_->Recorded(), kFailedInstall);
}

TEST_F(InstallServiceTest, RetryRepeatsTheWholeSequence) {
  // The install hook consumes these in order, so the first run exits with 1 and the retry exits
  // with 0.
  std::vector<std::uint32_t> statuses = {1, 0};
  script_->install = [&](const std::function<void()>& started) {
    started();
    const std::uint32_t status = statuses.front();
    statuses.erase(statuses.begin());
    return status;
  };
  InstallOnce();
  ASSERT_EQ(Final().code, "authorization-cancelled");
  const std::vector<std::string> first = Steps();

  // Wires the state's retry to the service, so state_.Retry restarts the whole sequence. That new
  // run publishes Preparing first.
  state_.on_retry = [this] { service_->Retry(); };
  const std::size_t retried = snapshots_.size();
  ASSERT_TRUE(state_.Retry());
  ASSERT_TRUE(RunUntilFinished(2));

  EXPECT_EQ(first,
            (std::vector<std::string>{"Verifying", "Verifying@0.8000000", "Verifying@0.8700000",
                                      "Authorizing", "Installing", "Cancelled", "Cancelled"}));
  EXPECT_EQ(Steps(retried),
            (std::vector<std::string>{"Preparing", "Verifying", "Verifying@0.8000000",
                                      "Verifying@0.8700000", "Authorizing", "Installing",
                                      "Installing@0.9700000", "Installing@0.9800000",
                                      "Installing@0.9900000", "Launching", "Success", "Success"}));
  EXPECT_EQ(script_->Recorded(), (Calls{"Prepare", "NeedsPrivilege", "Install", "Prepare",
                                        "NeedsPrivilege", "Install", "VerifyInstalled", "Launch"}));
  EXPECT_EQ(Final().download, download_);
}

TEST_F(InstallServiceTest, DestroyingTheServiceDuringPrepareCancelsAndWaits) {
  std::atomic<bool> preparing{false};
  std::atomic<bool> prepared{false};
  script_->prepare = [&](InstallBackend&, const DownloadResult&, const std::atomic<bool>& cancel) {
    preparing = true;
    WaitFor([&] { return cancel.load(); });
    prepared = true;
  };
  MakeService();
  service_->Start(download_);
  ASSERT_TRUE(test::RunEventLoopUntil([&] { return preparing.load(); }));
  const std::size_t published = snapshots_.size();
  // reset returns only after the worker has left Prepare, which it can do only because the service
  // raised the cancel flag.
  service_.reset();

  EXPECT_TRUE(prepared);
  EXPECT_TRUE(script_->backend_destroyed);
  test::RunEventLoopFor(30ms);
  // Once the service is gone, nothing more is published and on_finished never runs.
  EXPECT_EQ(snapshots_.size(), published);
  EXPECT_EQ(finished_, 0);
  EXPECT_EQ(script_->Recorded(), Calls{"Prepare"});
  EXPECT_TRUE(PayloadPresent());
}

TEST_F(InstallServiceTest, DestroyingTheServiceAfterTheCommitLetsTheInstallFinish) {
  std::atomic<bool> installing{false};
  std::atomic<bool> backend_alive_after_install{false};
  script_->install = [&](const std::function<void()>& started) {
    started();
    installing = true;
    // Keeps the install running long enough for the service to be reset during it.
    std::this_thread::sleep_for(50ms);
    return 0u;
  };
  script_->launch = [&] { backend_alive_after_install = !script_->backend_destroyed; };
  MakeService();
  service_->Start(download_);
  ASSERT_TRUE(test::RunEventLoopUntil([&] { return installing.load(); }));
  service_.reset();

  EXPECT_EQ(script_->Recorded(), kFullInstall);
  // The install was past its commit point, so the service ran verify and launch to the end with
  // the backend still alive before letting it go.
  EXPECT_TRUE(backend_alive_after_install);
  EXPECT_TRUE(script_->backend_destroyed);
  test::RunEventLoopFor(30ms);
  EXPECT_EQ(finished_, 0);
}

// The base behaviours a backend inherits.
class MinimalBackend : public InstallBackend {
 public:
  void Prepare(const DownloadResult&, const std::atomic<bool>&) override {}
  std::uint32_t Install(const DownloadResult&, const std::function<void()>&) override { return 0; }
  void VerifyInstalled(const DownloadResult&) override {}
  void Launch(const DownloadResult&) override {}
};

TEST(InstallBackend, NeedsPrivilegeByDefaultAndKnowsNoFailureDetail) {
  MinimalBackend backend;
  EXPECT_TRUE(backend.NeedsPrivilege(DownloadResult{}));
  EXPECT_FALSE(backend.LastFailureDetail());
  EXPECT_FALSE(backend.progress);
}

}  // namespace
}  // namespace installer

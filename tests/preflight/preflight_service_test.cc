// The preflight service in the console event loop against the real vendor server.
#include "preflight/preflight_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "download/download_cache.h"
#include "net/vendor_server_process.h"
#include "primitives/target_lock.h"
#include "state/installer_state.h"
#include "support/child_process.h"
#include "support/event_loop.h"
#include "support/test_helpers.h"

namespace installer {

// What one published snapshot shows the user, for readable comparisons.
struct Shown {
  Stage stage = Stage::Location;
  std::string code;
  std::string message;
  bool retryable = false;

  bool operator==(const Shown&) const = default;
};

void PrintTo(const Shown& shown, std::ostream* out) {
  *out << "{stage " << static_cast<int>(shown.stage) << ", \"" << shown.code << "\", \""
       << shown.message << "\", retryable " << shown.retryable << "}";
}

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using test::RunningAsRoot;
using testing::ElementsAre;
using testing::HasSubstr;

constexpr const char* kFeedPath = "/installer/prod/stable.json";
constexpr const char* kVersion = "1.5.0";
constexpr const char* kImage = "OrdaneInstallerTest-1.5.0.dmg";
constexpr std::uint64_t kImageBytes = 4096;
constexpr std::size_t kMebibyte = 1024 * 1024;

std::string Utf8(const wxString& text) { return std::string(text.utf8_str()); }

Shown ShownOf(const InstallStatus& status) {
  return {status.stage, status.code, Utf8(status.message), status.retryable};
}

Shown Showing(Stage stage) { return {stage, "", "", false}; }

std::vector<test::TestArtifact> Artifacts() { return {{kImage, kImageBytes}}; }

// A release served from a folder the test writes, and one service reporting into a state
// wired the way the application wires it. Install locations lie below a folder named
// "OrdaneInstallerTest", as the test product requires.
class PreflightServiceTest : public testing::Test {
 protected:
  // The service is created later by MakeService, so SetUp only prepares the folders and the
  // release. The cache folder is only named here and is never created.
  void SetUp() override {
    release_ = scratch_ / "release";
    location_ = scratch_ / "OrdaneInstallerTest";
    cache_ = scratch_ / "cache";
    fs::create_directory(location_);
    test::WriteRelease(release_, kVersion, Artifacts());
    // Every published status is appended as a copy, so shown_ holds the full sequence of snapshots
    // in the order the user saw them.
    state_.on_changed = [this] { shown_.push_back(state_.status()); };
    // This routes the state's retry to the service, as the application does. The lambda
    // dereferences service_, so MakeService must have run before state_.Retry() is called.
    state_.on_retry = [this] { service_->Retry(); };
  }

  // The service is reset first so it drops its target lock and stops reporting into state_ and
  // shown_ before anything else goes. The error_code overload lets a missing lock file pass
  // silently instead of throwing.
  ~PreflightServiceTest() override {
    service_.reset();
    std::error_code error;
    fs::remove(TargetLockFile(TargetLockDigest(Target())), error);
  }

  // Replacing server_ destroys any earlier server process. Passing "--port" with a saved port lets
  // a new server answer on the same address the service was configured with.
  void StartServer(const std::vector<std::string>& arguments = {}) {
    server_ = std::make_unique<test::VendorServerProcess>(release_, arguments);
  }

  // The host is fixed to macos, x86_64 and 14.0 so that OS checks give the same result on every
  // machine; the os-too-old test relies on 14.0 being below 15.0. timeout_ms keeps its default
  // unless a test overrides it.
  PreflightOptions Options(int port) const {
    PreflightOptions options;
    options.feed_url = "http://127.0.0.1:" + std::to_string(port) + kFeedPath;
    options.test_mode = true;
    options.installer_version = "0.4.0";
    options.host = {"macos", "x86_64", "14.0"};
    options.cache_directory = cache_;
    options.product = "ordane-morvel-installer-test";
    options.channel = "stable";
    return options;
  }
  // This reads the port from server_, so StartServer must come first.
  PreflightOptions Options() const { return Options(server_->port()); }

  // Each call replaces the previous service. on_ready collects every published result. on_changed
  // is counted; the tests expect one count per finished run, for example 1 after the start-up
  // fetch and 2 after the Start that follows it.
  void MakeService(PreflightOptions options) {
    service_ = std::make_unique<PreflightService>(state_, std::move(options));
    service_->on_ready = [this](std::shared_ptr<const PreflightResult> result) {
      ready_.push_back(std::move(result));
    };
    service_->on_changed = [this] { ++idle_calls_; };
  }

  // Runs the event loop until no request or inspection is running.
  bool Settle() {
    // Returns false if the service is still busy after 20 seconds, which lets a test fail instead
    // of hanging.
    return test::RunEventLoopUntil([this] { return !service_->IsBusy(); }, 20s);
  }

  // Edits the stored manifest on disk. The tests call this before starting the server.
  void RewriteManifest(const std::function<void(json&)>& edit) const {
    json manifest = json::parse(test::ReadFile(release_ / "stable.json"));
    edit(manifest);
    test::WriteFile(release_ / "stable.json", manifest.dump());
  }

  // The manifest exactly as the server sends it.
  std::string Served() const {
    // The stored manifest contains ${ORIGIN} placeholders, and the server replaces them with its
    // own origin. The loop searches from the start of the text after each replacement and ends
    // once no placeholder is left, yielding the exact bytes that manifest_text must match.
    std::string text = test::ReadFile(release_ / "stable.json");
    const std::string placeholder = "${ORIGIN}";
    for (std::size_t at; (at = text.find(placeholder)) != std::string::npos;) {
      text.replace(at, placeholder.size(), server_->Origin());
    }
    return text;
  }

  // The server logs every request it receives. Only requests for the manifest path are kept, so
  // artifact requests do not count; the tests use the count to prove the manifest was fetched once
  // or twice.
  std::vector<json> ManifestRequests() const {
    std::vector<json> requests;
    for (const json& request : server_->Requests()) {
      if (request["path"] == kFeedPath) requests.push_back(request);
    }
    return requests;
  }

  std::vector<Stage> Stages() const {
    std::vector<Stage> stages;
    for (const InstallStatus& status : shown_) stages.push_back(status.stage);
    return stages;
  }

  wxString Location() const { return wxString::FromUTF8(location_.c_str()); }
  // This is the application bundle below the chosen location, which the service locks while a
  // preflight is held.
  fs::path Target() const { return location_ / "OrdaneInstallerTest.app"; }

  // This process can lock the target at once.
  bool TargetFree() const {
    // Constructing a TargetLock throws PreflightError when the target cannot be locked. A
    // successful lock is released when it leaves the try block, so the check itself leaves nothing
    // held.
    try {
      TargetLock lock(Target());
      return true;
    } catch (const PreflightError&) {
      return false;
    }
  }

  // Neither this process nor another one finds the target locked.
  void ExpectNoLockLeft() const {
    EXPECT_TRUE(TargetFree());
    // A separate helper process also tries the lock, so a lock visible only across processes is
    // caught too. The helper prints "locked" once it holds the lock, and its output is shown if
    // the wait of 10 seconds fails.
    test::ChildProcess holder({VELMORA_LOCK_HOLDER, Target().string()});
    EXPECT_TRUE(holder.WaitForStdout("locked\n", 10s)) << holder.out();
  }

  // Members are destroyed in reverse order, so service_ goes first and scratch_ last. This means
  // the service never outlives the state or the folders it uses.
  test::ScratchFolder scratch_;
  fs::path release_;
  fs::path location_;
  fs::path cache_;
  std::unique_ptr<test::VendorServerProcess> server_;
  InstallerState state_;
  std::vector<InstallStatus> shown_;
  // These are the results passed to on_ready. Each is the same shared object that the state's
  // status carries as preflight.
  std::vector<std::shared_ptr<const PreflightResult>> ready_;
  int idle_calls_ = 0;
  std::unique_ptr<PreflightService> service_;
};

TEST_F(PreflightServiceTest, PinsThePrefetchedManifestAndReachesReady) {
  StartServer();
  MakeService(Options());
  // Refresh is the start-up fetch. It pins the manifest without publishing any status.
  service_->Refresh();
  ASSERT_TRUE(Settle());
  EXPECT_TRUE(shown_.empty()) << "the start-up fetch shows nothing";
  EXPECT_EQ(idle_calls_, 1);

  service_->Start(Location());
  ASSERT_TRUE(Settle());
  // Start still shows Fetching, even though the manifest is already pinned, and then moves to
  // Preparing for the inspection.
  EXPECT_EQ(Stages(), (std::vector{Stage::Fetching, Stage::Preparing, Stage::PreflightReady}));
  EXPECT_EQ(ShownOf(state_.status()),
            (Shown{Stage::PreflightReady, "", "预检完成，已固定版本 1.5.0。", false}));
  EXPECT_EQ(idle_calls_, 2);
  ASSERT_EQ(ready_.size(), 1u);
  ASSERT_EQ(ready_[0], state_.status().preflight);

  const PreflightResult& result = *ready_[0];
  EXPECT_EQ(result.manifest_text, Served());
  EXPECT_EQ(result.manifest.version, kVersion);
  EXPECT_EQ(result.manifest.product, "ordane-morvel-installer-test");
  EXPECT_EQ(result.package.platform, "macos");
  EXPECT_EQ(result.package.arch, "x86_64");
  EXPECT_EQ(result.package.format, "dmg");
  ASSERT_EQ(result.package.files.size(), 1u);
  EXPECT_EQ(result.package.files[0].name, kImage);
  EXPECT_EQ(result.install_kind, "fresh");
  EXPECT_EQ(result.inspection.target, Target());
  EXPECT_EQ(result.inspection.cache_directory, cache_);
  EXPECT_FALSE(result.inspection.needs_elevation);
  // The install size is expected to be twice the image, while the download is the image once,
  // because nothing is cached yet.
  EXPECT_EQ(result.space.install_bytes, 2 * kImageBytes);
  EXPECT_EQ(result.space.download_bytes, kImageBytes);
  // The cache and the location both lie in the scratch folder, so they share a volume.
  EXPECT_TRUE(result.space.same_volume);

  // One plain GET that asks every cache on the way for a fresh copy.
  const std::vector<json> requests = ManifestRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["body"], "");
  const json& headers = requests[0]["headers"];
  EXPECT_THAT(headers, testing::Contains(json::array({"Accept", "application/json"})));
  EXPECT_THAT(headers, testing::Contains(json::array({"Cache-Control", "no-cache, no-store"})));
  EXPECT_THAT(headers, testing::Contains(json::array({"Pragma", "no-cache"})));

  // The target stays locked while ready; a second Start changes nothing.
  EXPECT_FALSE(TargetFree());
  // A Start while ready publishes nothing new: shown_ stays at its three snapshots and no work
  // begins.
  service_->Start(Location());
  EXPECT_EQ(shown_.size(), 3u);
  EXPECT_FALSE(service_->IsBusy());
  service_.reset();
  ExpectNoLockLeft();
}

TEST_F(PreflightServiceTest, ReadyMessageMentionsAuthorizationForAProtectedLocation) {
  if (RunningAsRoot()) GTEST_SKIP() << "root may write anywhere";
  // Mode 0555 removes write access, so the inspection has to report that elevation is needed. Root
  // is skipped because it ignores these permission bits.
  ASSERT_EQ(::chmod(location_.c_str(), 0555), 0);
  StartServer();
  MakeService(Options());
  service_->Start(Location());
  ASSERT_TRUE(Settle());
  EXPECT_EQ(ShownOf(state_.status()),
            (Shown{Stage::PreflightReady, "", "预检完成，已固定版本 1.5.0；安装时需要系统授权。",
                   false}));
  ASSERT_EQ(ready_.size(), 1u);
  EXPECT_TRUE(ready_[0]->inspection.needs_elevation);
}

// Exactly the limit is a manifest like any other. A Start while the start-up fetch still
// runs waits for it instead of fetching twice.
TEST_F(PreflightServiceTest, AcceptsAManifestOfExactlyOneMebibyte) {
  StartServer();
  std::string text = Served();
  // Trailing spaces are valid JSON whitespace. This pads the served text to exactly kMebibyte
  // bytes, assuming the release manifest is shorter than that.
  text.append(kMebibyte - text.size(), ' ');
  test::WriteFile(release_ / "stable.json", text);
  MakeService(Options());
  service_->Refresh();
  // Start is called while the Refresh fetch is still running; the single manifest request below
  // shows that it joined that fetch.
  service_->Start(Location());
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Stages(), (std::vector{Stage::Fetching, Stage::Preparing, Stage::PreflightReady}));
  ASSERT_EQ(ready_.size(), 1u);
  EXPECT_EQ(ready_[0]->manifest_text, text);
  EXPECT_EQ(ManifestRequests().size(), 1u);
}

TEST_F(PreflightServiceTest, StartShowsAStoredStartUpFailureAndRetryFetchesAgain) {
  StartServer();
  const int port = server_->port();
  // The port is kept so a later server can reopen the same address that the options point to.
  server_->Stop();  // connections are refused from now on
  MakeService(Options(port));
  service_->Refresh();
  ASSERT_TRUE(Settle());
  EXPECT_TRUE(shown_.empty());

  // The failure stored by Refresh is shown at once as Fetching followed by the error, with no new
  // request.
  service_->Start(Location());
  EXPECT_FALSE(service_->IsBusy()) << "the stored failure is shown without fetching again";
  const Shown network_error{Stage::Error, "network-error", "获取版本失败，请检查网络后重试。",
                            true};
  std::vector<Shown> shown;
  for (const InstallStatus& status : shown_) shown.push_back(ShownOf(status));
  EXPECT_THAT(shown, ElementsAre(Showing(Stage::Fetching), network_error));
  ExpectNoLockLeft();

  StartServer({"--port", std::to_string(port)});
  // Retry is offered because the error is retryable. The new server process keeps its own request
  // log, so the single request counted below is the retry's fetch alone.
  ASSERT_TRUE(state_.Retry());
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Stages(), (std::vector{Stage::Fetching, Stage::Error, Stage::Preparing, Stage::Fetching,
                                   Stage::Preparing, Stage::PreflightReady}));
  EXPECT_EQ(ManifestRequests().size(), 1u);
  EXPECT_EQ(ready_.size(), 1u);
}

// One failing fetch: how the release or the server misbehaves, and what the user sees.
struct FetchFailure {
  const char* name;
  // This JSON array is passed to the server's SetFaults; when it is empty, the server behaves
  // normally.
  json faults;  // for the manifest path
  // Changes the release folder once the server runs on `origin`.
  void (*prepare)(const fs::path& release, const std::string& origin);
  // Only the Stall case shortens this value, so the time-out fires quickly.
  std::int32_t timeout_ms;
  // This is the snapshot expected right after Fetching.
  Shown shown;
};

void PrintTo(const FetchFailure& failure, std::ostream* out) { *out << failure.name; }

void KeepRelease(const fs::path&, const std::string&) {}

// The body is one byte over the size limit, so the size check rejects it before it is ever parsed
// as JSON.
void OversizedBody(const fs::path& release, const std::string&) {
  test::WriteFile(release / "stable.json", std::string(kMebibyte + 1, ' '));
}

// A pre-release version is served to an installer whose options ask for the stable channel.
void BetaRelease(const fs::path& release, const std::string&) {
  test::WriteRelease(release, "1.5.0-beta.1", Artifacts());
}

// The manifest names a product other than the one in Options.
void OtherProductRelease(const fs::path& release, const std::string&) {
  test::WriteRelease(release, kVersion, Artifacts(), "ordane-morvel");
}

// Wraps a single fault into an array and limits it to the manifest path, so artifact requests are
// left alone.
json Fault(json fault) {
  fault["path"] = kFeedPath;
  return json::array({fault});
}

// In these cases, HTTP status and network failures stay retryable. A redirect, an oversized body,
// and channel or product mismatches do not. The redirect is refused rather than followed, which
// the single request counted in the test confirms.
const FetchFailure kFetchFailures[] = {
    {"NoContent",
     Fault({{"status", 204}}),
     KeepRelease,
     15000,
     {Stage::Error, "no-version", "当前没有可安装的发布版本。", true}},
    {"NotFound",
     Fault({{"status", 404}}),
     KeepRelease,
     15000,
     {Stage::Error, "no-version", "当前没有可安装的发布版本。", true}},
    {"Unauthorized",
     Fault({{"status", 401}}),
     KeepRelease,
     15000,
     {Stage::Error, "network-auth", "版本地址要求认证；仅支持公开读取的清单。", true}},
    {"ProxyAuthenticationRequired",
     Fault({{"status", 407}}),
     KeepRelease,
     15000,
     {Stage::Error, "proxy-auth", "公司代理要求认证，请登录系统代理或联系网络管理员后重试。",
      true}},
    {"MovedPermanently",
     Fault({{"status", 301}, {"redirect", "http://127.0.0.1:9/installer/prod/stable.json"}}),
     KeepRelease,
     15000,
     {Stage::Error, "manifest-redirect", "版本地址发生重定向，拒绝使用。", false}},
    {"ServerError",
     Fault({{"status", 500}}),
     KeepRelease,
     15000,
     {Stage::Error, "network-error", "获取版本失败，请检查网络后重试。", true}},
    {"BodyOneByteOverOneMebibyte",
     json::array(),
     OversizedBody,
     15000,
     {Stage::Error, "manifest-invalid", "版本清单超过 1 MiB。", false}},
    // The time-out cancels the request; its final state is not reported as a cancel.
    {"Stall",
     Fault({{"stall_after", 0}}),
     KeepRelease,
     300,
     {Stage::Error, "network-timeout", "获取版本超时，请检查网络后重试。", true}},
    {"PreReleaseForStableChannel",
     json::array(),
     BetaRelease,
     15000,
     {Stage::Error, "release-channel", "版本清单与安装器发布渠道不一致，请下载对应渠道的安装器。",
      false}},
    {"ManifestOfAnotherProduct",
     json::array(),
     OtherProductRelease,
     15000,
     {Stage::Error, "manifest-invalid", "版本清单无效：协议或产品不匹配", false}},
};

class PreflightFetchFailureTest : public PreflightServiceTest,
                                  public testing::WithParamInterface<FetchFailure> {};

TEST_P(PreflightFetchFailureTest, ShowsTheFailureAndLeavesNoLock) {
  const FetchFailure& failure = GetParam();
  StartServer();
  // prepare runs after the server starts because it receives the server's origin.
  failure.prepare(release_, server_->Origin());
  if (!failure.faults.empty()) server_->SetFaults(failure.faults);
  PreflightOptions options = Options();
  options.timeout_ms = failure.timeout_ms;
  MakeService(std::move(options));

  service_->Start(Location());
  ASSERT_TRUE(Settle());
  std::vector<Shown> shown;
  for (const InstallStatus& status : shown_) shown.push_back(ShownOf(status));
  EXPECT_THAT(shown, ElementsAre(Showing(Stage::Fetching), failure.shown));
  EXPECT_TRUE(ready_.empty());
  EXPECT_EQ(idle_calls_, 1);
  // Exactly one manifest request proves there was no retry or redirect follow-up.
  EXPECT_EQ(ManifestRequests().size(), 1u) << "asked once, nothing followed";
  ExpectNoLockLeft();
}

// Each case's name becomes the test's suffix, so names must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(Manifest, PreflightFetchFailureTest, testing::ValuesIn(kFetchFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PreflightServiceTest, CancelDuringTheFetchShowsCancelled) {
  StartServer();
  // With stall_after 0, the server accepts the request and sends nothing, so the fetch stays in
  // flight until it is cancelled.
  server_->SetFaults(Fault({{"stall_after", 0}}));
  MakeService(Options());
  service_->Start(Location());
  // The test waits until the server has recorded the request, so Cancel hits a fetch that is
  // actually running.
  ASSERT_TRUE(test::RunEventLoopUntil([this] { return ManifestRequests().size() == 1; }));
  ASSERT_TRUE(service_->IsBusy());
  // A restart is refused while the service is busy.
  EXPECT_FALSE(service_->RestartForSameLocation());

  service_->Cancel();
  ASSERT_TRUE(Settle());
  std::vector<Shown> shown;
  for (const InstallStatus& status : shown_) shown.push_back(ShownOf(status));
  EXPECT_THAT(shown, ElementsAre(Showing(Stage::Fetching), Showing(Stage::Cancelled)));
  EXPECT_TRUE(ready_.empty());
  EXPECT_EQ(idle_calls_, 1);
  ExpectNoLockLeft();
}

TEST_F(PreflightServiceTest, CancelDuringTheInspectionShowsCancelledAndSkipsOnReady) {
  StartServer();
  MakeService(Options());
  service_->Refresh();
  ASSERT_TRUE(Settle());

  // The manifest is already pinned, so Start goes straight to the inspection on a worker and holds
  // the target lock meanwhile.
  service_->Start(Location());
  ASSERT_TRUE(service_->IsBusy()) << "the inspection runs on its worker";
  EXPECT_FALSE(TargetFree());
  // While the worker runs, nothing it relies on may change.
  service_->Start(Location());
  EXPECT_FALSE(service_->ChangeCacheDirectory(scratch_ / "other-cache"));
  EXPECT_FALSE(service_->RestartForSameLocation());
  EXPECT_EQ(Stages(), (std::vector{Stage::Fetching, Stage::Preparing}));

  service_->Cancel();
  ASSERT_TRUE(Settle());
  std::vector<Shown> shown;
  for (const InstallStatus& status : shown_) shown.push_back(ShownOf(status));
  EXPECT_THAT(shown, ElementsAre(Showing(Stage::Fetching), Showing(Stage::Preparing),
                                 Showing(Stage::Cancelled)));
  EXPECT_TRUE(ready_.empty());
  // The count is two: one for the finished Refresh and one for the cancelled inspection.
  EXPECT_EQ(idle_calls_, 2);
  ExpectNoLockLeft();

  // The pinned manifest serves the next attempt.
  service_->Start(Location());
  ASSERT_TRUE(Settle());
  EXPECT_EQ(state_.status().stage, Stage::PreflightReady);
  EXPECT_EQ(ready_.size(), 1u);
  EXPECT_EQ(ManifestRequests().size(), 1u);
}

TEST_F(PreflightServiceTest, RetryAfterTooLittleSpaceReturnsToTheLocationChoice) {
  RewriteManifest([](json& manifest) {
    // No disk can hold this many bytes, so the space check must fail.
    manifest["packages"][0]["installed_bytes"] = 9007199254740991;  // 2^53 - 1
  });
  StartServer();
  MakeService(Options());
  service_->Start(Location());
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Stages(), (std::vector{Stage::Fetching, Stage::Preparing, Stage::Error}));
  const InstallStatus& failed = state_.status();
  EXPECT_EQ(failed.code, "space-insufficient");
  EXPECT_TRUE(failed.retryable);
  EXPECT_THAT(Utf8(failed.message), HasSubstr("用于安装"));
  EXPECT_THAT(Utf8(failed.message), HasSubstr("，还差 "));
  ExpectNoLockLeft();

  // Retry here works synchronously, without settling: it goes from Preparing back to Location and
  // neither fetches nor inspects.
  ASSERT_TRUE(state_.Retry());
  EXPECT_EQ(Stages(), (std::vector{Stage::Fetching, Stage::Preparing, Stage::Error,
                                   Stage::Preparing, Stage::Location}));
  EXPECT_FALSE(service_->IsBusy());
  EXPECT_EQ(ManifestRequests().size(), 1u);
  ExpectNoLockLeft();
}

// The pinned release lost its files on the server: a retry drops it, releases the target and
// starts over with a fresh manifest.
TEST_F(PreflightServiceTest, RetryAfterDownloadMissingFetchesAFreshManifest) {
  StartServer();
  MakeService(Options());
  service_->Start(Location());
  ASSERT_TRUE(Settle());
  ASSERT_EQ(state_.status().stage, Stage::PreflightReady);
  EXPECT_FALSE(TargetFree());

  // What the download reports for a 404 of the pinned artifact.
  test::WriteRelease(release_, "1.5.1", {{"OrdaneInstallerTest-1.5.1.dmg", kImageBytes}});
  InstallStatus missing;
  missing.stage = Stage::Error;
  missing.code = "download-missing";
  missing.message = wxString::FromUTF8(
      "发布服务器缺少此版本的安装文件。请点击重试刷新版本，仍缺失时请联系技术支持。");
  missing.retryable = true;
  // The error is injected directly into the state, as the download would report it, since no
  // download runs in this test.
  state_.SetStatus(missing);
  ASSERT_TRUE(state_.Retry());
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Stages(), (std::vector{Stage::Fetching, Stage::Preparing, Stage::PreflightReady,
                                   Stage::Error, Stage::Preparing, Stage::Fetching,
                                   Stage::Preparing, Stage::PreflightReady}));
  // Two requests are counted: the first pin and the fetch that the retry forced.
  EXPECT_EQ(ManifestRequests().size(), 2u);
  ASSERT_EQ(ready_.size(), 2u);
  EXPECT_EQ(ready_[1]->manifest.version, "1.5.1");
  service_.reset();
  ExpectNoLockLeft();
}

// Cancelling the start-up fetch (the window closing early) shows Cancelled; a later Start
// fetches again rather than reusing the cancellation.
TEST_F(PreflightServiceTest, CancelledStartUpFetchIsFetchedAgainOnStart) {
  StartServer();
  // The key "times" 1 limits the stall to the first manifest request, so the fetch started by
  // Start succeeds.
  server_->SetFaults(Fault({{"stall_after", 0}, {"times", 1}}));
  MakeService(Options());
  service_->Refresh();
  ASSERT_TRUE(test::RunEventLoopUntil([this] { return ManifestRequests().size() == 1; }));
  service_->Cancel();
  ASSERT_TRUE(Settle());
  // Cancelled is published even though the start-up fetch otherwise shows nothing.
  EXPECT_EQ(Stages(), std::vector{Stage::Cancelled});
  EXPECT_TRUE(ready_.empty());

  service_->Start(Location());
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Stages(), (std::vector{Stage::Cancelled, Stage::Fetching, Stage::Preparing,
                                   Stage::PreflightReady}));
  // The fetch is repeated; the cancelled start-up fetch is not reused.
  EXPECT_EQ(ManifestRequests().size(), 2u);
  EXPECT_EQ(ready_.size(), 1u);
}

// No thread may be started for the HTTP client (the user's process limit is reached): the
// fetch fails as retryable "network-unavailable" instead of hanging or crashing.
TEST_F(PreflightServiceTest, AnUnusableHttpClientIsNetworkUnavailable) {
  if (RunningAsRoot()) GTEST_SKIP() << "the process limit does not bind root";
  StartServer();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &saved), 0);
  rlimit none = saved;
  // The limit is lowered only while the service is being constructed, which is where its HTTP
  // client must start a thread. It is restored right after, so the rest of the test can run
  // normally.
  none.rlim_cur = 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &none), 0);
  MakeService(Options());
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &saved), 0);

  service_->Start(Location());
  ASSERT_TRUE(Settle());
  std::vector<Shown> shown;
  for (const InstallStatus& status : shown_) shown.push_back(ShownOf(status));
  EXPECT_THAT(
      shown, ElementsAre(Showing(Stage::Fetching),
                         Shown{Stage::Error, "network-unavailable", "系统网络服务不可用。", true}));
  // No request reaches the server at all.
  EXPECT_TRUE(ManifestRequests().empty());
  ExpectNoLockLeft();
}

TEST_F(PreflightServiceTest, RetryAfterOsTooOldInspectsThePinnedManifestAgain) {
  // This is above the 14.0 set in Options, so the OS check fails.
  RewriteManifest([](json& manifest) { manifest["packages"][0]["minimum_os_version"] = "15.0"; });
  StartServer();
  MakeService(Options());
  service_->Start(Location());
  ASSERT_TRUE(Settle());
  const Shown too_old{Stage::Error, "os-too-old",
                      "当前系统版本 14.0，此安装包至少需要 macOS 15.0。请先更新系统。", false};
  EXPECT_EQ(ShownOf(state_.status()), too_old);
  ExpectNoLockLeft();

  // Not offered to the user; the route itself re-inspects without fetching.
  EXPECT_FALSE(state_.Retry());
  service_->Retry();
  ASSERT_TRUE(Settle());
  std::vector<Shown> shown;
  for (const InstallStatus& status : shown_) shown.push_back(ShownOf(status));
  EXPECT_THAT(shown, ElementsAre(Showing(Stage::Fetching), Showing(Stage::Preparing), too_old,
                                 Showing(Stage::Preparing), too_old));
  EXPECT_EQ(ManifestRequests().size(), 1u);
  ExpectNoLockLeft();
}

TEST_F(PreflightServiceTest, NewCacheDirectoryTakesOverAndTheOldDownloadIsRemoved) {
  StartServer();
  MakeService(Options());
  service_->Start(Location());
  ASSERT_TRUE(Settle());
  ASSERT_EQ(ready_.size(), 1u);

  // Part of the image downloaded into the first cache.
  fs::path snapshot;
  {
    DownloadCache cache(*ready_[0], 0);
    const std::atomic<bool> cancel{false};
    ASSERT_FALSE(cache.Prepare(cancel));
    // Seven bytes of partial data go into the first cache. The snapshot folder recorded below lies
    // two levels above the partial file.
    cache.Write("partial", 7);
    cache.Close();
    snapshot = cache.partial_path().parent_path().parent_path();
  }
  ASSERT_TRUE(fs::exists(snapshot));

  const fs::path other = scratch_ / "other-cache";
  // Changing the cache directory is accepted only while the service is idle; the inspection test
  // shows it is refused while busy.
  ASSERT_TRUE(service_->ChangeCacheDirectory(other));
  // The restart shows Fetching again but reuses the pinned manifest, as the single manifest
  // request below proves.
  ASSERT_TRUE(service_->RestartForSameLocation());
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Stages(), (std::vector{Stage::Fetching, Stage::Preparing, Stage::PreflightReady,
                                   Stage::Fetching, Stage::Preparing, Stage::PreflightReady}));
  ASSERT_EQ(ready_.size(), 2u);
  EXPECT_EQ(ready_[1]->inspection.cache_directory, other);
  // The full image counts again, since nothing has been downloaded into the new cache.
  EXPECT_EQ(ready_[1]->space.download_bytes, kImageBytes);
  // The partial download left in the old cache has been removed.
  EXPECT_FALSE(fs::exists(snapshot));
  EXPECT_EQ(ManifestRequests().size(), 1u);
}

TEST_F(PreflightServiceTest, DestroyingTheServiceMidFlightLeavesNoLock) {
  StartServer();
  MakeService(Options());
  service_->Refresh();
  ASSERT_TRUE(Settle());
  service_->Start(Location());
  ASSERT_TRUE(service_->IsBusy());
  service_.reset();  // joins the inspection
  ExpectNoLockLeft();

  server_->SetFaults(Fault({{"stall_after", 0}}));
  MakeService(Options());
  service_->Start(Location());
  ASSERT_TRUE(service_->IsBusy());
  service_.reset();  // closes the stalled request
  const std::size_t shown = shown_.size();
  // The event loop runs for a while so that any late callback from the destroyed request would
  // have a chance to report.
  test::RunEventLoopFor(100ms);
  EXPECT_EQ(shown_.size(), shown) << "nothing is reported after destruction";
  ExpectNoLockLeft();
}

}  // namespace
}  // namespace installer

// The download service in the console event loop against the real vendor server and its
// fault table: each case is a scenario and the exact sequence of published steps.
#include "download/download_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "download/served_release.h"
#include "primitives/sha256.h"
#include "support/child_process.h"
#include "support/event_loop.h"
#include "support/scratch_folder.h"

namespace installer {

// One published step as the user sees it; RetryWaiting also carries the wait it announced.
struct Step {
  // The default stage, Location, is never published in the expected sequences here; the cancel
  // cases reuse it as the marker for a cancel fired on a timer instead of on a shown stage.
  Stage stage = Stage::Location;
  std::string message;
  std::string code;
  // Record fills this from the service's retry_wait_ms() only for RetryWaiting steps and leaves it
  // zero for every other stage, so other steps compare equal whatever wait the service last held.
  int wait_ms = 0;

  // The defaulted equality compares all four fields. Record relies on it to collapse a repeated
  // publication, and ElementsAreArray relies on it to compare whole sequences.
  bool operator==(const Step&) const = default;
};

// gtest calls this overload to print a Step in a failure message. The stage comes out as its
// integer value, followed by the quoted message, the code and the wait.
void PrintTo(const Step& step, std::ostream* out) {
  *out << "{" << static_cast<int>(step.stage) << " \"" << step.message << "\" " << step.code << " "
       << step.wait_ms << "}";
}

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::ElementsAreArray;

constexpr char kImage[] = "OrdaneInstallerTest-1.5.0.dmg";
// Just over 1 MiB (1060921 bytes), so it is not a multiple of kDropAfter: ten full 100000-byte
// slices fit, with a 60921-byte tail.
constexpr std::uint64_t kImageBytes = 1024 * 1024 + 12345;
constexpr char kApiPath[] = "/installer/v1/download-url";
// A wildcard path that matches every artifact GET, both in the fault table and in RequestsFor.
constexpr char kArtifacts[] = "/installer/releases/*";
// The fault offset in bytes. Each dropped or stalled attempt ends after this many bytes, so three
// drops leave 300000 bytes and the resumed Range headers read bytes=100000-, bytes=200000- and
// bytes=300000-.
constexpr int kDropAfter = 100000;

// Short names for the steps that carry no message, code or wait, so an expected sequence reads as
// {P, D, V, Ready}.
const Step P{Stage::Preparing, "", "", 0};
const Step D{Stage::Downloading, "", "", 0};
const Step V{Stage::Verifying, "", "", 0};
const Step C{Stage::Cancelled, "", "", 0};
const Step Ready{Stage::DownloadReady, "安装包已下载并通过大小和 SHA-256 校验。", "", 0};
// The attempt is the one about to start, out of three. With retry_delay_ms = 1000 the tests expect
// a wait of 1000 ms before attempt 2 and 2000 ms before attempt 3.
Step Retrying(int attempt, int wait_ms) {
  return {Stage::RetryWaiting, "连接中断，正在重试（" + std::to_string(attempt) + "/3）...", "",
          wait_ms};
}
// The announced wait is the server's retry_after in milliseconds: a retry_after of "20" gives a
// message naming 20 seconds and wait_ms = 20000.
Step RateWait(int seconds) {
  return {Stage::RetryWaiting, "下载请求较多，" + std::to_string(seconds) + " 秒后重新申请...", "",
          seconds * 1000};
}
// An error step carries both the code and the user-visible message, and its wait is always zero.
Step Failure(const std::string& code, const std::string& message) {
  return {Stage::Error, message, code, 0};
}

// Converts the text to UTF-8 bytes, so that published messages compare byte for byte with the
// non-ASCII literals above.
std::string Utf8(const wxString& text) { return std::string(text.utf8_str()); }

// Each recorded header is a [name, value] pair, and the first exact, case-sensitive name match
// wins. An absent header reads as "", which lets the tests assert that no Range or If-Match was
// sent.
std::string HeaderOf(const json& request, const std::string& name) {
  for (const json& header : request["headers"]) {
    if (header[0] == name) return header[1];
  }
  return "";
}

// One service reporting into a state, the way the application wires it, with the test's
// clock and timer scale.
class DownloadServiceTest : public testing::Test {
 protected:
  // The default is the single image; TwoArtifactTest passes its own list instead. Every change of
  // state_ goes through Record, just as a step would reach the window.
  explicit DownloadServiceTest(std::vector<test::TestArtifact> artifacts = {{kImage, kImageBytes}})
      : release_(artifacts) {
    state_.on_changed = [this] { Record(); };
  }

  // Members are destroyed in reverse order of declaration, which would destroy steps_, results_,
  // offset_ and on_step before service_. Resetting here destroys the service first, while the
  // members its callbacks and clock reach still exist.
  ~DownloadServiceTest() override { service_.reset(); }

  DownloadOptions Options() {
    DownloadOptions options;
    options.local_test = true;
    options.api_origin = release_.server().Origin();
    // 15 s is long enough that no stall fires by accident. The scenario and stall tests shorten it
    // to 300 ms.
    options.stall_timeout_ms = 15000;
    options.retry_delay_ms = 1000;
    // The clock adds offset_. SignedUrlReuseTest moves offset_ forward during a retry wait, which
    // ages the signed URL without any sleeping.
    options.clock = [this] { return std::chrono::steady_clock::now() + offset_.load(); };
    // The expected steps still announce nominal waits (1000, 2000 or 20000 ms). Each Run must
    // nonetheless finish within its 30 s limit, three 20 s rate waits included.
    options.timer_scale = 0.005;
    return options;
  }

  // Each test calls Make before its first Run. on_idle counts how often the service went idle,
  // which is the signal Run waits for; each published result is kept in order of arrival.
  void Make(DownloadOptions options) {
    service_ = std::make_unique<DownloadService>(state_, std::move(options));
    service_->on_idle = [this] { ++idle_calls_; };
    service_->on_complete = [this](std::shared_ptr<const DownloadResult> result) {
      results_.push_back(std::move(result));
    };
  }
  void Make() { Make(Options()); }

  // Called on every state change. Every fraction is kept, but a step equal to the previous one is
  // dropped, so the many progress publications during Downloading appear as a single D.
  void Record() {
    const InstallStatus& status = state_.status();
    fractions_.push_back(status.fraction);
    Step step{status.stage, Utf8(status.message), status.code,
              status.stage == Stage::RetryWaiting ? service_->retry_wait_ms() : 0};
    if (steps_.empty() || !(steps_.back() == step)) steps_.push_back(step);
    // on_step sees every publication, duplicates included, and it runs after the step has been
    // recorded.
    if (on_step) on_step(step);
  }

  // Starts (or retries) and runs the loop until the service is idle again.
  void Run(bool retry = false) {
    // Only the steps are cleared: fractions_, results_ and the server's request log accumulate
    // across runs unless a test clears them.
    steps_.clear();
    // Run succeeds on exactly one further idle call counted from here, so a Run that follows an
    // earlier one is not satisfied by the old count.
    const int idle_before = idle_calls_;
    if (retry) {
      service_->Retry();
    } else {
      service_->Start(release_.Preflight());
    }
    // ASSERT inside a void helper returns only from Run itself. A caller that goes on after a
    // timeout sees the failure but keeps running.
    ASSERT_TRUE(test::RunEventLoopUntil([&] { return idle_calls_ > idle_before; }, 30s));
    // Exactly one idle call per run; a second one would mean the service reported idle twice.
    EXPECT_EQ(idle_calls_, idle_before + 1);
    EXPECT_FALSE(service_->running());
  }

  // Runs the service from inside the loop, as a callback of the window would.
  void Later(std::function<void()> action) { poster_.CallAfter(std::move(action)); }

  // The faults go to the server's fault table, which acts on later requests that match each
  // entry's path.
  void SetFaults(const json& faults) { release_.server().SetFaults(faults); }

  // Every artifact GET the server recorded, in arrival order, with its target and headers.
  std::vector<json> Gets() const { return release_.RequestsFor(kArtifacts); }
  // Each request to the authorization endpoint is one signed-URL grant.
  std::size_t Authorizations() const { return release_.RequestsFor(kApiPath).size(); }

  // Returns the first file whose parent folder is named partials, anywhere under downloads-v1. The
  // error_code overloads keep a missing folder from throwing, so the result is an empty path when
  // nothing is there.
  fs::path Partial() const {
    const fs::path base = release_.cache_root() / "downloads-v1";
    std::error_code error;
    for (fs::recursive_directory_iterator it(base, error), end; !error && it != end;
         it.increment(error)) {
      if (it->path().parent_path().filename() == "partials") return it->path();
    }
    return {};
  }
  // Zero when no partial exists or its size cannot be read.
  std::uint64_t PartialBytes() const {
    const fs::path partial = Partial();
    std::error_code error;
    const std::uintmax_t size = partial.empty() ? 0 : fs::file_size(partial, error);
    return error ? 0 : size;
  }

  // Leaves `3 * kDropAfter` bytes of the artifact on disk after three dropped connections.
  void LeavePartial(json extra = json::object()) {
    // Three drops, each after 100000 bytes, use up all three attempts. The run ends in Error with
    // 300000 bytes kept, and then faults and requests are cleared so the next Run sees only its
    // own traffic.
    json fault = {{"path", kArtifacts}, {"drop_after", kDropAfter}, {"times", 3}};
    // Keys in extra replace or add to those of the drop fault.
    fault.update(extra);
    SetFaults(json::array({fault}));
    Run();
    ASSERT_EQ(state_.status().stage, Stage::Error);
    ASSERT_EQ(PartialBytes(), 3u * kDropAfter);
    release_.server().ClearFaults();
    release_.server().ClearRequests();
  }

  test::ServedRelease release_;
  InstallerState state_;
  std::unique_ptr<DownloadService> service_;
  // Used only to post actions onto the event loop through CallAfter, so that a cancel runs as a
  // later callback rather than inside the state callback that triggered it.
  wxEvtHandler poster_;
  // Atomic, because the clock reads it while on_step may be setting it.
  std::atomic<std::chrono::steady_clock::duration> offset_{std::chrono::seconds(0)};
  std::vector<Step> steps_;
  std::vector<double> fractions_;
  // An optional hook that tests set to react to a particular stage.
  std::function<void(const Step&)> on_step;
  std::vector<std::shared_ptr<const DownloadResult>> results_;
  // Incremented by on_idle; Run and the cancel tests count the service's returns to idle with it.
  int idle_calls_ = 0;
};

TEST_F(DownloadServiceTest, DownloadsVerifiesAndPublishesTheResult) {
  Make();
  Run();
  EXPECT_THAT(steps_, ElementsAreArray({P, D, V, Ready}));
  ASSERT_EQ(results_.size(), 1u);
  ASSERT_EQ(results_[0]->files.size(), 1u);
  const fs::path payload = results_[0]->files[0];
  EXPECT_EQ(payload.filename(), kImage);
  const std::atomic<bool> cancel{false};
  // Hashes the published payload with a cancel flag that stays false, and compares the digest with
  // the one the preflight manifest lists.
  EXPECT_EQ(FileSha256(payload, cancel, {}), release_.Preflight()->package.files[0].sha256);
  EXPECT_EQ(state_.status().download, results_[0]);
  // 0.8 is the fraction held at DownloadReady; TwoArtifactTest checks the rise to it from 0.02.
  EXPECT_EQ(state_.status().fraction, 0.8);

  const std::vector<json> gets = Gets();
  ASSERT_EQ(gets.size(), 1u);
  // The artifact was fetched through the signed URL, whose query carries sign=.
  EXPECT_THAT(gets[0]["target"].get<std::string>(), testing::HasSubstr("?sign="));
  // identity is asked for explicitly; the GzipLabelRefused scenario refuses a body labelled with
  // another encoding.
  EXPECT_EQ(HeaderOf(gets[0], "Accept-Encoding"), "identity");
  // A download that starts from nothing sends no Range.
  EXPECT_EQ(HeaderOf(gets[0], "Range"), "");
  EXPECT_EQ(Authorizations(), 1u);
}

// ---- Connection drops and resume -----------------------------------------------------

TEST_F(DownloadServiceTest, ThreeDropsEndInErrorAndRetryResumesFromThePartial) {
  Make();
  SetFaults(json::array({{{"path", kArtifacts}, {"drop_after", kDropAfter}, {"times", 3}}}));
  Run();
  const Step dropped = Failure("download-network", "下载连接已中断，请检查网络。");
  EXPECT_THAT(steps_,
              ElementsAreArray({P, D, Retrying(2, 1000), P, D, Retrying(3, 2000), P, D, dropped}));
  EXPECT_TRUE(state_.status().retryable);
  EXPECT_EQ(PartialBytes(), 3u * kDropAfter);
  // One signed URL served all three attempts.
  EXPECT_EQ(Authorizations(), 1u);
  const std::vector<json> gets = Gets();
  ASSERT_EQ(gets.size(), 3u);
  // Each resumed GET asks for the bytes after those already written: 100000 after one drop, 200000
  // after two.
  EXPECT_EQ(HeaderOf(gets[1], "Range"), "bytes=100000-");
  EXPECT_EQ(HeaderOf(gets[2], "Range"), "bytes=200000-");
  // The resumed requests send the entity tag of the first response as If-Match.
  const std::string etag = HeaderOf(gets[1], "If-Match");
  // Weak HTTP tags begin with W/, so a leading quote shows the tag is strong and therefore fit to
  // resume with.
  EXPECT_THAT(etag, testing::StartsWith("\""));

  release_.server().ClearRequests();
  // Retry keeps the 300000-byte partial, so the next run needs a single GET and no new
  // authorization.
  Run(/*retry=*/true);
  EXPECT_THAT(steps_, ElementsAreArray({P, D, V, Ready}));
  const std::vector<json> resumed = Gets();
  ASSERT_EQ(resumed.size(), 1u);
  // The resume asks for what remains after the three dropped attempts, and sends the same tag as
  // before.
  EXPECT_EQ(HeaderOf(resumed[0], "Range"), "bytes=300000-");
  EXPECT_EQ(HeaderOf(resumed[0], "If-Match"), etag);
}

// ---- Scenarios that start from nothing on disk ----------------------------------------

struct Scenario {
  const char* name;
  json faults;
  std::vector<Step> steps;
  // The number of requests expected at the authorization endpoint.
  std::size_t authorizations;
  // Whether exactly one result is expected on on_complete.
  bool ready;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

class DownloadScenarioTest : public DownloadServiceTest,
                             public testing::WithParamInterface<Scenario> {};

TEST_P(DownloadScenarioTest, PublishesTheExpectedSteps) {
  const Scenario& scenario = GetParam();
  DownloadOptions options = Options();
  // A short stall timeout, so the stall scenario gives up on the silent connection after 300 ms
  // rather than 15 s.
  options.stall_timeout_ms = 300;
  Make(std::move(options));
  SetFaults(scenario.faults);
  Run();
  EXPECT_THAT(steps_, ElementsAreArray(scenario.steps));
  EXPECT_EQ(Authorizations(), scenario.authorizations);
  EXPECT_EQ(results_.size(), scenario.ready ? 1u : 0u);
  // A refused answer never writes a byte.
  if (!scenario.ready) {
    EXPECT_EQ(PartialBytes(), 0u);
  }
}

// Points a fault at the authorization endpoint.
json Api(json fault) {
  fault["path"] = kApiPath;
  return fault;
}
// Points a fault at every artifact GET.
json Artifact(json fault) {
  fault["path"] = kArtifacts;
  return fault;
}

// These error steps are shared by more than one scenario, or are too long to write inline.
const Step kForbidden = Failure("download-forbidden", "下载地址已失效或被拒绝，请重新运行安装器。");
const Step kSizeMismatch = Failure("download-size", "服务器文件大小与版本清单不一致。");
const Step kGateway =
    Failure("authorize-gateway", "下载授权服务暂时未响应（HTTP 502），可稍后重试。");

// A single 403 on the artifact leads to a second authorization, while a second 403 fails. 429s are
// waited out three times at 20 s and a fourth fails, yet one 61 s wait fails at once. 500 and 502
// on the API are retried, but 503, 401, 501 and malformed JSON are not. A stall or weak tag costs
// one retry; wrong lengths fail after three attempts; 404, gzip and redirects fail without a
// retry.
INSTANTIATE_TEST_SUITE_P(
    Faults, DownloadScenarioTest,
    testing::Values(
        Scenario{"ForbiddenOnceAuthorizesAgain",
                 json::array({Artifact({{"status", 403}, {"times", 1}})}),
                 {P, D, P, D, V, Ready},
                 2,
                 true},
        Scenario{"ForbiddenTwiceFails",
                 json::array({Artifact({{"status", 403}, {"times", 2}})}),
                 {P, D, P, D, kForbidden},
                 2,
                 false},
        Scenario{"RateLimitedThreeTimesWaitsAndSucceeds",
                 json::array({Api({{"status", 429}, {"retry_after", "20"}, {"times", 3}})}),
                 {P, RateWait(20), P, RateWait(20), P, RateWait(20), P, D, V, Ready},
                 4,
                 true},
        Scenario{"RateLimitBudgetSpent",
                 json::array({Api({{"status", 429}, {"retry_after", "20"}})}),
                 {P, RateWait(20), P, RateWait(20), P, RateWait(20), P,
                  Failure("authorize-limited", "下载请求过多，请约 20 秒后重试。")},
                 4,
                 false},
        Scenario{"RateLimitBeyondTheBudgetFailsAtOnce",
                 json::array({Api({{"status", 429}, {"retry_after", "61"}})}),
                 {P, Failure("authorize-limited", "下载请求过多，请约 61 秒后重试。")},
                 1,
                 false},
        Scenario{"GatewayIsRetried",
                 json::array({Api({{"status", 502}})}),
                 {P, Retrying(2, 1000), P, Retrying(3, 2000), P, kGateway},
                 3,
                 false},
        Scenario{"GatewayOnceThenSuccess",
                 json::array({Api({{"status", 500}, {"times", 1}})}),
                 {P, Retrying(2, 1000), P, D, V, Ready},
                 2,
                 true},
        Scenario{"ServiceClosed",
                 json::array({Api({{"status", 503}})}),
                 {P, Failure("authorize-closed", "下载服务暂不可用，请稍后重试。")},
                 1,
                 false},
        Scenario{"ApiUnauthorized",
                 json::array({Api({{"status", 401}})}),
                 {P, Failure("authorize-http", "申请下载地址失败（HTTP 401）。")},
                 1,
                 false},
        Scenario{"ApiNotImplemented",
                 json::array({Api({{"status", 501}})}),
                 {P, Failure("authorize-http", "申请下载地址失败（HTTP 501）。")},
                 1,
                 false},
        Scenario{"ApiBadJson",
                 json::array({Api({{"status", 200}, {"body", "{"}})}),
                 {P, Failure("authorize-invalid", "下载授权响应不是有效 JSON。")},
                 1,
                 false},
        Scenario{"ApiMissingData",
                 json::array({Api({{"status", 200}, {"body", "{}"}})}),
                 {P, Failure("authorize-invalid", "下载授权响应缺少 data。")},
                 1,
                 false},
        Scenario{"ApiContractViolated",
                 json::array({Api({{"status", 200},
                                   {"body", R"({"data":{"url":"x","expires_at":"x",)"
                                            R"("ttl_seconds":1}})"}})}),
                 {P, Failure("authorize-invalid", "下载授权响应字段不符合合同。")},
                 1,
                 false},
        Scenario{"StallIsRetried",
                 json::array({Artifact({{"stall_after", kDropAfter}, {"times", 1}})}),
                 {P, D, Retrying(2, 1000), P, D, V, Ready},
                 1,
                 true},
        Scenario{
            "WeakTagRestartsFromZero",
            json::array({Artifact({{"etag", "weak"}, {"drop_after", kDropAfter}, {"times", 1}})}),
            {P, D, Retrying(2, 1000), P, D, V, Ready},
            1,
            true},
        Scenario{"GzipLabelRefused",
                 json::array({Artifact({{"gzip", true}})}),
                 {P, D, Failure("download-encoding", "下载响应使用了不允许的内容编码。")},
                 1,
                 false},
        Scenario{"WrongContentLength",
                 json::array({Artifact({{"content_length_delta", -1}})}),
                 {P, D, Retrying(2, 1000), P, D, Retrying(3, 2000), P, D, kSizeMismatch},
                 1,
                 false},
        Scenario{"OversizedBody",
                 json::array({Artifact({{"oversize", 10}})}),
                 {P, D, Retrying(2, 1000), P, D, Retrying(3, 2000), P, D, kSizeMismatch},
                 1,
                 false},
        Scenario{"MissingArtifact",
                 json::array({Artifact({{"status", 404}})}),
                 {P, D,
                  Failure("download-missing",
                          "发布服务器缺少此版本的安装文件。请点击重试刷新版本，仍缺失时请联系技术"
                          "支持。")},
                 1,
                 false},
        Scenario{"ServerErrorIsRetried",
                 json::array({Artifact({{"status", 500}})}),
                 {P, D, Retrying(2, 1000), P, D, Retrying(3, 2000), P, D,
                  Failure("download-http", "下载安装包失败，请检查网络后重试。")},
                 1,
                 false},
        Scenario{"RedirectRefused",
                 json::array({Artifact({{"redirect", "http://127.0.0.1:9/elsewhere.dmg"}})}),
                 {P, D, Failure("download-redirect", "下载地址发生重定向，已拒绝。")},
                 1,
                 false}),
    [](const auto& info) { return info.param.name; });

// After the stall, the second GET resumes from the 100000 bytes that had arrived rather than
// starting over.
TEST_F(DownloadServiceTest, StallResumesFromTheBytesReceived) {
  DownloadOptions options = Options();
  options.stall_timeout_ms = 300;
  Make(std::move(options));
  SetFaults(json::array({{{"path", kArtifacts}, {"stall_after", kDropAfter}, {"times", 1}}}));
  Run();
  ASSERT_EQ(state_.status().stage, Stage::DownloadReady);
  const std::vector<json> gets = Gets();
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(HeaderOf(gets[1], "Range"), "bytes=100000-");
}

// A drop under a weak tag still succeeds, but every GET asks for the whole file: the received
// bytes are discarded, never resumed.
TEST_F(DownloadServiceTest, WeakTagIsNeverUsedToResume) {
  Make();
  SetFaults(json::array(
      {{{"path", kArtifacts}, {"etag", "weak"}, {"drop_after", kDropAfter}, {"times", 1}}}));
  Run();
  ASSERT_EQ(state_.status().stage, Stage::DownloadReady);
  for (const json& get : Gets()) EXPECT_EQ(HeaderOf(get, "Range"), "");
}

// A strong tag holding the byte 0xE9, which is no UTF-8, goes back to the server as it came:
// the dropped download resumes, and two attempts suffice.
TEST_F(DownloadServiceTest, ATagThatIsNoUtf8ResumesAfterADrop) {
  Make();
  // Both entries serve the same tag, and only the first drops, after 100000 bytes. The second,
  // with no times limit, serves the resumed request with that tag.
  SetFaults(json::array(
      {{{"path", kArtifacts}, {"etag", "not-utf8"}, {"drop_after", kDropAfter}, {"times", 1}},
       {{"path", kArtifacts}, {"etag", "not-utf8"}}}));
  Run();
  EXPECT_THAT(steps_, ElementsAreArray({P, D, Retrying(2, 1000), P, D, V, Ready}));
  const std::vector<json> gets = Gets();
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(HeaderOf(gets[1], "Range"), "bytes=100000-");
}

// The release names its artifact with the port written with a leading zero, which the HTTP
// client sends as the plain number: the same address, no redirect.
TEST_F(DownloadServiceTest, AnArtifactUrlTheClientRespellsIsDownloaded) {
  // The served release keeps its manifest in this file, with each artifact URL written against the
  // ${ORIGIN} placeholder.
  const fs::path manifest = release_.folder() / "release" / "stable.json";
  std::string text;
  {
    std::ifstream in(manifest, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string origin = release_.server().Origin();
  const std::string placeholder = "${ORIGIN}";
  ASSERT_NE(text.find(placeholder), std::string::npos);
  // The search starts again from the beginning each time, which works because every replacement
  // removes the placeholder it found.
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder)) {
    text.replace(at, placeholder.size(),
                 "http://127.0.0.1:0" + origin.substr(origin.rfind(':') + 1));
  }
  // A temporary ofstream truncates the manifest and writes the text; it is flushed and closed at
  // the end of this statement, before Preflight reads the file.
  std::ofstream(manifest, std::ios::binary | std::ios::trunc) << text;
  // Confirms that the preflight actually reads the rewritten URL.
  ASSERT_THAT(release_.Preflight()->package.files[0].url, testing::HasSubstr(":0"));

  Make();
  Run();
  EXPECT_THAT(steps_, ElementsAreArray({P, D, V, Ready}));
}

// ---- Scenarios that start from a partial on disk ---------------------------------------

TEST_F(DownloadServiceTest, ServerIgnoringRangeRestartsFromZero) {
  Make();
  LeavePartial();
  // The server answers the ranged request with the whole file.
  SetFaults(json::array({{{"path", kArtifacts}, {"ignore_range", true}}}));
  Run(/*retry=*/true);
  EXPECT_THAT(steps_, ElementsAreArray({P, D, V, Ready}));
  const std::vector<json> gets = Gets();
  ASSERT_EQ(gets.size(), 1u);
  // The service asked for bytes=300000- but got the whole body. One GET was enough, so the partial
  // was restarted from zero within the same attempt.
  EXPECT_EQ(HeaderOf(gets[0], "Range"), "bytes=300000-");
}

TEST_F(DownloadServiceTest, ChangedEntityTagResetsThePartialAndDownloadsAfresh) {
  Make();
  LeavePartial();
  // Each response carries a different tag, so the If-Match sent for the 300000-byte partial no
  // longer matches.
  SetFaults(json::array({{{"path", kArtifacts}, {"etag", "changing"}}}));
  Run(/*retry=*/true);
  // The mismatch costs one retry: the first attempt fails, and after the 1000 ms wait the second
  // starts fresh.
  EXPECT_THAT(steps_, ElementsAreArray({P, D, Retrying(2, 1000), P, D, V, Ready}));
  const std::vector<json> gets = Gets();
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(HeaderOf(gets[0], "Range"), "bytes=300000-");
  // The fresh attempt sends neither Range nor If-Match, since the old partial has been reset.
  EXPECT_EQ(HeaderOf(gets[1], "Range"), "");
  EXPECT_EQ(HeaderOf(gets[1], "If-Match"), "");
}

// A verified payload damaged on disk since (same size, another digest) is hashed, refused
// and downloaded again: its hashing moves the bar no more than the new bytes do.
TEST_F(DownloadServiceTest, ARefusedPayloadDoesNotAdvanceTheBar) {
  Make();
  Run();
  ASSERT_EQ(results_.size(), 1u);
  const fs::path payload = results_[0]->files[0];
  {
    std::fstream file(payload, std::ios::in | std::ios::out | std::ios::binary);
    // Overwrites the byte at offset 530460, half of kImageBytes, so the size stays the same while
    // the digest changes.
    file.seekp(kImageBytes / 2);
    file.put('\x5a');
  }
  release_.server().ClearRequests();
  state_.SetStatus(InstallStatus());  // a new run: the bar starts at zero
  struct Seen {
    Stage stage;
    double fraction;
    std::uint64_t received;
    double progress;
  };
  std::vector<Seen> seen;
  // Keeps Record in the chain, so steps_ is still filled while each publication is also sampled
  // here.
  const std::function<void()> record = state_.on_changed;
  state_.on_changed = [&] {
    record();
    const InstallStatus& status = state_.status();
    seen.push_back({status.stage, status.fraction, status.received_bytes, state_.progress()});
  };

  Run(/*retry=*/true);
  ASSERT_EQ(state_.status().stage, Stage::DownloadReady);
  ASSERT_EQ(Gets().size(), 1u) << "the damaged payload was not downloaded again";
  bool downloading = false;
  for (const Seen& step : seen) {
    if (step.stage == Stage::DownloadReady) break;
    // The bar may show at most 0.02 plus 0.7 times the share of new bytes received: 0.02 before
    // any byte, 0.37 at half the file. Hashing the refused payload may not push it further.
    const double earned = 0.02 + 0.7 * static_cast<double>(step.received) / kImageBytes;
    EXPECT_LE(step.fraction, earned + 1e-9)
        << "stage " << static_cast<int>(step.stage) << " at " << step.received << " bytes";
    if (step.stage == Stage::Downloading && !downloading) {
      downloading = true;
      // The first Downloading step must show no more than 0.03, even though a whole payload was
      // hashed before it.
      EXPECT_LE(step.progress, 0.03) << "the bar before the first new byte";
    }
  }
  EXPECT_TRUE(downloading);
}

// ---- Cancel --------------------------------------------------------------------------

struct CancelCase {
  const char* name;
  json faults;
  // The cancel fires once, on the first publication of this stage. For Location, a posted callback
  // waits 300 ms on the loop and then cancels.
  Stage when;  // cancel right after this stage is first shown; Location: 300 ms after start
};

void PrintTo(const CancelCase& c, std::ostream* out) { *out << c.name; }

class DownloadCancelTest : public DownloadServiceTest,
                           public testing::WithParamInterface<CancelCase> {};

TEST_P(DownloadCancelTest, EndsCancelledAndIdleNeverInError) {
  const CancelCase& c = GetParam();
  Make();
  SetFaults(c.faults);
  bool asked = false;
  // The cancel is posted through Later, so it runs from the loop after the state callback returns,
  // not inside it.
  on_step = [&](const Step& step) {
    if (!asked && step.stage == c.when) {
      asked = true;
      Later([this] { service_->Cancel(); });
    }
  };
  // With the authorization delayed by 3000 ms, a cancel 300 ms after start reaches the service
  // while it is still authorizing.
  if (c.when == Stage::Location) {
    asked = true;
    Later([this] {
      // A nested loop runs inside the posted callback, so the service's own events go on during
      // the 300 ms.
      test::RunEventLoopFor(300ms);
      service_->Cancel();
    });
  }
  Run();
  EXPECT_TRUE(asked);
  ASSERT_FALSE(steps_.empty());
  EXPECT_EQ(steps_.back(), C);
  for (const Step& step : steps_) EXPECT_NE(step.stage, Stage::Error);
  EXPECT_TRUE(results_.empty());
  // A further 100 ms of the loop shows that no late idle call or publication follows the cancel.
  test::RunEventLoopFor(100ms);
  EXPECT_EQ(idle_calls_, 1);
  EXPECT_EQ(steps_.back(), C);
}

// Each case reaches one stage before cancelling. The Downloading case stalls forever, so only the
// cancel can end it; the RetryWaiting case drops once, so a wait is shown.
INSTANTIATE_TEST_SUITE_P(
    Phases, DownloadCancelTest,
    testing::Values(
        CancelCase{"WhilePreparing", json::array(), Stage::Preparing},
        CancelCase{"WhileAuthorizing", json::array({Api({{"delay_ms", 3000}})}), Stage::Location},
        CancelCase{"WhileDownloading", json::array({Artifact({{"stall_after", kDropAfter}})}),
                   Stage::Downloading},
        CancelCase{"WhileVerifying", json::array(), Stage::Verifying},
        CancelCase{"WhileWaitingToRetry",
                   json::array({Artifact({{"drop_after", kDropAfter}, {"times", 1}})}),
                   Stage::RetryWaiting}),
    [](const auto& info) { return info.param.name; });

// A service that was never started still publishes Cancelled and reports idle, both before Cancel
// returns.
TEST_F(DownloadServiceTest, CancelWhenIdlePublishesCancelled) {
  Make();
  service_->Cancel();
  EXPECT_EQ(state_.status().stage, Stage::Cancelled);
  EXPECT_EQ(idle_calls_, 1);
}

// ---- Signed URL lifetime ---------------------------------------------------------------

struct FreshCase {
  const char* name;
  // With the 900 s lifetime, 869 s later leaves 31 s, and 871 s later leaves 29 s.
  int seconds_later;  // how far the clock moves while the retry waits (ttl 900 s)
  std::size_t authorizations;
};

void PrintTo(const FreshCase& c, std::ostream* out) { *out << c.name; }

class SignedUrlReuseTest : public DownloadServiceTest,
                           public testing::WithParamInterface<FreshCase> {};

TEST_P(SignedUrlReuseTest, ReusesTheUrlOnlyWhileFresh) {
  Make();
  SetFaults(json::array({{{"path", kArtifacts}, {"drop_after", kDropAfter}, {"times", 1}}}));
  on_step = [this](const Step& step) {
    // The clock jumps while the retry after the one drop is waiting, before the next request goes
    // out.
    if (step.stage == Stage::RetryWaiting) offset_ = std::chrono::seconds(GetParam().seconds_later);
  };
  Run();
  EXPECT_EQ(state_.status().stage, Stage::DownloadReady);
  EXPECT_EQ(Authorizations(), GetParam().authorizations);
}

// The URL is reused with 31 s left but authorized again with 29 s left, so the cut-off lies
// between them.
INSTANTIATE_TEST_SUITE_P(Lifetime, SignedUrlReuseTest,
                         testing::Values(FreshCase{"ThirtyOneSecondsLeft", 869, 1},
                                         FreshCase{"TwentyNineSecondsLeft", 871, 2}),
                         [](const auto& info) { return info.param.name; });

// ---- Two artifacts ---------------------------------------------------------------------

class TwoArtifactTest : public DownloadServiceTest {
 protected:
  // Two Windows artifacts of different sizes and roles, each just over a whole number of MiB.
  TwoArtifactTest()
      : DownloadServiceTest(
            {{"OrdaneInstallerTest-1.5.0.exe", 3 * 1024 * 1024 + 7, "windows", "x64", "installer"},
             {"OrdaneInstallerTest-1.5.0.7z", 2 * 1024 * 1024 + 3, "windows", "x64", "data"}}) {}
};

TEST_F(TwoArtifactTest, ProgressRisesFromTwoToEightyPercentAndRetryReusesThePayloads) {
  Make();
  Run();
  ASSERT_EQ(state_.status().stage, Stage::DownloadReady);
  ASSERT_FALSE(fractions_.empty());
  // The bar starts at 0.02, ends at 0.8 and never falls in between, although progress covers both
  // files.
  EXPECT_DOUBLE_EQ(fractions_.front(), 0.02);
  EXPECT_DOUBLE_EQ(fractions_.back(), 0.8);
  for (std::size_t i = 1; i < fractions_.size(); ++i) {
    EXPECT_GE(fractions_[i], fractions_[i - 1]) << "step " << i;
  }
  ASSERT_EQ(results_.size(), 1u);
  ASSERT_EQ(results_[0]->files.size(), 2u);
  EXPECT_EQ(results_[0]->files[0].filename(), "OrdaneInstallerTest-1.5.0.exe");
  EXPECT_EQ(results_[0]->files[1].filename(), "OrdaneInstallerTest-1.5.0.7z");
  EXPECT_EQ(Gets().size(), 2u);
  // Each artifact gets its own authorization and its own GET.
  EXPECT_EQ(Authorizations(), 2u);

  release_.server().ClearRequests();
  Run(/*retry=*/true);
  EXPECT_EQ(state_.status().stage, Stage::DownloadReady);
  // The retry sends no request at all: both verified payloads are reused from disk, and the result
  // lists the same paths.
  EXPECT_TRUE(release_.server().Requests().empty());
  ASSERT_EQ(results_.size(), 2u);
  EXPECT_EQ(results_[1]->files, results_[0]->files);
}

// ---- A process killed mid-download -----------------------------------------------------

TEST_F(DownloadServiceTest, ResumesAfterTheDownloadingProcessWasKilled) {
  // The stall after 300000 bytes holds the child's connection open, so the partial stays at that
  // size until the kill.
  SetFaults(json::array({{{"path", kArtifacts}, {"stall_after", 3 * kDropAfter}, {"times", 1}}}));
  {
    test::ChildProcess child(
        {VELMORA_SERVICE_CHILD, release_.server().Origin(), release_.folder().string()});
    // Polls the partial's size on the loop until the child has written 300000 bytes, with the
    // child's stderr shown on failure.
    ASSERT_TRUE(test::RunEventLoopUntil([this] { return PartialBytes() == 3u * kDropAfter; }, 20s))
        << child.err();
    ::kill(child.pid(), SIGKILL);
    // SIGKILL gives the child no chance to clean up, so the partial and its stored tag are left
    // exactly as written.
    ASSERT_TRUE(child.Wait(5s));
  }
  release_.server().ClearFaults();
  release_.server().ClearRequests();
  Make();
  Run();
  EXPECT_THAT(steps_, ElementsAreArray({P, D, V, Ready}));
  const std::vector<json> gets = Gets();
  ASSERT_EQ(gets.size(), 1u);
  // A new service finds the killed child's partial, resumes at 300000 and sends its tag.
  EXPECT_EQ(HeaderOf(gets[0], "Range"), "bytes=300000-");
  EXPECT_NE(HeaderOf(gets[0], "If-Match"), "");
}

// The delivery thread writes each chunk under the service's lock, which the poll only tries:
// progress must still be published on every tick while a write takes long (a slow disk),
// not only on the ticks that happen to find the lock free.
TEST_F(DownloadServiceTest, PublishesProgressWhileAChunkIsBeingWritten) {
  // Counts every call to the write override.
  std::atomic<int> writes{0};
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  DownloadOptions options = Options();
  // The third write blocks until three Downloading publications have been seen while it is held,
  // or until 5 s have passed.
  options.write_override = [&](int descriptor, const char* data, std::size_t length) {
    if (++writes == 3) {
      holding = true;
      // Bounded, so that a service that never reports lets the download end all the same.
      const auto until = std::chrono::steady_clock::now() + 5s;
      while (!release && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
      holding = false;
    }
    // Every other write goes straight to ::write on the same descriptor.
    return static_cast<std::int64_t>(::write(descriptor, data, length));
  };
  Make(std::move(options));
  int reports_while_holding = 0;
  std::uint64_t received_while_holding = 0;
  state_.on_changed = [&] {
    Record();
    const InstallStatus& status = state_.status();
    if (holding && status.stage == Stage::Downloading) {
      received_while_holding = status.received_bytes;
      // The third publication seen during the held write releases it.
      if (++reports_while_holding == 3) release = true;
    }
  };
  Run();
  EXPECT_EQ(state_.status().stage, Stage::DownloadReady);
  EXPECT_GE(reports_while_holding, 3) << "no progress was published during the slow write";
  // At least one of those publications reports bytes already received, so the progress was real
  // and not a zero placeholder.
  EXPECT_GT(received_while_holding, 0u);
}

// The flushes of the partial file by a child process running the service under strace:
// each line of the trace with the id of the thread that made it, and the main thread's id.
struct PartialFlushes {
  // The thread id from the child's successful execve of its own program.
  std::string main_thread;
  std::vector<std::string> lines;  // each starts with its thread's id
};

// Runs the service child under strace until it exits, then keeps the lines that flush a file under
// /partials/, as seen in the trace log.
PartialFlushes TracePartialFlushes(test::ServedRelease& release, const std::string& mode) {
  const test::ScratchFolder scratch("velmora-flush-trace");
  const std::filesystem::path log = scratch.path() / "trace";
  // -f follows every thread, so each line begins with its thread id. -y prints descriptors with
  // their paths, which the /partials/ match depends on. The -e filter keeps only execve, fsync and
  // fdatasync.
  std::vector<std::string> argv = {"strace",
                                   "-f",
                                   "-qq",
                                   "-y",
                                   "-o",
                                   log.string(),
                                   "-e",
                                   "trace=execve,fsync,fdatasync",
                                   VELMORA_SERVICE_CHILD,
                                   release.server().Origin(),
                                   release.folder().string()};
  if (!mode.empty()) argv.push_back(mode);
  // The leak checker cannot run under a tracer.
  test::ChildProcess child(argv, {"ASAN_OPTIONS=detect_leaks=0"});
  const std::optional<int> status = child.Wait(60s);
  // The child is expected to exit with status 3 in every mode used here, and its stderr is shown
  // otherwise.
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 3) << child.err();

  // The program's own execve names its main thread.
  PartialFlushes flushes;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    // The first token of a line is the id of the thread that made the call.
    const std::string thread = line.substr(0, line.find(' '));
    // The successful execve of the child's own program is made by the thread that becomes its main
    // thread; strace's own execve of itself is not traced.
    if (line.find("execve(\"" VELMORA_SERVICE_CHILD) != std::string::npos &&
        line.find("= 0") != std::string::npos) {
      flushes.main_thread = thread;
    } else if (line.find("/partials/") != std::string::npos &&
               (line.find("fsync(") != std::string::npos ||
                line.find("fdatasync(") != std::string::npos)) {
      flushes.lines.push_back(line);
    }
  }
  EXPECT_FALSE(flushes.main_thread.empty());
  return flushes;
}

// A finished artifact is flushed to the disk by the verification worker: the window's thread
// never waits for a whole download to reach the medium.
TEST_F(DownloadServiceTest, TheGuiThreadNeverWaitsForTheDownloadToBeFlushed) {
  // An empty mode runs the child's plain download, with no faults set.
  const PartialFlushes flushes = TracePartialFlushes(release_, "");
  for (const std::string& line : flushes.lines) {
    EXPECT_FALSE(line.starts_with(flushes.main_thread + " ")) << line;
  }
  EXPECT_FALSE(flushes.lines.empty()) << "the download was never flushed";
}

// An attempt that stops short: what arrived is flushed for the next attempt, but not on the
// window's thread.
struct StopCase {
  const char* name;
  json faults;
  // Passed to the child as an extra argument when it is not empty.
  const char* mode;  // of the child
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class ShortAttemptFlushTest : public DownloadServiceTest,
                              public testing::WithParamInterface<StopCase> {};

TEST_P(ShortAttemptFlushTest, IsNotMadeOnTheGuiThread) {
  // Sets the faults on the server before the child starts, so they apply to the child's requests.
  SetFaults(GetParam().faults);
  const PartialFlushes flushes = TracePartialFlushes(release_, GetParam().mode);
  for (const std::string& line : flushes.lines) {
    EXPECT_FALSE(line.starts_with(flushes.main_thread + " ")) << line;
  }
  EXPECT_FALSE(flushes.lines.empty()) << "the partial was never flushed";
}

// Each case ends an attempt short in a different way: three drops, one stall run in short-stall
// mode, a cancel during an endless stall, and a single 1 s rate limit.
INSTANTIATE_TEST_SUITE_P(
    Stops, ShortAttemptFlushTest,
    testing::Values(
        StopCase{"Drops", json::array({Artifact({{"drop_after", kDropAfter}, {"times", 3}})}), ""},
        StopCase{"Stall", json::array({Artifact({{"stall_after", kDropAfter}, {"times", 1}})}),
                 "short-stall"},
        StopCase{"Cancel", json::array({Artifact({{"stall_after", kDropAfter}})}), "cancel"},
        StopCase{"RateLimited",
                 json::array({Api({{"status", 429}, {"retry_after", "1"}, {"times", 1}})}), ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace installer

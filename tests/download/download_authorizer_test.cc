// The authorization client against the real vendor server, and its pure rules.
#include "download/download_authorizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "download/served_release.h"
#include "primitives/sha256.h"
#include "support/event_loop.h"

namespace installer {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A package of two artifacts, so that each gets a URL of its own.
constexpr char kImage[] = "OrdaneInstallerTest-1.5.0.exe";
// The second artifact of the served package.
constexpr char kData[] = "OrdaneInstallerTest-1.5.0.7z";
// The authorization endpoint. Fault rules and `RequestsFor` select requests by this path.
constexpr char kApiPath[] = "/installer/v1/download-url";
// Serves only as the manifest URL in the pure rule tests; no server is contacted for it.
constexpr char kManifestUrl[] = "http://127.0.0.1:8080/installer/releases/1.5.0/a.dmg";
// 64 lowercase 'a': the preview test refuses 63 characters, upper case and the letter 'g', so this
// is the well-formed shape.
const std::string kToken(64, 'a');

// ---- CheckSignedUrl ------------------------------------------------------------------

struct SignedCase {
  const char* name;
  std::string manifest_url;
  std::string signed_url;
  bool accepted;
};

// Lets gtest print a parameter by its case name.
void PrintTo(const SignedCase& c, std::ostream* out) { *out << c.name; }

class CheckSignedUrlTest : public testing::TestWithParam<SignedCase> {};

// Accepted cases must not throw. Every refusal is a non-retryable "authorize-invalid"
// PreflightError with the same message.
TEST_P(CheckSignedUrlTest, BindsTheSignedUrlToTheManifestUrl) {
  const SignedCase& c = GetParam();
  if (c.accepted) {
    EXPECT_NO_THROW(CheckSignedUrl(c.manifest_url, c.signed_url));
    return;
  }
  try {
    CheckSignedUrl(c.manifest_url, c.signed_url);
    FAIL() << "accepted " << c.signed_url;
  } catch (const PreflightError& error) {
    EXPECT_EQ(error.code(), "authorize-invalid");
    EXPECT_STREQ(error.what(), "下载授权地址与版本清单不一致，已拒绝。");
    EXPECT_FALSE(error.retryable());
  }
}

// Shorthand for the manifest URL in the case tables below.
const std::string M = kManifestUrl;
// The signed URL must be the manifest URL followed by exactly "?sign=" and 1 to 256 letters,
// digits or hyphens. Underscores, percent escapes and further parameters are refused, and the path
// must match in letter case. Manifest URLs that already carry a query or a fragment are refused
// even when the signed URL extends them.
INSTANTIATE_TEST_SUITE_P(
    Rules, CheckSignedUrlTest,
    testing::Values(SignedCase{"LettersDigitsHyphens", M, M + "?sign=1700000000-abcDEF09", true},
                    SignedCase{"OneCharacter", M, M + "?sign=x", true},
                    SignedCase{"Longest", M, M + "?sign=" + std::string(256, 'a'), true},
                    SignedCase{"EmptySignature", M, M + "?sign=", false},
                    SignedCase{"Underscore", M, M + "?sign=ab_c", false},
                    SignedCase{"Percent", M, M + "?sign=ab%20", false},
                    SignedCase{"TooLong", M, M + "?sign=" + std::string(257, 'a'), false},
                    SignedCase{"FurtherParameter", M, M + "?sign=abc&x=1", false},
                    SignedCase{"OtherHostCase", M,
                               "http://127.0.0.1:8080/installer/releases/1.5.0/A.dmg?sign=abc",
                               false},
                    SignedCase{"OtherArtifact", M,
                               "http://127.0.0.1:8080/installer/releases/1.5.0/b.dmg?sign=abc",
                               false},
                    SignedCase{"ManifestUrlWithQuery", M + "?v=1", M + "?v=1?sign=abc", false},
                    SignedCase{"ManifestUrlWithFragment", M + "#f", M + "#f?sign=abc", false}),
    [](const auto& info) { return info.param.name; });

// ---- Fresh and Retry-After -----------------------------------------------------------

TEST(Fresh, EndsThirtySecondsBeforeTheLifetime) {
  // With a 60-second lifetime and a 30-second margin the URL is fresh for t + 29s but not t + 30s.
  // A lifetime of 0 is never fresh. For 1800 s the limit is 1770 s: 29 min (1740 s) passes, 29 min
  // 40 s (1780 s) does not.
  const auto t = std::chrono::steady_clock::now();
  const SignedUrl url{M, M + "?sign=a", t, 60};
  EXPECT_TRUE(Fresh(url, t + 29s, 30));
  EXPECT_FALSE(Fresh(url, t + 30s, 30));
  EXPECT_FALSE(Fresh(SignedUrl{M, M + "?sign=a", t, 0}, t, 0));
  const SignedUrl long_lived{M, M + "?sign=a", t, 1800};
  EXPECT_TRUE(Fresh(long_lived, t + 29min, 30));
  EXPECT_FALSE(Fresh(long_lived, t + 29min + 40s, 30));
}

TEST(RetryAfterSeconds, AcceptsOneToSixDigitsOnly) {
  // Only one to six ASCII digits are accepted; anything else, including the HTTP-date form and
  // surrounding text, yields -1. Zero is a valid answer.
  EXPECT_EQ(RetryAfterSeconds("120"), 120);
  EXPECT_EQ(RetryAfterSeconds("999999"), 999999);
  EXPECT_EQ(RetryAfterSeconds("0"), 0);
  EXPECT_EQ(RetryAfterSeconds(""), -1);
  EXPECT_EQ(RetryAfterSeconds("1234567"), -1);
  EXPECT_EQ(RetryAfterSeconds("120s"), -1);
  EXPECT_EQ(RetryAfterSeconds(" 12"), -1);
  EXPECT_EQ(RetryAfterSeconds("Wed, 21 Oct 2015 07:28:00 GMT"), -1);
}

// ---- The response contract -----------------------------------------------------------

std::string Answer(const std::string& data) { return R"({"data":)" + data + "}"; }
// `expires` and `ttl` are spliced in as raw JSON text, so cases can pass non-strings and odd
// numbers. `extra` lands just before the closing brace.
std::string Data(const std::string& ttl, const std::string& expires = "\"2026-12-13T05:00:00Z\"",
                 const std::string& extra = "") {
  return R"({"url":")" + M + R"(?sign=abc","expires_at":)" + expires + R"(,"ttl_seconds":)" + ttl +
         extra + "}";
}

struct ContractCase {
  const char* name;
  std::string body;
  const char* message;  // nullptr: accepted
};

void PrintTo(const ContractCase& c, std::ostream* out) { *out << c.name; }

class ResponseContractTest : public testing::TestWithParam<ContractCase> {};

TEST_P(ResponseContractTest, RefusesWhatBreaksTheContract) {
  const ContractCase& c = GetParam();
  if (c.message == nullptr) {
    // Parsing is checked against the manifest URL M.
    const AuthorizationGrant grant = ParseAuthorizationResponse(c.body, M);
    EXPECT_EQ(grant.url, M + "?sign=abc");
    return;
  }
  try {
    ParseAuthorizationResponse(c.body, M);
    FAIL() << "accepted " << c.body;
  } catch (const PreflightError& error) {
    EXPECT_EQ(error.code(), "authorize-invalid");
    EXPECT_STREQ(error.what(), c.message);
    EXPECT_FALSE(error.retryable());
  }
}

constexpr char kNotJson[] = "下载授权响应不是有效 JSON。";
constexpr char kNoData[] = "下载授权响应缺少 data。";
constexpr char kContract[] = "下载授权响应字段不符合合同。";
// The data object must hold url, expires_at and ttl_seconds and nothing else, and no member may
// repeat. ttl_seconds must be an integer from 1 to 86400, and expires_at a string in UTC with an
// upper-case T and Z. Members beside data at the top level are ignored. Comments and nesting 5000
// deep count as invalid JSON. A URL that fails the signed-URL check gets that check's message.
INSTANTIATE_TEST_SUITE_P(
    Rules, ResponseContractTest,
    testing::Values(
        ContractCase{"Valid", Answer(Data("900")), nullptr},
        ContractCase{"LongestTtl", Answer(Data("86400")), nullptr},
        ContractCase{"OtherTopLevelMembersIgnored",
                     R"({"meta":{"a":[1,2]},"data":)" + Data("5") + "}", nullptr},
        ContractCase{"NotJson", "<html>", kNotJson},
        ContractCase{"Comment", "/* x */" + Answer(Data("900")), kNotJson},
        ContractCase{"Empty", "", kNotJson},
        ContractCase{"DeepNesting", std::string(5000, '[') + std::string(5000, ']'), kNotJson},
        ContractCase{"Array", "[1]", kNoData}, ContractCase{"NoData", R"({"url":"x"})", kNoData},
        ContractCase{"DataNotObject", R"({"data":"x"})", kNoData},
        ContractCase{"FourthMember", Answer(Data("900", "\"2026-12-13T05:00:00Z\"", ",\"x\":1")),
                     kContract},
        ContractCase{"TwoMembers", Answer(R"({"url":")" + M + R"(?sign=a","ttl_seconds":5})"),
                     kContract},
        ContractCase{
            "RepeatedMember",
            Answer(R"({"url":")" + M + R"(?sign=a","url":")" + M + R"(?sign=b","ttl_seconds":5})"),
            kContract},
        ContractCase{"UrlNotString",
                     Answer(R"({"url":1,"expires_at":"2026-12-13T05:00:00Z","ttl_seconds":5})"),
                     kContract},
        ContractCase{"TtlZero", Answer(Data("0")), kContract},
        ContractCase{"TtlTooLong", Answer(Data("86401")), kContract},
        ContractCase{"TtlNegative", Answer(Data("-5")), kContract},
        ContractCase{"TtlFraction", Answer(Data("30.5")), kContract},
        ContractCase{"TtlString", Answer(Data("\"30\"")), kContract},
        ContractCase{"ExpiresWithOffset", Answer(Data("900", "\"2026-12-13T05:00:00+01:00\"")),
                     kContract},
        ContractCase{"ExpiresLowerCase", Answer(Data("900", "\"2026-12-13t05:00:00z\"")),
                     kContract},
        ContractCase{"ExpiresNotString", Answer(Data("900", "20261213")), kContract},
        ContractCase{"ForeignUrl",
                     Answer(R"({"url":"http://127.0.0.1:8080/other.dmg?sign=a",)"
                            R"("expires_at":"2026-12-13T05:00:00Z","ttl_seconds":5})"),
                     "下载授权地址与版本清单不一致，已拒绝。"}),
    [](const auto& info) { return info.param.name; });

// ---- Against the vendor server -------------------------------------------------------

class AuthorizerTest : public testing::Test {
 protected:
  // The served release 1.5.0 has two Windows x64 artifacts: a 4096-byte one with role "installer"
  // and a 1024-byte one with role "data". `server_arguments` are handed to the server.
  explicit AuthorizerTest(const std::vector<std::string>& server_arguments = {})
      : release_({{kImage, 4096, "windows", "x64", "installer"},
                  {kData, 1024, "windows", "x64", "data"}},
                 "1.5.0", server_arguments) {}

  std::unique_ptr<DownloadAuthorizer> Make(const std::string& origin, int timeout_ms = 15000,
                                           const std::string& token = "") {
    auto authorizer = std::make_unique<DownloadAuthorizer>(origin, true, timeout_ms, token);
    // Every outcome is collected, so a test can see both whether one arrived and how many did.
    authorizer->on_outcome = [this](AuthorizeOutcome outcome) {
      outcomes_.push_back(std::move(outcome));
    };
    return authorizer;
  }

  // One exchange for the artifact at `index`; its outcome.
  AuthorizeOutcome Authorize(DownloadAuthorizer& authorizer,
                             std::shared_ptr<const PreflightResult> preflight = nullptr,
                             std::size_t index = 0) {
    // Without a preflight argument, the served release's own preflight is used.
    if (!preflight) preflight = release_.Preflight();
    outcomes_.clear();
    authorizer.Start(*preflight, preflight->package.files.at(index));
    // Runs the event loop until the first outcome, for at most 20 seconds. The request must no
    // longer be in flight once that outcome arrives.
    EXPECT_TRUE(test::RunEventLoopUntil([this] { return !outcomes_.empty(); }, 20s));
    EXPECT_EQ(outcomes_.size(), 1u);
    EXPECT_FALSE(authorizer.in_flight());
    // An empty outcome when none arrived lets callers' assertions fail instead of reading an empty
    // vector.
    return outcomes_.empty() ? AuthorizeOutcome{} : outcomes_.front();
  }

  std::string ImageUrl() {
    // The manifest URL of the image on the test server, which a signed URL must extend.
    return release_.server().Url(std::string("/installer/releases/1.5.0/") + kImage);
  }

  test::ServedRelease release_;
  std::vector<AuthorizeOutcome> outcomes_;
};

TEST_F(AuthorizerTest, PostsTheSortedCompactRequestAndReturnsTheSignedUrl) {
  // A trailing slash on the origin is accepted. A token is given here but must not be sent,
  // because 1.5.0 has no pre-release suffix.
  auto authorizer = Make(release_.server().Origin() + "/", 15000, kToken);
  const auto preflight = release_.Preflight();
  const auto before = std::chrono::steady_clock::now();
  const AuthorizeOutcome outcome = Authorize(*authorizer, preflight);

  ASSERT_TRUE(outcome.url) << outcome.error->what();
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.retry_after, -1);
  EXPECT_EQ(outcome.url->source, ImageUrl());
  EXPECT_THAT(outcome.url->url, testing::StartsWith(ImageUrl() + "?sign="));
  EXPECT_EQ(outcome.url->ttl_seconds, 900);
  EXPECT_GE(outcome.url->received, before);

  const std::vector<json> requests = release_.RequestsFor(kApiPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  // The body is compact JSON with its keys in alphabetical order, and it carries the SHA-256 of
  // the manifest text.
  const std::string expected_body = R"({"arch":"x64","manifest_sha256":")" +
                                    Sha256(preflight->manifest_text) + R"(","name":")" + kImage +
                                    R"(","platform":"windows","version":"1.5.0"})";
  EXPECT_EQ(requests[0]["body"], expected_body);
  bool accept = false;
  for (const json& header : requests[0]["headers"]) {
    const std::string name = header[0];
    EXPECT_NE(name, "X-QX-Preview-Token") << "a release version sends no token";
    if (name == "Accept") accept = header[1] == "application/json";
  }
  EXPECT_TRUE(accept);

  // The second artifact gets its own URL.
  const AuthorizeOutcome second = Authorize(*authorizer, preflight, 1);
  ASSERT_TRUE(second.url);
  EXPECT_THAT(second.url->url, testing::HasSubstr(std::string(kData) + "?sign="));
}

struct FaultCase {
  const char* name;
  // The body can name the image URL before the server's port is known; `Replaced` fills it in.
  json fault;  // on the authorization path; "${URL}" in a body is the image's manifest URL
  const char* code;
  std::string message;
  bool retryable;
  // -1 means no usable Retry-After value, the same as `RetryAfterSeconds` returns.
  int retry_after = -1;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class AuthorizerFaultTest : public AuthorizerTest, public testing::WithParamInterface<FaultCase> {};

std::string Replaced(std::string text, const std::string& url) {
  const std::string placeholder = "${URL}";
  // The search restarts from the front after each replacement until no placeholder is left.
  for (std::size_t at; (at = text.find(placeholder)) != std::string::npos;) {
    text.replace(at, placeholder.size(), url);
  }
  return text;
}

TEST_P(AuthorizerFaultTest, MapsTheAnswerToTheOutcome) {
  const FaultCase& c = GetParam();
  json fault = c.fault;
  fault["path"] = kApiPath;
  if (fault.contains("body")) fault["body"] = Replaced(fault["body"], ImageUrl());
  release_.server().SetFaults(json::array({fault}));

  // Delay cases get a 300 ms timeout, so the 3000 ms delay of TimedOut ends in a timeout.
  auto authorizer = Make(release_.server().Origin(), fault.contains("delay_ms") ? 300 : 15000);
  const AuthorizeOutcome outcome = Authorize(*authorizer);
  EXPECT_FALSE(outcome.url);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code(), c.code);
  EXPECT_EQ(outcome.error->what(), c.message);
  EXPECT_EQ(outcome.error->retryable(), c.retryable);
  EXPECT_EQ(outcome.retry_after, c.retry_after);
}

// 403 is non-retryable. 407, 429, 500, 502, 504 and 503 are retryable, and only a
// six-digit-or-shorter Retry-After puts seconds into the 429 message. 401, 501 and a redirect are
// non-retryable "authorize-http" errors; the redirect is reported as 302 instead of being
// followed. A dropped connection and a timeout are retryable network errors. Broken bodies are
// "authorize-invalid".
INSTANTIATE_TEST_SUITE_P(
    Statuses, AuthorizerFaultTest,
    testing::Values(FaultCase{"Forbidden",
                              {{"status", 403}},
                              "preview-access",
                              "内测访问凭证无效或已撤销，请联系团队获取新的安装器。",
                              false},
                    FaultCase{"ProxyAuth",
                              {{"status", 407}},
                              "proxy-auth",
                              "公司代理要求认证，请登录系统代理或联系网络管理员后重试。",
                              true},
                    FaultCase{"LimitedWithSeconds",
                              {{"status", 429}, {"retry_after", "120"}},
                              "authorize-limited",
                              "下载请求过多，请约 120 秒后重试。",
                              true,
                              120},
                    FaultCase{"LimitedSevenDigits",
                              {{"status", 429}, {"retry_after", "1234567"}},
                              "authorize-limited",
                              "下载请求过多，请稍后重试。",
                              true},
                    FaultCase{"LimitedWithUnit",
                              {{"status", 429}, {"retry_after", "120s"}},
                              "authorize-limited",
                              "下载请求过多，请稍后重试。",
                              true},
                    FaultCase{"LimitedWithDate",
                              {{"status", 429}, {"retry_after", "Wed, 21 Oct 2015 07:28:00 GMT"}},
                              "authorize-limited",
                              "下载请求过多，请稍后重试。",
                              true},
                    FaultCase{"LimitedWithoutHeader",
                              {{"status", 429}},
                              "authorize-limited",
                              "下载请求过多，请稍后重试。",
                              true},
                    FaultCase{"InternalError",
                              {{"status", 500}},
                              "authorize-gateway",
                              "下载授权服务暂时未响应（HTTP 500），可稍后重试。",
                              true},
                    FaultCase{"BadGateway",
                              {{"status", 502}},
                              "authorize-gateway",
                              "下载授权服务暂时未响应（HTTP 502），可稍后重试。",
                              true},
                    FaultCase{"GatewayTimeout",
                              {{"status", 504}},
                              "authorize-gateway",
                              "下载授权服务暂时未响应（HTTP 504），可稍后重试。",
                              true},
                    FaultCase{"Closed",
                              {{"status", 503}},
                              "authorize-closed",
                              "下载服务暂不可用，请稍后重试。",
                              true},
                    FaultCase{"Unauthorized",
                              {{"status", 401}},
                              "authorize-http",
                              "申请下载地址失败（HTTP 401）。",
                              false},
                    FaultCase{"NotImplemented",
                              {{"status", 501}},
                              "authorize-http",
                              "申请下载地址失败（HTTP 501）。",
                              false},
                    FaultCase{"Redirect",
                              {{"redirect", "http://127.0.0.1:9/x"}},
                              "authorize-http",
                              "申请下载地址失败（HTTP 302）。",
                              false},
                    FaultCase{"Dropped",
                              {{"drop_after", 10}},
                              "authorize-network",
                              "无法连接下载授权服务，请检查网络。",
                              true},
                    FaultCase{"TimedOut",
                              {{"delay_ms", 3000}},
                              "authorize-network",
                              "申请下载地址超时，请检查网络后重试。",
                              true},
                    FaultCase{"BadJson",
                              {{"status", 200}, {"body", "{\"data\":"}},
                              "authorize-invalid",
                              kNotJson,
                              false},
                    FaultCase{"MissingData",
                              {{"status", 200}, {"body", "{\"ok\":true}"}},
                              "authorize-invalid",
                              kNoData,
                              false},
                    FaultCase{"ContractViolated",
                              {{"status", 200},
                               {"body", Answer(R"({"url":"${URL}?sign=abc","expires_at":)"
                                               R"("2026-12-13T05:00:00Z","ttl_seconds":0})")}},
                              "authorize-invalid",
                              kContract,
                              false},
                    FaultCase{"OtherArtifact",
                              {{"status", 200},
                               {"body", Answer(R"({"url":"${URL}.7z?sign=abc","expires_at":)"
                                               R"("2026-12-13T05:00:00Z","ttl_seconds":60})")}},
                              "authorize-invalid",
                              "下载授权地址与版本清单不一致，已拒绝。",
                              false},
                    FaultCase{"BodyOneByteTooLarge",
                              {{"status", 200}, {"oversize", 65537}},
                              "authorize-invalid",
                              "下载授权响应超过 64 KiB。",
                              false}),
    [](const auto& info) { return info.param.name; });

// A body of exactly 65536 bytes is read; one byte more is refused.
TEST_F(AuthorizerTest, ReadsABodyOfSixtyFourKibibytesAndNoMore) {
  // The JSON is padded with trailing spaces, which are still valid JSON, up to exactly `size`
  // bytes.
  for (const std::size_t size : {std::size_t{65536}, std::size_t{65537}}) {
    std::string body =
        Answer(R"({"url":")" + ImageUrl() +
               R"(?sign=abc","expires_at":"2026-12-13T05:00:00Z","ttl_seconds":60})");
    body.append(size - body.size(), ' ');
    release_.server().SetFaults(
        json::array({{{"path", kApiPath}, {"status", 200}, {"body", body}}}));
    auto authorizer = Make(release_.server().Origin());
    const AuthorizeOutcome outcome = Authorize(*authorizer);
    if (size == 65536) {
      ASSERT_TRUE(outcome.url) << outcome.error->what();
      EXPECT_EQ(outcome.url->ttl_seconds, 60);
    } else {
      ASSERT_TRUE(outcome.error);
      EXPECT_STREQ(outcome.error->what(), "下载授权响应超过 64 KiB。");
    }
  }
}

TEST_F(AuthorizerTest, ServerGoneIsANetworkFailure) {
  const std::string origin = release_.server().Origin();
  const auto preflight = release_.Preflight();
  // The server is stopped after its origin and preflight are taken, so the connection is refused.
  release_.server().Stop();
  auto authorizer = Make(origin);
  const AuthorizeOutcome outcome = Authorize(*authorizer, preflight);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code(), "authorize-network");
  EXPECT_STREQ(outcome.error->what(), "无法连接下载授权服务，请检查网络。");
  EXPECT_TRUE(outcome.error->retryable());
}

TEST_F(AuthorizerTest, CancelEndsTheRequestWithCancelled) {
  // A 5000 ms delay keeps the request in flight while it is cancelled.
  release_.server().SetFaults(json::array({{{"path", kApiPath}, {"delay_ms", 5000}}}));
  auto authorizer = Make(release_.server().Origin());
  const auto preflight = release_.Preflight();
  authorizer->Start(*preflight, preflight->package.files[0]);
  authorizer->Cancel();
  authorizer->Cancel();  // only the first failure counts
  ASSERT_TRUE(test::RunEventLoopUntil([this] { return !outcomes_.empty(); }, 4s));
  ASSERT_TRUE(outcomes_[0].error);
  EXPECT_EQ(outcomes_[0].error->code(), "cancelled");
  EXPECT_STREQ(outcomes_[0].error->what(), "已取消申请下载地址。");
  // Waiting a further 100 ms shows that no second outcome follows the cancellation.
  test::RunEventLoopFor(100ms);
  EXPECT_EQ(outcomes_.size(), 1u);
}

// ---- Refusals before anything is sent ------------------------------------------------

void ExpectStartRefused(DownloadAuthorizer& authorizer, const PreflightResult& preflight,
                        const char* code, const char* message) {
  try {
    // A refusal must be thrown by Start itself, before any request is sent.
    authorizer.Start(preflight, preflight.package.files[0]);
    FAIL() << "started";
  } catch (const PreflightError& error) {
    EXPECT_EQ(error.code(), code);
    EXPECT_STREQ(error.what(), message);
    EXPECT_FALSE(error.retryable());
  }
  EXPECT_FALSE(authorizer.in_flight());
}

TEST_F(AuthorizerTest, RefusesAnOriginWithPathQueryOrFragment) {
  const std::string origin = release_.server().Origin();
  const auto preflight = release_.Preflight();
  // Besides a path, a double slash, a query, a fragment and non-URLs, an https origin on the
  // server's port and an http origin on localhost are also refused.
  for (const std::string& bad :
       {origin + "/api", origin + "//", origin + "?x=1", origin + "#f", std::string("not a url"),
        "https://127.0.0.1:" + std::to_string(release_.server().port()),
        std::string("http://localhost:1")}) {
    SCOPED_TRACE(bad);
    auto authorizer = Make(bad);
    ExpectStartRefused(*authorizer, *preflight, "api-invalid",
                       "下载授权地址无效，须为不带路径的 HTTPS 源地址。");
  }
  // None of the refused origins produced a request.
  EXPECT_TRUE(release_.RequestsFor(kApiPath).empty());
}

class PreviewAuthorizerTest : public AuthorizerTest {
 protected:
  // The server is started with the preview token.
  PreviewAuthorizerTest() : AuthorizerTest({"--preview-token", kToken}) {}
};

TEST_F(PreviewAuthorizerTest, APreReleaseNeedsAWellFormedToken) {
  auto preflight = std::make_shared<PreflightResult>(*release_.Preflight());
  // A version with a pre-release suffix needs the preview token.
  preflight->manifest.version = "2.1.0-beta.1";
  // Empty, one character short, upper case and non-hex tokens are all refused before anything is
  // sent.
  for (const std::string& token :
       {std::string(), std::string(63, 'a'), std::string(64, 'A'), std::string(64, 'g')}) {
    auto authorizer = Make(release_.server().Origin(), 15000, token);
    ExpectStartRefused(*authorizer, *preflight, "preview-access",
                       "内测访问凭证缺失，请联系团队获取新的安装器。");
  }
  EXPECT_TRUE(release_.RequestsFor(kApiPath).empty());

  // A well-formed token is sent (the server refuses the version, which it does not serve).
  auto authorizer = Make(release_.server().Origin(), 15000, kToken);
  // The outcome does not matter here; only the headers the server received are checked.
  Authorize(*authorizer, preflight);
  const std::vector<json> requests = release_.RequestsFor(kApiPath);
  ASSERT_EQ(requests.size(), 1u);
  bool sent = false;
  for (const json& header : requests[0]["headers"]) {
    if (header[0] == "X-QX-Preview-Token") sent = header[1] == kToken;
  }
  EXPECT_TRUE(sent);
}

}  // namespace
}  // namespace installer

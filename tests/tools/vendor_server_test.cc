/*
 * Runs the vendor server as a child process over a release folder written by WriteRelease, and
 * checks its HTTP contract through Fetch. The tests cover the manifest with the server's own
 * origin filled in, authorisation of signed download URLs, signature and expiry checks on
 * artifacts, and byte ranges bound to an entity tag. They also cover faults injected through the
 * control endpoint or a scenario file, and the request log. Each test calls StartServer first,
 * because the fixture's Manifest and Authorize helpers use the server it creates.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/vendor_server_process.h"

namespace installer::vendor_server {
namespace {

using test::Fetch;
using test::HttpReply;
using test::MatchesPattern;
using test::ScratchFolder;
using test::VendorServerProcess;

constexpr const char* kManifestPath = "/installer/prod/stable.json";
constexpr const char* kAuthorizePath = "/installer/v1/download-url";
constexpr const char* kArtifact = "Velmora-1.0.0.dmg";
constexpr const char* kArtifactPath = "/installer/releases/1.0.0/Velmora-1.0.0.dmg";
// The artifact's size, against which served lengths and Content-Range totals such as 100000 are
// checked.
constexpr std::uint64_t kBytes = 100000;

// Hashes with OpenSSL's one-shot digest and writes lowercase hex, two characters per byte, high
// nibble first: a byte 0xa5 becomes "a5".
std::string Sha256(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // Each search resumes just past the inserted text, so a `to` that contains `from` is not
  // replaced again. For example, replacing "a" with "aa" in "ab" gives "aab".
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class VendorServerTest : public testing::Test {
 protected:
  void StartServer(const std::string& version = "1.0.0", std::vector<std::string> arguments = {}) {
    // The manifest is kept as a template with an ${ORIGIN} marker. Manifest replaces that marker
    // with the running server's origin, which makes it match what the server serves.
    manifest_template_ = test::WriteRelease(release_.path(), version, {{kArtifact, kBytes}});
    server_ = std::make_unique<VendorServerProcess>(release_.path(), arguments);
  }

  std::string Manifest() const {
    return Replace(manifest_template_, "${ORIGIN}", server_->Origin());
  }

  // The body has exactly the five members the contract takes. manifest_sha256 is the digest of the
  // manifest as served; a different digest gets 409 below.
  nlohmann::json AuthorizeBody(const std::string& version = "1.0.0") const {
    return {{"arch", "x86_64"},
            {"manifest_sha256", Sha256(Manifest())},
            {"name", kArtifact},
            {"platform", "macos"},
            {"version", version}};
  }

  HttpReply Authorize(const nlohmann::json& body, std::vector<std::string> headers = {}) const {
    headers.push_back("Content-Type: application/json");
    return Fetch("POST", server_->Url(kAuthorizePath), headers, body.dump());
  }

  ScratchFolder release_{"velmora-vendor-release"};
  std::string manifest_template_;
  std::unique_ptr<VendorServerProcess> server_;
};

TEST_F(VendorServerTest, ServesTheManifestWithItsOwnOriginWhileItExists) {
  StartServer();
  const HttpReply reply = Fetch("GET", server_->Url(kManifestPath));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.at("content-type"), "application/json");
  EXPECT_EQ(reply.body, Manifest());
  EXPECT_NE(reply.body.find(server_->Url(kArtifactPath)), std::string::npos);

  std::filesystem::remove(release_.path() / "stable.json");
  EXPECT_EQ(Fetch("GET", server_->Url(kManifestPath)).status, 404);
  EXPECT_EQ(Fetch("GET", server_->Url("/elsewhere")).status, 404);
}

// Two servers on one port would split the connections between them, and a URL signed by one
// would be refused by the other.
TEST_F(VendorServerTest, RefusesAPortAnotherServerListensOn) {
  StartServer();
  // Starting a second server on the first one's port makes the constructor throw, and the first
  // server must still answer afterwards.
  EXPECT_THROW(VendorServerProcess(release_.path(), {"--port", std::to_string(server_->port())}),
               std::runtime_error);
  EXPECT_EQ(Fetch("GET", server_->Url(kManifestPath)).status, 200);
}

TEST_F(VendorServerTest, AuthorizesAnArtifactWithASignedUrlByContract) {
  StartServer("1.0.0", {"--ttl", "1800"});
  const HttpReply reply = Authorize(AuthorizeBody());
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto document = nlohmann::json::parse(reply.body);
  const auto& data = document.at("data");
  // data holds exactly url, ttl_seconds and expires_at. expires_at is a 20-character UTC
  // timestamp, checked for its dash, T and Z at positions 4, 10 and 19.
  EXPECT_EQ(data.size(), 3u);
  EXPECT_EQ(data.at("ttl_seconds"), 1800);
  const std::string expires_at = data.at("expires_at");
  ASSERT_EQ(expires_at.size(), 20u);
  EXPECT_EQ(expires_at[4], '-');
  EXPECT_EQ(expires_at[10], 'T');
  EXPECT_EQ(expires_at[19], 'Z');
  const std::string url = data.at("url");
  const std::string prefix = server_->Url(kArtifactPath) + "?sign=";
  ASSERT_EQ(url.compare(0, prefix.size(), prefix), 0) << url;
  // The signature follows "?sign=" and must be 1 to 256 letters, digits or dashes.
  const std::string signature = url.substr(prefix.size());
  EXPECT_GE(signature.size(), 1u);
  EXPECT_LE(signature.size(), 256u);
  EXPECT_EQ(signature.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                        "0123456789-"),
            std::string::npos);
}

TEST_F(VendorServerTest, RefusesAuthorizationRequestsOutsideTheContract) {
  StartServer();
  // Each case changes one member of a valid body, so the status it gets comes from that member
  // alone.
  auto with = [&](const char* key, nlohmann::json value) {
    nlohmann::json body = AuthorizeBody();
    body[key] = std::move(value);
    return body;
  };
  nlohmann::json extra = AuthorizeBody();
  extra["channel"] = "stable";
  nlohmann::json missing = AuthorizeBody();
  missing.erase("arch");
  // A wrong manifest digest is a conflict (409). A well-formed request for something the release
  // does not list is 404. A body outside the schema is 400.
  const struct {
    const char* what;
    nlohmann::json body;
    long status;
  } cases[] = {
      {"another manifest", with("manifest_sha256", std::string(64, '0')), 409},
      {"unknown artifact", with("name", "Other.dmg"), 404},
      {"unknown package", with("arch", "arm64"), 404},
      {"another version", with("version", "0.9.0"), 404},
      {"extra member", extra, 400},
      {"missing member", missing, 400},
      {"number instead of text", with("version", 1), 400},
  };
  for (const auto& c : cases) EXPECT_EQ(Authorize(c.body).status, c.status) << c.what;
  // Text that is not JSON, sent without the content type, is also 400, and GET on the
  // authorisation path is 405.
  EXPECT_EQ(Fetch("POST", server_->Url(kAuthorizePath), {}, "{").status, 400);
  EXPECT_EQ(Fetch("GET", server_->Url(kAuthorizePath)).status, 405);
}

TEST_F(VendorServerTest, PreviewTokenGuardsPreReleases) {
  const std::string token(64, 'c');
  // With a pre-release manifest and a preview token set, no header or a wrong token of the same
  // length gets 403; only the exact token gets 200.
  StartServer("2.0.0-beta.1", {"--preview-token", token});
  const nlohmann::json body = AuthorizeBody("2.0.0-beta.1");
  EXPECT_EQ(Authorize(body).status, 403);
  EXPECT_EQ(Authorize(body, {"X-QX-Preview-Token: " + std::string(64, 'd')}).status, 403);
  EXPECT_EQ(Authorize(body, {"X-QX-Preview-Token: " + token}).status, 200);
}

TEST_F(VendorServerTest, ServesArtifactsOnlyWithAValidUnexpiredSignature) {
  StartServer("1.0.0", {"--ttl", "1"});
  const std::string url = server_->SignedUrl(kArtifact);
  const HttpReply reply = Fetch("GET", url);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.size(), kBytes);
  EXPECT_TRUE(MatchesPattern(reply.body.data(), reply.body.size(), 0));
  EXPECT_EQ(reply.headers.at("content-type"), "application/octet-stream");

  std::string tampered = url;
  // Swapping the last character ('0' becomes '1', anything else becomes '0') always changes the
  // signature.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  EXPECT_EQ(Fetch("GET", tampered).status, 403);
  // Without --allow-unsigned, the bare artifact path is refused.
  EXPECT_EQ(Fetch("GET", server_->Url(kArtifactPath)).status, 403);
  // A signature is bound to its path.
  const std::string signature = url.substr(url.find("?sign="));
  EXPECT_EQ(Fetch("GET", server_->Url("/installer/releases/1.0.0/Other.dmg") + signature).status,
            404);
  // Expiry is checked against the clock: wait out the one-second lifetime.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // The 2100 ms wait exceeds the one-second lifetime by more than a whole second, so the URL is
  // past expiry however second boundaries fall.
  EXPECT_EQ(Fetch("GET", url).status, 403);
}

TEST_F(VendorServerTest, AllowUnsignedStillChecksAGivenSignature) {
  StartServer("1.0.0", {"--allow-unsigned"});
  // --allow-unsigned admits a URL with no signature, but a signature that is present and wrong
  // still gets 403.
  EXPECT_EQ(Fetch("GET", server_->Url(kArtifactPath)).status, 200);
  EXPECT_EQ(Fetch("GET", server_->Url(kArtifactPath) + "?sign=1-abc").status, 403);
}

TEST_F(VendorServerTest, ServesRangesBoundToAStrongEntityTag) {
  StartServer();
  const std::string url = server_->SignedUrl(kArtifact);
  // HEAD returns the tag and length without the body. The tag must be quoted, that is strong, for
  // the If-Match checks below.
  const HttpReply full = Fetch("HEAD", url);
  ASSERT_EQ(full.status, 200);
  const std::string etag = full.headers.at("etag");
  ASSERT_GE(etag.size(), 2u);
  EXPECT_EQ(etag.front(), '"');
  EXPECT_EQ(etag.back(), '"');
  EXPECT_EQ(full.headers.at("content-length"), std::to_string(kBytes));
  EXPECT_EQ(full.headers.at("accept-ranges"), "bytes");

  // bytes=10-19 is inclusive, so 10 bytes come back, and MatchesPattern is told they start at
  // offset 10 of the artifact.
  const HttpReply middle = Fetch("GET", url, {"Range: bytes=10-19", "If-Match: " + etag});
  EXPECT_EQ(middle.status, 206);
  EXPECT_EQ(middle.headers.at("content-range"), "bytes 10-19/100000");
  EXPECT_EQ(middle.headers.at("content-length"), "10");
  EXPECT_TRUE(MatchesPattern(middle.body.data(), middle.body.size(), 10));
  EXPECT_EQ(middle.body.size(), 10u);

  // An open range from 99990 runs to the last byte, 99999. The suffix range -5 means the last five
  // bytes, 99995 to 99999.
  const HttpReply tail = Fetch("GET", url, {"Range: bytes=99990-"});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.headers.at("content-range"), "bytes 99990-99999/100000");
  const HttpReply suffix = Fetch("GET", url, {"Range: bytes=-5"});
  EXPECT_EQ(suffix.headers.at("content-range"), "bytes 99995-99999/100000");

  // A start at 100000 is past the last byte, so the reply is 416 with the total in Content-Range.
  const HttpReply beyond = Fetch("GET", url, {"Range: bytes=100000-"});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.headers.at("content-range"), "bytes */100000");

  // A matching tag without a range gives the whole artifact. A different tag, or the weak W/ form
  // of the right tag, fails with 412, because strong comparison is required.
  EXPECT_EQ(Fetch("GET", url, {"If-Match: " + etag}).status, 200);
  EXPECT_EQ(Fetch("GET", url, {"Range: bytes=10-", "If-Match: \"other\""}).status, 412);
  EXPECT_EQ(Fetch("GET", url, {"If-Match: W/" + etag}).status, 412);
}

// One injected fault: its JSON settings without the path, which the test adds, the request headers
// to send, and a check run on the reply.
struct FaultCase {
  const char* name;
  nlohmann::json fault;
  std::vector<std::string> headers;
  std::function<void(const HttpReply&)> check;
};

// Prints only the name, so failure output names the case instead of dumping the JSON.
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class VendorServerFaultTest : public VendorServerTest,
                              public testing::WithParamInterface<FaultCase> {};

TEST_P(VendorServerFaultTest, FaultShapesTheResponse) {
  // --allow-unsigned lets the bare artifact path reach the fault without a signature.
  StartServer("1.0.0", {"--allow-unsigned"});
  nlohmann::json fault = GetParam().fault;
  fault["path"] = kArtifactPath;
  server_->SetFaults(nlohmann::json::array({fault}));
  GetParam().check(Fetch("GET", server_->Url(kArtifactPath), GetParam().headers));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, VendorServerFaultTest,
    testing::Values(
        FaultCase{"TooManyRequests",
                  {{"status", 429}, {"retry_after", "20"}},
                  {},
                  [](const HttpReply& r) {
                    EXPECT_EQ(r.status, 429);
                    EXPECT_EQ(r.headers.at("retry-after"), "20");
                  }},
        FaultCase{"UnusualStatus",
                  {{"status", 566}},
                  {},
                  [](const HttpReply& r) { EXPECT_EQ(r.status, 566); }},
        FaultCase{"DropAfter",
                  {{"drop_after", 1000}},
                  {},
                  [](const HttpReply& r) {
                    // drop_after ends the connection after 1000 body bytes, so the reply is
                    // incomplete.
                    EXPECT_FALSE(r.complete);
                    EXPECT_EQ(r.body.size(), 1000u);
                  }},
        FaultCase{"Redirect",
                  {{"redirect", "http://127.0.0.1:9/elsewhere"}, {"status", 307}},
                  {},
                  [](const HttpReply& r) {
                    EXPECT_EQ(r.status, 307);
                    EXPECT_EQ(r.headers.at("location"), "http://127.0.0.1:9/elsewhere");
                  }},
        FaultCase{"WeakEtag",
                  {{"etag", "weak"}},
                  {},
                  [](const HttpReply& r) { EXPECT_EQ(r.headers.at("etag").substr(0, 3), "W/\""); }},
        FaultCase{"EtagNotUtf8",
                  {{"etag", "not-utf8"}},
                  {},
                  [](const HttpReply& r) {
                    const std::string etag = r.headers.at("etag");
                    // The not-utf8 tag ends with the byte 0xE9 before its closing quote, a byte
                    // that is not valid UTF-8 on its own.
                    EXPECT_EQ(etag.substr(etag.size() - 3), "-\xe9\"");
                  }},
        FaultCase{"NoEtag",
                  {{"etag", "none"}},
                  {},
                  [](const HttpReply& r) { EXPECT_EQ(r.headers.count("etag"), 0u); }},
        FaultCase{"IgnoredRange",
                  {{"ignore_range", true}},
                  {"Range: bytes=10-"},
                  [](const HttpReply& r) {
                    // With ignore_range, a range request gets the whole body as 200 with no
                    // Content-Range.
                    EXPECT_EQ(r.status, 200);
                    EXPECT_EQ(r.headers.count("content-range"), 0u);
                    EXPECT_EQ(r.body.size(), kBytes);
                  }},
        FaultCase{"Gzip",
                  {{"gzip", true}},
                  {},
                  [](const HttpReply& r) {
                    EXPECT_EQ(r.headers.at("content-encoding"), "gzip");
                    EXPECT_EQ(r.body.size(), kBytes);
                  }},
        FaultCase{"Oversize",
                  {{"oversize", 10}},
                  {},
                  [](const HttpReply& r) {
                    // oversize sends 10 bytes beyond the artifact and declares them in
                    // Content-Length, so the reply is complete but longer.
                    EXPECT_TRUE(r.complete);
                    EXPECT_EQ(r.body.size(), kBytes + 10);
                    EXPECT_EQ(r.headers.at("content-length"), std::to_string(kBytes + 10));
                  }},
        FaultCase{"LengthTooLarge",
                  {{"content_length_delta", 5}},
                  {},
                  [](const HttpReply& r) {
                    // A declared length 5 bytes above the body leaves the reply incomplete. A
                    // length 5 below cuts the body to the declared length.
                    EXPECT_FALSE(r.complete);
                    EXPECT_EQ(r.headers.at("content-length"), std::to_string(kBytes + 5));
                    EXPECT_EQ(r.body.size(), kBytes);
                  }},
        FaultCase{"LengthTooSmall",
                  {{"content_length_delta", -5}},
                  {},
                  [](const HttpReply& r) {
                    EXPECT_EQ(r.headers.at("content-length"), std::to_string(kBytes - 5));
                    EXPECT_EQ(r.body.size(), kBytes - 5);
                  }},
        FaultCase{"StallThenContinue",
                  {{"stall_after", 500}, {"stall_ms", 200}, {"delay_ms", 50}},
                  {},
                  [](const HttpReply& r) {
                    // Stalling and delaying slow delivery without changing the bytes, so the full
                    // body still arrives intact.
                    EXPECT_TRUE(r.complete);
                    EXPECT_EQ(r.body.size(), kBytes);
                    EXPECT_TRUE(MatchesPattern(r.body.data(), r.body.size(), 0));
                  }}),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

TEST_F(VendorServerTest, FaultsCountTheirUsesAndMatchByPathAndMethod) {
  StartServer("1.0.0", {"--allow-unsigned"});
  // The first fault applies to any method under the releases prefix, and only once. The second
  // applies only to POST on the authorisation path.
  server_->SetFaults({{{"path", "/installer/releases/*"}, {"status", 403}, {"times", 1}},
                      {{"path", kAuthorizePath}, {"method", "POST"}, {"status", 503}}});
  EXPECT_EQ(Fetch("GET", server_->Url(kArtifactPath)).status, 403);
  EXPECT_EQ(Fetch("GET", server_->Url(kArtifactPath)).status, 200);
  // GET is not matched by the POST-only fault, so it gets the normal 405.
  EXPECT_EQ(Fetch("GET", server_->Url(kAuthorizePath)).status, 405);
  EXPECT_EQ(Fetch("POST", server_->Url(kAuthorizePath), {}, "{}").status, 503);

  // The listing keeps the faults in order, with the remaining times (1 falls to 0 after one use)
  // and the hits so far.
  const auto table = nlohmann::json::parse(Fetch("GET", server_->Url("/control/faults")).body);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0]["times"], 0);
  EXPECT_EQ(table[0]["hits"], 1);
  EXPECT_EQ(table[1]["hits"], 1);

  // A fault with an unknown member is refused with 400.
  EXPECT_EQ(
      Fetch("POST", server_->Url("/control/faults"), {}, R"([{"path":"/x","bogus":1}])").status,
      400);
  server_->ClearFaults();
  // Once the faults are cleared, the body {} reaches the request checks and gets 400.
  EXPECT_EQ(Fetch("POST", server_->Url(kAuthorizePath), {}, "{}").status, 400);
}

TEST_F(VendorServerTest, ScenarioFileSetsFaultsAtStart) {
  const auto scenario = release_.path() / "scenario.json";
  // The scenario file is written before the server starts, so its 503 on the manifest applies from
  // the first request.
  std::ofstream(scenario) << R"({"faults":[{"path":"/installer/prod/stable.json","status":503}]})";
  StartServer("1.0.0", {"--faults", scenario.string()});
  EXPECT_EQ(Fetch("GET", server_->Url(kManifestPath)).status, 503);
}

TEST_F(VendorServerTest, OffersTheFullPackageAndTheDownloadPage) {
  StartServer();
  // The full-package path for the released platform and architecture redirects with 302 to a
  // freshly signed artifact URL. A platform the release does not have gets 404.
  const HttpReply redirect = Fetch("GET", server_->Url("/installer/v1/full/macos/x86_64"));
  ASSERT_EQ(redirect.status, 302);
  const std::string location = redirect.headers.at("location");
  EXPECT_EQ(location.rfind(server_->Url(kArtifactPath) + "?sign=", 0), 0u) << location;
  EXPECT_EQ(Fetch("GET", location).body.size(), kBytes);
  EXPECT_EQ(Fetch("GET", server_->Url("/installer/v1/full/windows/x64")).status, 404);

  // The download page is HTML that links to the full-package path.
  const HttpReply page = Fetch("GET", server_->Url("/download/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.at("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("/installer/v1/full/macos/x86_64"), std::string::npos);
}

TEST_F(VendorServerTest, LogsTheRequestsItServes) {
  StartServer();
  // Clearing first drops any earlier requests, so the log holds only the one fetch below, headers
  // included.
  server_->ClearRequests();
  Fetch("GET", server_->Url(kManifestPath), {"X-Probe: 1"});
  const nlohmann::json log = server_->Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["path"], kManifestPath);
  EXPECT_NE(log[0]["headers"].dump().find("X-Probe"), std::string::npos);
}

}  // namespace
}  // namespace installer::vendor_server

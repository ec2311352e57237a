/*
 * Tests the client web request layer against a real vendor server child process on loopback, plus
 * a small hand-written proxy. They cover final states, headers and bodies sent, cancellation,
 * session close, redirects, ranged resumes, header bytes, TLS refusal and memory use on large
 * downloads. The WebRequestTest fixture writes a release with one artifact, starts a server over
 * it and opens a session. Each test makes a RequestCollector as the request's handler, and Run
 * starts the request and spins the event loop until a final state arrives. The server's fault
 * table shapes responses, and its request log shows what actually arrived.
 */
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/vendor_server_process.h"
#include "net/web_request_collector.h"
#include "net/web_session.h"
#include "support/event_loop.h"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed memory in a quarantine of 256 MiB by default, which would
// show up as resident memory; the memory bound below is about what the layer holds.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
#endif

namespace installer::net {
namespace {

using test::Fetch;
using test::RequestCollector;
using test::RunEventLoopFor;
using test::RunEventLoopUntil;
using test::ScratchFolder;
using test::VendorServerProcess;

constexpr const char* kArtifact = "Velmora-1.0.0.dmg";
constexpr const char* kArtifactPath = "/installer/releases/1.0.0/Velmora-1.0.0.dmg";
constexpr const char* kManifestPath = "/installer/prod/stable.json";
// 3 × 1048576 + 17 = 3145745 bytes.
constexpr std::uint64_t kArtifactBytes = 3 * 1024 * 1024 + 17;

// The expected sequence for a request that started: one Active event, then exactly one final
// state.
std::vector<WebRequest::State> Ended(WebRequest::State final_state) {
  return {WebRequest::State_Active, final_state};
}

// The value of a request header the server logged, or nothing.
std::optional<std::string> LoggedHeader(const nlohmann::json& entry, const std::string& name) {
  // A logged entry's headers are [name, value] pairs. Names are compared without case, and the
  // first match wins.
  for (const auto& header : entry.at("headers")) {
    if (strcasecmp(header[0].get<std::string>().c_str(), name.c_str()) == 0) {
      return header[1].get<std::string>();
    }
  }
  return std::nullopt;
}

class WebRequestTest : public testing::Test {
 protected:
  WebRequestTest() {
    // The folder member is built before this body runs, so the release exists before the server
    // starts over it.
    test::WriteRelease(release_.path(), "1.0.0", {{kArtifact, kArtifactBytes}});
    server_ = std::make_unique<VendorServerProcess>(release_.path(), extra_server_arguments_);
  }

  // Starts a GET (or the prepared request) and runs the loop until its final state.
  bool Run(WebRequest& request, RequestCollector& collector,
           std::chrono::seconds limit = std::chrono::seconds(30)) {
    // Returns false on timeout. Callers assert on it, so a hung request fails instead of checking
    // half-filled results.
    request.Start();
    return RunEventLoopUntil([&] { return collector.Finished(); }, limit);
  }

  ScratchFolder release_{"velmora-net-release"};
  std::vector<std::string> extra_server_arguments_;
  std::unique_ptr<VendorServerProcess> server_;
  // Declared last, so the session is destroyed before the server and the folder.
  WebSession session_ = WebSession::New();
};

TEST_F(WebRequestTest, CompletesWithStatusHeadersFinalUrlAndBody) {
  RequestCollector collector;
  collector.keep_body = true;
  bool handle_while_active = false;
  collector.on_active = [&](const WebRequestEvent& event) {
    // Checked inside the handler; before Start the handle is null, as asserted below.
    handle_while_active = event.GetRequest().GetNativeHandle() != nullptr;
  };
  const std::string url = server_->Url(kManifestPath);
  WebRequest request = session_.CreateRequest(&collector, url, 7);
  ASSERT_TRUE(request.IsOk());
  EXPECT_EQ(request.GetId(), 7);
  EXPECT_EQ(request.GetNativeHandle(), nullptr);
  ASSERT_TRUE(Run(request, collector));

  EXPECT_EQ(collector.states, Ended(WebRequest::State_Completed));
  EXPECT_TRUE(handle_while_active);
  EXPECT_EQ(request.GetState(), WebRequest::State_Completed);
  const WebResponse& response = collector.final_response;
  ASSERT_TRUE(response.IsOk());
  EXPECT_EQ(response.GetStatus(), 200);
  EXPECT_EQ(response.GetURL(), url);
  // Lookup ignores case, and an absent header reads as an empty string.
  EXPECT_EQ(response.GetHeader("content-TYPE"), "application/json");
  EXPECT_EQ(response.GetHeader("X-Absent"), "");
  // The reference body comes from an independent plain fetch of the same URL.
  const std::string manifest = Fetch("GET", url).body;
  EXPECT_EQ(collector.body, manifest);
  EXPECT_EQ(response.GetContentLength(), static_cast<wxFileOffset>(manifest.size()));
  EXPECT_EQ(request.GetBytesReceived(), static_cast<wxFileOffset>(manifest.size()));
  EXPECT_FALSE(collector.data_after_final);
  EXPECT_TRUE(collector.response_on_every_chunk);
}

TEST_F(WebRequestTest, SendsHeadersAndBodyExactlyAsSet) {
  session_.AddCommonHeader("User-Agent", "VelmoraInstaller/0.4.0");
  // Cleared so that the POST and the GET below are the only entries, in order.
  server_->ClearRequests();

  // A POST with a JSON body, as the download authorization sends it.
  const std::string json = R"({"arch":"x86_64","name":"Velmora-1.0.0.dmg"})";
  RequestCollector post_collector;
  post_collector.keep_body = true;
  WebRequest post =
      session_.CreateRequest(&post_collector, server_->Url("/installer/v1/download-url"));
  post.SetMethod("POST");
  post.SetData(wxString::FromUTF8(json), "application/json");
  post.SetStorage(WebRequest::Storage_None);
  post.SetHeader("Accept", "application/json");
  post.SetHeader("X-QX-Preview-Token", std::string(64, 'a'));
  ASSERT_TRUE(Run(post, post_collector));

  // A ranged GET, as the download service sends it; a header set twice keeps its last value.
  RequestCollector get_collector;
  WebRequest get = session_.CreateRequest(&get_collector, server_->Url(kArtifactPath));
  get.SetHeader("Accept-Encoding", "identity");
  get.SetHeader("Range", "bytes=10-");
  get.SetHeader("if-match", "\"old\"");
  // Names differing only in case are one header, and the last value set is the one sent.
  get.SetHeader("If-Match", "\"abc\"");
  get.SetHeader("Cache-Control", "no-cache, no-store");
  get.SetHeader("Pragma", "no-cache");
  ASSERT_TRUE(Run(get, get_collector));

  const nlohmann::json log = server_->Requests();
  ASSERT_EQ(log.size(), 2u);
  const auto& logged_post = log[0];
  EXPECT_EQ(logged_post["method"], "POST");
  EXPECT_EQ(logged_post["body"], json);
  EXPECT_EQ(LoggedHeader(logged_post, "Content-Type"), "application/json");
  EXPECT_EQ(LoggedHeader(logged_post, "Accept"), "application/json");
  EXPECT_EQ(LoggedHeader(logged_post, "X-QX-Preview-Token"), std::string(64, 'a'));
  EXPECT_EQ(LoggedHeader(logged_post, "User-Agent"), "VelmoraInstaller/0.4.0");
  // Only the headers set appear: no Expect and no Accept-Encoding are added to the POST.
  EXPECT_EQ(LoggedHeader(logged_post, "Expect"), std::nullopt);
  EXPECT_EQ(LoggedHeader(logged_post, "Accept-Encoding"), std::nullopt);
  // The contract check of the server saw a malformed request: still an answer, not a hang.
  EXPECT_EQ(post_collector.final_response.GetStatus(), 400);

  const auto& logged_get = log[1];
  EXPECT_EQ(logged_get["method"], "GET");
  EXPECT_EQ(LoggedHeader(logged_get, "Accept-Encoding"), "identity");
  EXPECT_EQ(LoggedHeader(logged_get, "Range"), "bytes=10-");
  EXPECT_EQ(LoggedHeader(logged_get, "If-Match"), "\"abc\"");
  EXPECT_EQ(LoggedHeader(logged_get, "Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(LoggedHeader(logged_get, "Pragma"), "no-cache");
  EXPECT_EQ(LoggedHeader(logged_get, "User-Agent"), "VelmoraInstaller/0.4.0");
  // The GET carries no body, so no Content-Type is sent.
  EXPECT_EQ(LoggedHeader(logged_get, "Content-Type"), std::nullopt);
}

TEST_F(WebRequestTest, FailsWhenTheConnectionDrops) {
  server_->SetFaults({{{"path", kArtifactPath}, {"drop_after", 100000}}});
  RequestCollector collector;
  WebRequest request = session_.CreateRequest(&collector, server_->SignedUrl(kArtifact));
  ASSERT_TRUE(Run(request, collector));

  EXPECT_EQ(collector.states, Ended(WebRequest::State_Failed));
  // Exactly the bytes before the drop are delivered, and they match the start of the pattern.
  EXPECT_EQ(collector.bytes, 100000u);
  EXPECT_TRUE(collector.in_pattern);
  // The status arrived before the drop, so the response is kept although the state is Failed.
  EXPECT_EQ(collector.final_response.GetStatus(), 200);
  EXPECT_FALSE(collector.error.empty());
}

TEST_F(WebRequestTest, FailsWithoutResponseWhenNothingListens) {
  // Binding to port 0 on loopback lets the kernel pick a free port, which getsockname reads back.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);  // the port is now free and nothing listens on it

  RequestCollector collector;
  WebRequest request = session_.CreateRequest(
      &collector, "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x");
  ASSERT_TRUE(Run(request, collector));
  EXPECT_EQ(collector.states, Ended(WebRequest::State_Failed));
  // With no connection there is no response and no data event, only the Failed state.
  EXPECT_FALSE(collector.final_response.IsOk());
  EXPECT_EQ(collector.data_events, 0);
}

TEST_F(WebRequestTest, CancelledMidBodyEndsWithoutFurtherData) {
  // The server sends 64 KiB, then holds the rest back.
  server_->SetFaults({{{"path", kArtifactPath}, {"stall_after", 65536}}});
  RequestCollector collector;
  WebRequest request = session_.CreateRequest(&collector, server_->SignedUrl(kArtifact));
  collector.on_data = [&](const WebRequestEvent&) {
    // The server sends exactly 65536 bytes before stalling, so some chunk brings the total to
    // exactly this value.
    if (collector.bytes == 65536) request.Cancel();
  };
  ASSERT_TRUE(Run(request, collector));
  // Leaves time for any late data event, which `data_after_final` would record.
  RunEventLoopFor(std::chrono::milliseconds(200));

  EXPECT_EQ(collector.states, Ended(WebRequest::State_Cancelled));
  EXPECT_EQ(request.GetState(), WebRequest::State_Cancelled);
  EXPECT_EQ(collector.bytes, 65536u);
  EXPECT_FALSE(collector.data_after_final);
}

TEST_F(WebRequestTest, CancelIsSafeInEveryState) {
  // Idle: cancelled at once; a later Start does nothing.
  RequestCollector idle;
  WebRequest never_started = session_.CreateRequest(&idle, server_->Url(kManifestPath));
  // Cancelling a request that never started ends it at once, with a single Cancelled event.
  never_started.Cancel();
  EXPECT_EQ(never_started.GetState(), WebRequest::State_Cancelled);
  // Start after a cancel and a second Cancel add no event; `idle.states` is checked to hold one
  // entry below.
  never_started.Start();
  never_started.Cancel();

  // Active, before the transfer began: nothing reaches the server.
  server_->ClearRequests();
  RequestCollector early;
  WebRequest started = session_.CreateRequest(&early, server_->Url(kManifestPath));
  // Cancelled right after Start. The later checks show no data event and no entry in the server
  // log.
  started.Start();
  started.Cancel();
  started.Cancel();

  // Completed: cancelling changes nothing.
  RequestCollector done;
  WebRequest completed = session_.CreateRequest(&done, server_->Url(kManifestPath));
  ASSERT_TRUE(Run(completed, done));
  completed.Cancel();

  // The idle and early requests finish through the event loop, so the test waits for both.
  ASSERT_TRUE(RunEventLoopUntil([&] { return idle.Finished() && early.Finished(); }));
  RunEventLoopFor(std::chrono::milliseconds(200));
  EXPECT_EQ(idle.states, std::vector<WebRequest::State>{WebRequest::State_Cancelled});
  EXPECT_EQ(early.states, Ended(WebRequest::State_Cancelled));
  EXPECT_EQ(early.data_events, 0);
  EXPECT_EQ(done.states, Ended(WebRequest::State_Completed));
  EXPECT_EQ(completed.GetState(), WebRequest::State_Completed);
  // The log was cleared before the early request, so its single entry is the completed one.
  EXPECT_EQ(server_->Requests().size(), 1u);  // only the completed request went out
}

struct StatusCase {
  int status;
  WebRequest::State final_state;
};

class WebRequestStatusTest : public WebRequestTest,
                             public testing::WithParamInterface<StatusCase> {};

// libcurl itself reports success for every complete answer; the state follows the status:
// 401 and 407 give Unauthorized (no credentials are ever offered), other statuses from 400
// give Failed, the rest Completed. The response and its body arrive in every case.
TEST_P(WebRequestStatusTest, FinalStateFollowsTheStatus) {
  const StatusCase& c = GetParam();
  // The manifest path then answers with the case's status and the body "refused".
  server_->SetFaults({{{"path", kManifestPath}, {"status", c.status}, {"body", "refused"}}});
  RequestCollector collector;
  collector.keep_body = true;
  WebRequest request = session_.CreateRequest(&collector, server_->Url(kManifestPath));
  ASSERT_TRUE(Run(request, collector));

  EXPECT_EQ(collector.states, Ended(c.final_state));
  ASSERT_TRUE(collector.final_response.IsOk());
  EXPECT_EQ(collector.final_response.GetStatus(), c.status);
  EXPECT_EQ(collector.body, "refused");
}

INSTANTIATE_TEST_SUITE_P(Statuses, WebRequestStatusTest,
                         testing::Values(StatusCase{200, WebRequest::State_Completed},
                                         StatusCase{202, WebRequest::State_Completed},
                                         StatusCase{401, WebRequest::State_Unauthorized},
                                         StatusCase{403, WebRequest::State_Failed},
                                         StatusCase{404, WebRequest::State_Failed},
                                         StatusCase{407, WebRequest::State_Unauthorized},
                                         StatusCase{429, WebRequest::State_Failed},
                                         StatusCase{500, WebRequest::State_Failed},
                                         StatusCase{503, WebRequest::State_Failed},
                                         StatusCase{514, WebRequest::State_Failed}),
                         [](const testing::TestParamInfo<StatusCase>& info) {
                           // Gives each case a readable name, e.g. "Status404".
                           return "Status" + std::to_string(info.param.status);
                         });

TEST_F(WebRequestTest, NeverFollowsRedirects) {
  const std::string target = server_->Url(kManifestPath);
  // The server answers /moved with 301 and a Location pointing at the manifest.
  server_->SetFaults({{{"path", "/moved"}, {"status", 301}, {"redirect", target}}});
  server_->ClearRequests();
  RequestCollector collector;
  const std::string url = server_->Url("/moved");
  WebRequest request = session_.CreateRequest(&collector, url);
  ASSERT_TRUE(Run(request, collector));

  EXPECT_EQ(collector.states, Ended(WebRequest::State_Completed));
  EXPECT_EQ(collector.final_response.GetStatus(), 301);
  EXPECT_EQ(collector.final_response.GetHeader("Location"), target);
  // The final URL stays /moved, and the log shows that no second request went out.
  EXPECT_EQ(collector.final_response.GetURL(), url);
  const nlohmann::json log = server_->Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/moved");
}

TEST_F(WebRequestTest, ResumesARangeOnlyWhileTheEntityTagHolds) {
  const std::string url = server_->SignedUrl(kArtifact);
  constexpr std::uint64_t kCut = 300000;

  // The drop fault is limited with `times`; the resume below expects the rest to arrive in full.
  server_->SetFaults({{{"path", kArtifactPath}, {"drop_after", kCut}, {"times", 1}}});
  RequestCollector first;
  WebRequest interrupted = session_.CreateRequest(&first, url);
  ASSERT_TRUE(Run(interrupted, first));
  ASSERT_EQ(first.states, Ended(WebRequest::State_Failed));
  ASSERT_EQ(first.bytes, kCut);
  const wxString etag = first.final_response.GetHeader("ETag");
  ASSERT_TRUE(etag.StartsWith("\"")) << etag;

  // Same entity: the rest arrives as 206, continuing the byte pattern.
  RequestCollector rest;
  // The resumed bytes are checked against the pattern from 300000 on, not from 0.
  rest.pattern_offset = kCut;
  WebRequest resumed = session_.CreateRequest(&rest, url);
  resumed.SetHeader("Range", "bytes=" + std::to_string(kCut) + "-");
  resumed.SetHeader("If-Match", etag);
  ASSERT_TRUE(Run(resumed, rest));
  EXPECT_EQ(rest.states, Ended(WebRequest::State_Completed));
  EXPECT_EQ(rest.final_response.GetStatus(), 206);
  EXPECT_EQ(rest.final_response.GetURL(), url);  // the signed URL, byte for byte
  // Here "bytes 300000-3145744/3145745".
  EXPECT_EQ(rest.final_response.GetHeader("Content-Range"),
            wxString::Format("bytes %llu-%llu/%llu", static_cast<unsigned long long>(kCut),
                             static_cast<unsigned long long>(kArtifactBytes - 1),
                             static_cast<unsigned long long>(kArtifactBytes)));
  EXPECT_EQ(rest.final_response.GetHeader("ETag"), etag);
  // 300000 + 2845745 = 3145745: the two parts together make the whole artifact.
  EXPECT_EQ(kCut + rest.bytes, kArtifactBytes);
  EXPECT_TRUE(rest.in_pattern);

  // The entity changed on the server: the precondition fails and no byte is sent.
  server_->SetFaults({{{"path", kArtifactPath}, {"etag", "changing"}}});
  RequestCollector stale;
  stale.keep_body = true;
  WebRequest refused = session_.CreateRequest(&stale, url);
  refused.SetHeader("Range", "bytes=" + std::to_string(kCut) + "-");
  refused.SetHeader("If-Match", etag);
  ASSERT_TRUE(Run(refused, stale));
  EXPECT_EQ(stale.states, Ended(WebRequest::State_Failed));
  EXPECT_EQ(stale.final_response.GetStatus(), 412);
  // A refused precondition carries no Content-Range.
  EXPECT_EQ(stale.final_response.GetHeader("Content-Range"), "");
}

// A tag that is no UTF-8 (the byte 0xE9): its bytes are read and sent back unchanged, and
// the server confirms the range; the text reading of the field shows the byte as a Latin-1
// character.
TEST_F(WebRequestTest, HeaderBytesTravelUnchanged) {
  const std::string url = server_->SignedUrl(kArtifact);
  server_->SetFaults({{{"path", kArtifactPath}, {"etag", "not-utf8"}}});
  RequestCollector first;
  WebRequest whole = session_.CreateRequest(&first, url);
  ASSERT_TRUE(Run(whole, first));
  ASSERT_EQ(first.final_response.GetStatus(), 200);
  // GetHeaderBytes gives the raw field bytes; GetHeader gives their Latin-1 reading, as compared
  // next.
  const std::string tag = first.final_response.GetHeaderBytes("etag");
  ASSERT_NE(tag.find('\xe9'), std::string::npos) << tag;
  EXPECT_EQ(first.final_response.GetHeader("ETag"), wxString(tag.data(), wxConvISO8859_1));

  RequestCollector rest;
  rest.pattern_offset = 1000;
  WebRequest resumed = session_.CreateRequest(&rest, url);
  resumed.SetHeader("Range", "bytes=1000-");
  // The raw bytes are sent back as they are. The 206 below shows that the server matched them to
  // its tag.
  resumed.SetHeaderBytes("If-Match", tag);
  ASSERT_TRUE(Run(resumed, rest));
  EXPECT_EQ(rest.final_response.GetStatus(), 206);
  EXPECT_EQ(rest.final_response.GetHeaderBytes("ETag"), tag);
  EXPECT_TRUE(rest.in_pattern);
}

// The final URL is the URL as given, also where libcurl would spell it differently (a port
// with a leading zero, dot segments): no redirect is ever followed.
TEST_F(WebRequestTest, FinalUrlIsTheUrlAsGiven) {
  const std::string origin = server_->Origin();
  // The text after the last colon of the origin, e.g. "54321", which the URL writes as "054321".
  const std::string port = origin.substr(origin.rfind(':') + 1);
  const std::string url = "http://127.0.0.1:0" + port + "/installer/./x/../prod/stable.json";
  server_->ClearRequests();
  RequestCollector collector;
  WebRequest request = session_.CreateRequest(&collector, url);
  ASSERT_TRUE(Run(request, collector));
  EXPECT_EQ(collector.final_response.GetStatus(), 200);
  EXPECT_EQ(collector.final_response.GetURL(), url);
  const nlohmann::json log = server_->Requests();
  ASSERT_EQ(log.size(), 1u);
  // The server received the normalised path, while the response keeps the URL as written.
  EXPECT_EQ(log[0]["path"], kManifestPath);
}

TEST_F(WebRequestTest, GzipLabelledBodyArrivesUndecoded) {
  server_->SetFaults({{{"path", kArtifactPath}, {"gzip", true}}});
  RequestCollector collector;
  WebRequest request = session_.CreateRequest(&collector, server_->SignedUrl(kArtifact));
  // Identity is asked for, but the fault labels the body gzip anyway. The pattern check shows the
  // bytes arrive undecoded.
  request.SetHeader("Accept-Encoding", "identity");
  ASSERT_TRUE(Run(request, collector));
  EXPECT_EQ(collector.states, Ended(WebRequest::State_Completed));
  EXPECT_EQ(collector.final_response.GetHeader("Content-Encoding"), "gzip");
  EXPECT_EQ(collector.bytes, kArtifactBytes);
  EXPECT_TRUE(collector.in_pattern);
}

// While the Active event is handled the native handle is the handler's (it may apply a
// request policy to it): a cancellation made then finishes the request only afterwards.
TEST_F(WebRequestTest, CancelledWhileItsActiveEventIsHandledEndsAfterTheHandler) {
  server_->ClearRequests();
  RequestCollector collector;
  WebRequest request = session_.CreateRequest(&collector, server_->Url(kManifestPath));
  std::atomic<bool> in_handler{false};
  std::atomic<bool> ended_in_handler{false};
  // Runs on the queuing thread. It records whether a final state was queued while the Active
  // handler was still running.
  collector.on_queue_state = [&](const net::WebRequestEvent& event) {
    if (event.GetState() != WebRequest::State_Active && in_handler) ended_in_handler = true;
  };
  collector.on_active = [&](const net::WebRequestEvent& event) {
    in_handler = true;
    // Cancels through a copy of the request made from the event.
    WebRequest(event.GetRequest()).Cancel();
    auto* handle = static_cast<CURL*>(event.GetRequest().GetNativeHandle());
    // Time for the delivery thread to act on the cancellation, were it to do so now.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (!ended_in_handler && std::chrono::steady_clock::now() < until) {
      // Keeps using the native handle during the wait, as a handler applying a policy might.
      curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 30000L);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    in_handler = false;
  };
  ASSERT_TRUE(Run(request, collector));
  // The Cancelled state was queued only after the handler returned.
  EXPECT_FALSE(ended_in_handler);
  EXPECT_EQ(collector.states, Ended(WebRequest::State_Cancelled));
  // Cancelled before the transfer began, so nothing reached the server.
  EXPECT_TRUE(server_->Requests().empty());
}

// Close stops new events; one queued before it is still delivered to a handler that lives.
TEST_F(WebRequestTest, AfterCloseOnlyEventsQueuedBeforeItArrive) {
  RequestCollector collector;
  WebRequest request = session_.CreateRequest(&collector, server_->Url(kManifestPath));
  request.Start();  // queues the Active event
  session_.Close();
  RunEventLoopFor(std::chrono::milliseconds(200));
  // The Active event queued by Start still arrives; the Cancelled state that Close sets produces
  // no event.
  EXPECT_EQ(collector.states, std::vector<WebRequest::State>{WebRequest::State_Active});
  EXPECT_EQ(request.GetState(), WebRequest::State_Cancelled);
}

TEST_F(WebRequestTest, ClosingTheSessionWithRequestsInFlightStopsQuietly) {
  // Stalling at 0 means no body byte is sent, so the three requests stay in flight.
  server_->SetFaults({{{"path", kArtifactPath}, {"stall_after", 0}}});
  const std::string url = server_->SignedUrl(kArtifact);
  server_->ClearRequests();
  std::vector<std::unique_ptr<RequestCollector>> collectors;
  std::vector<WebRequest> requests;
  for (int i = 0; i < 3; ++i) {
    collectors.push_back(std::make_unique<RequestCollector>());
    requests.push_back(session_.CreateRequest(collectors.back().get(), url, i));
    requests.back().Start();
  }
  // Waits until the server has logged all three, so they are truly in flight when the session
  // closes.
  ASSERT_TRUE(RunEventLoopUntil([&] { return server_->Requests().size() == 3; }));
  // One more, started but not yet admitted by the event loop.
  collectors.push_back(std::make_unique<RequestCollector>());
  requests.push_back(session_.CreateRequest(collectors.back().get(), url, 3));
  requests.back().Start();

  session_.Close();
  EXPECT_FALSE(session_.IsOpened());
  // A closed session refuses new requests.
  EXPECT_FALSE(session_.CreateRequest(collectors[0].get(), url).IsOk());
  // Late events, if any were queued, would arrive now.
  RunEventLoopFor(std::chrono::milliseconds(200));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].GetState(), WebRequest::State_Cancelled) << i;
    // Requests ended by Close are Cancelled without any final event reaching their handlers.
    EXPECT_FALSE(collectors[i]->Finished()) << i;
    EXPECT_EQ(collectors[i]->data_events, 0) << i;
  }
  // Requests and handlers may go in any order now.
  collectors.clear();
  requests.clear();
}

TEST_F(WebRequestTest, DroppingTheLastSessionHandleMidBodyStopsQuietly) {
  server_->SetFaults({{{"path", kArtifactPath}, {"stall_after", 65536}}});
  RequestCollector collector;
  // A default request, assigned inside the scope so that it outlives the only session handle.
  WebRequest request;
  {
    WebSession session = WebSession::New();
    request = session.CreateRequest(&collector, server_->SignedUrl(kArtifact));
    request.Start();
    ASSERT_TRUE(RunEventLoopUntil([&] { return collector.bytes == 65536; }));
  }
  RunEventLoopFor(std::chrono::milliseconds(200));
  // Dropping the last session handle cancels the request silently: no final event and no data
  // beyond the first 64 KiB.
  EXPECT_EQ(request.GetState(), WebRequest::State_Cancelled);
  EXPECT_FALSE(collector.Finished());
  EXPECT_EQ(collector.bytes, 65536u);
  request.Cancel();  // still safe
}

TEST(WebSession, DefaultSessionIsNotOpened) {
  WebSession session;
  EXPECT_FALSE(session.IsOpened());
  RequestCollector collector;
  EXPECT_FALSE(session.CreateRequest(&collector, "http://127.0.0.1/").IsOk());
  EXPECT_TRUE(WebSession::New().IsOpened());
}

// A request to a host that needs the proxy, and what the proxy saw.
class RefusingProxy {
 public:
  // Listens on a kernel-chosen loopback port and answers every connection with 407 on its own
  // thread.
  RefusingProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting down the listener makes accept fail, so Serve returns and the join can finish; the
  // socket is closed after that.
  ~RefusingProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string Address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Written by the serving thread; the test reads it only after both requests have finished.
  std::vector<std::string> request_lines;

 private:
  void Serve() {
    for (;;) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      std::string request;
      char buffer[1024];
      // Reads until the end of the request headers, or until the peer closes or an error occurs.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      // Keeps only the request line, e.g. "CONNECT host:443 HTTP/1.1".
      request_lines.push_back(request.substr(0, request.find("\r\n")));
      const std::string answer =
          "HTTP/1.1 407 Proxy Authentication Required\r\n"
          "Proxy-Authenticate: Basic realm=\"office\"\r\n"
          "Content-Length: 0\r\nConnection: close\r\n\r\n";
      ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Proxies come only from the environment here. The ".invalid" host cannot resolve, so only the
// proxy can answer.
TEST(WebSessionProxy, ProxyFromTheEnvironmentAnswering407IsVisible) {
  RefusingProxy proxy;
  ::setenv("http_proxy", proxy.Address().c_str(), 1);
  ::setenv("https_proxy", proxy.Address().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  WebSession session = WebSession::New();
  RequestCollector plain;
  RequestCollector tunnel;
  WebRequest through =
      session.CreateRequest(&plain, "http://downloads.velmora.invalid/stable.json");
  WebRequest connect =
      session.CreateRequest(&tunnel, "https://downloads.velmora.invalid/stable.json");
  // The two requests run one after the other, so the proxy's lines arrive in a fixed order.
  through.Start();
  ASSERT_TRUE(RunEventLoopUntil([&] { return plain.Finished(); }));
  connect.Start();
  ASSERT_TRUE(RunEventLoopUntil([&] { return tunnel.Finished(); }));
  ::unsetenv("http_proxy");
  ::unsetenv("https_proxy");

  ASSERT_EQ(proxy.request_lines.size(), 2u);
  EXPECT_EQ(proxy.request_lines[0], "GET http://downloads.velmora.invalid/stable.json HTTP/1.1");
  EXPECT_EQ(proxy.request_lines[1], "CONNECT downloads.velmora.invalid:443 HTTP/1.1");
  for (const RequestCollector* collector : {&plain, &tunnel}) {
    // 407 from the proxy maps to Unauthorized for a plain request and for a tunnel alike.
    EXPECT_EQ(collector->states, Ended(WebRequest::State_Unauthorized));
    EXPECT_EQ(collector->final_response.GetStatus(), 407);
  }
}

TEST_F(WebRequestTest, RefusesATlsPeerOutsideTheSystemStore) {
  ScratchFolder keys("velmora-net-tls");
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
      (keys.path() / "key.pem").string() + "' -out '" + (keys.path() / "cert.pem").string() +
      "' 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  VendorServerProcess tls_server(release_.path(),
                                 {"--tls-cert", (keys.path() / "cert.pem").string(), "--tls-key",
                                  (keys.path() / "key.pem").string()});
  // Fetch does not verify TLS peers, so this shows that the server does answer over TLS.
  ASSERT_EQ(Fetch("GET", tls_server.Url(kManifestPath)).status, 200);  // it does serve TLS
  tls_server.ClearRequests();

  RequestCollector collector;
  WebRequest request = session_.CreateRequest(&collector, tls_server.Url(kManifestPath));
  ASSERT_TRUE(Run(request, collector));
  EXPECT_EQ(collector.states, Ended(WebRequest::State_Failed));
  EXPECT_FALSE(collector.final_response.IsOk());
  EXPECT_TRUE(collector.error.Lower().Contains("certificate")) << collector.error;
  EXPECT_EQ(tls_server.Requests().size(), 0u);  // the request never left the handshake
}

// Peak resident memory of this process so far, in bytes.
std::uint64_t PeakResidentBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is taken as kilobytes and converted to bytes.
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

enum class Consumer { kGuiThread, kDeliveryThread, kInPlace };

class LargeArtifactTest : public testing::TestWithParam<Consumer> {};

// 256 MiB arrive in order and complete while the process's peak memory stays far below the
// artifact's size, whether chunks are consumed on the GUI thread (the loop is slower than
// the network, so the transfer must pause) or on the delivery thread, as copies or in the
// client's own receive buffer.
TEST_P(LargeArtifactTest, StreamsInOrderWithMemoryIndependentOfSize) {
  // 256 × 1048576 = 268435456 bytes, against the growth bound of 48 MiB below.
  constexpr std::uint64_t kBytes = 256ull * 1024 * 1024;
  // Both delivery-thread variants put the collector in its delivery-thread mode.
  const bool on_delivery_thread = GetParam() != Consumer::kGuiThread;
  ScratchFolder release("velmora-net-large");
  test::WriteRelease(release.path(), "1.0.0", {{kArtifact, kBytes}});
  VendorServerProcess server(release.path());
  WebSession session = WebSession::New();
  const std::string url = server.SignedUrl(kArtifact);

  // Read after the artifact is written and the server has started, so the growth covers only the
  // transfer.
  const std::uint64_t peak_before = PeakResidentBytes();
  RequestCollector collector(on_delivery_thread);
  WebRequest request = session.CreateRequest(&collector, url);
  if (GetParam() == Consumer::kInPlace) request.ConsumeDataOnDeliveryThread();
  request.Start();
  ASSERT_TRUE(RunEventLoopUntil([&] { return collector.Finished(); }, std::chrono::minutes(3)));
  // The peak never falls, so the difference is the growth during the download.
  const std::uint64_t growth = PeakResidentBytes() - peak_before;

  EXPECT_EQ(collector.states, Ended(WebRequest::State_Completed));
  EXPECT_EQ(collector.bytes, kBytes);
  EXPECT_TRUE(collector.in_pattern);
  EXPECT_FALSE(collector.data_after_final);
  // Data events run on the main thread only for the GUI-thread case, and only off it for the other
  // two.
  EXPECT_EQ(collector.data_on_main_thread, !on_delivery_thread);
  EXPECT_EQ(collector.data_off_main_thread, on_delivery_thread);
  EXPECT_LT(growth, 48ull * 1024 * 1024) << "peak memory grew by " << growth << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Consumers, LargeArtifactTest,
                         testing::Values(Consumer::kGuiThread, Consumer::kDeliveryThread,
                                         Consumer::kInPlace),
                         [](const testing::TestParamInfo<Consumer>& info) {
                           switch (info.param) {
                             case Consumer::kGuiThread:
                               return "GuiThread";
                             case Consumer::kDeliveryThread:
                               return "DeliveryThread";
                             case Consumer::kInPlace:
                               return "InPlace";
                           }
                           // A fallback after the switch for values outside the three named cases.
                           return "";
                         });

}  // namespace
}  // namespace installer::net

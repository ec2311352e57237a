/*
 * Checks that SecureManifestRequest returns false for requests without a native handle. It also
 * checks that, applied to an active request whose curl handle was set to follow redirects, the
 * redirect becomes the final response. The vendor server is told to redirect "/feed", and its
 * request log proves the redirect target was never fetched.
 */
#include "platform/macos/secure_manifest_request.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "net/vendor_server_process.h"
#include "net/web_request_collector.h"
#include "net/web_session.h"
#include "support/event_loop.h"

namespace installer {
namespace {

using net::WebRequest;

// Both a default WebRequest and one created but not started report false.
TEST(SecureManifestRequest, FailsWithoutANativeHandle) {
  EXPECT_FALSE(SecureManifestRequest(WebRequest()));
  net::WebSession session = net::WebSession::New();
  test::RequestCollector collector;
  EXPECT_FALSE(SecureManifestRequest(session.CreateRequest(&collector, "http://127.0.0.1/")));
}

// Applied while the request is active, it overrides a handle set to follow redirects: the
// 302 is the final response and its target is never asked for.
TEST(SecureManifestRequest, TurnsARedirectIntoTheFinalResponse) {
  test::ScratchFolder release("velmora-secure-request");
  test::WriteRelease(release.path(), "1.0.0", {{"Velmora-1.0.0.dmg", 1000}});
  test::VendorServerProcess server(release.path());
  const std::string target = server.Url("/installer/prod/stable.json");
  // SetFaults itself is an HTTP call to the server, so the log is cleared afterwards to hold only
  // the request under test.
  server.SetFaults({{{"path", "/feed"}, {"redirect", target}}});
  server.ClearRequests();

  net::WebSession session = net::WebSession::New();
  test::RequestCollector collector;
  bool secured = false;
  collector.on_active = [&](const net::WebRequestEvent& event) {
    CURL* easy = static_cast<CURL*>(event.GetRequest().GetNativeHandle());
    // Enabling redirects just before the call means a passing test shows SecureManifestRequest
    // turned them off again.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    secured = SecureManifestRequest(event.GetRequest());
  };
  WebRequest request = session.CreateRequest(&collector, server.Url("/feed"));
  request.Start();
  ASSERT_TRUE(test::RunEventLoopUntil([&] { return collector.Finished(); }));

  EXPECT_TRUE(secured);
  EXPECT_EQ(collector.final_response.GetStatus(), 302);
  EXPECT_EQ(collector.final_response.GetURL(), server.Url("/feed"));
  // Exactly one logged request: "/feed", with no follow-up to the target.
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
}  // namespace installer

#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "fault_table.h"
#include "release_directory.h"
#include "url_signer.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace installer::vendor_server {

struct ServerOptions {
  std::filesystem::path release_dir;
  int port = 0;                 // 0: any free port
  int ttl_seconds = 900;        // lifetime of signed URLs
  std::string preview_token;    // needed for pre-release versions; empty: none accepted
  bool allow_unsigned = false;  // also serve artifacts without a signature
  std::filesystem::path tls_cert;
  std::filesystem::path tls_key;
};

// The local vendor: manifest host, download-authorization API and artifact host on one
// loopback port, with per-path fault injection for tests.
class VendorServer {
 public:
  explicit VendorServer(ServerOptions options);
  ~VendorServer();

  // Binds 127.0.0.1; returns the port, or -1.
  int Bind();
  // Serves until Stop. Returns false when the server could not run.
  bool Serve();
  // Any thread; ends Serve soon after.
  void Stop();

  FaultTable& faults() { return faults_; }

 private:
  struct Body;

  void Dispatch(const httplib::Request& request, httplib::Response& response);
  void Control(const httplib::Request& request, httplib::Response& response);
  void Manifest(httplib::Response& response, const Fault* fault);
  void Authorize(const httplib::Request& request, httplib::Response& response, const Fault* fault);
  void FullPackage(const std::string& platform, const std::string& arch,
                   httplib::Response& response, const Fault* fault);
  void DownloadPage(httplib::Response& response, const Fault* fault);
  void Artifact(const httplib::Request& request, httplib::Response& response,
                const Release& release, const ReleaseArtifact& artifact, const Fault* fault);

  void Respond(httplib::Response& response, int status, const std::string& content_type, Body body,
               const std::map<std::string, std::string>& headers, const Fault* fault);
  void RespondJson(httplib::Response& response, int status, const nlohmann::json& document,
                   const Fault* fault);
  void RespondText(httplib::Response& response, int status, const std::string& text,
                   const Fault* fault);
  std::string SignedUrl(const ReleaseArtifact& artifact, std::int64_t* expires_at) const;
  void Record(const httplib::Request& request);
  // Sleeps in small steps; false when the server is stopping.
  bool Pause(int milliseconds) const;

  ServerOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::optional<ReleaseDirectory> release_;
  UrlSigner signer_;
  FaultTable faults_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> etag_serial_{0};
  std::mutex log_mutex_;
  std::deque<nlohmann::json> log_;
};

}  // namespace installer::vendor_server

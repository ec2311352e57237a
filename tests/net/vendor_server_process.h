#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/scratch_folder.h"

namespace installer::test {

// Deterministic artifact contents: the byte at `offset`. Any shifted, repeated or
// reordered chunk gives different bytes.
std::uint8_t PatternByte(std::uint64_t offset);
// True when [data, data + size) is the pattern starting at `offset`.
bool MatchesPattern(const void* data, std::size_t size, std::uint64_t offset);
// Writes `bytes` bytes of the pattern; returns their SHA-256 (lower-case hex).
std::string WritePatternFile(const std::filesystem::path& file, std::uint64_t bytes);

struct TestArtifact {
  std::string name;
  std::uint64_t bytes = 0;
  std::string platform = "macos";
  std::string arch = "x86_64";
  std::string role = "image";
};

// Lays out a release folder as the vendor server reads it: the artifact files (pattern
// contents) and stable.json naming them at "${ORIGIN}/installer/releases/<version>/<name>".
// Returns the manifest as written (placeholder not yet replaced).
std::string WriteRelease(const std::filesystem::path& folder, const std::string& version,
                         const std::vector<TestArtifact>& artifacts,
                         const std::string& product = "ordane-morvel-installer-test");

// A plain blocking HTTP exchange for tests (libcurl, no redirects followed, TLS peers not
// verified). Header names in `headers` of the reply are lower case.
struct HttpReply {
  long status = 0;
  bool complete = false;  // the transfer ended without a transport error
  std::map<std::string, std::string> headers;
  std::string body;
};
HttpReply Fetch(const std::string& method, const std::string& url,
                const std::vector<std::string>& headers = {}, const std::string& body = {});

// The vendor server as a child process on 127.0.0.1 and a port of its choosing. It also
// ends by itself when this process goes away.
class VendorServerProcess {
 public:
  explicit VendorServerProcess(const std::filesystem::path& release_folder,
                               const std::vector<std::string>& extra_arguments = {});
  VendorServerProcess(const VendorServerProcess&) = delete;
  VendorServerProcess& operator=(const VendorServerProcess&) = delete;
  ~VendorServerProcess();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" ("https://..." when started with a TLS certificate).
  const std::string& Origin() const { return origin_; }
  std::string Url(const std::string& path) const { return origin_ + path; }

  // Replaces the fault table (a JSON array of faults, see the server's README).
  void SetFaults(const nlohmann::json& faults);
  void ClearFaults();
  // The requests the server saw (control requests excluded), oldest first.
  nlohmann::json Requests() const;
  void ClearRequests();

  // A signed URL for an artifact of the served release, through the authorization API.
  std::string SignedUrl(const std::string& name, const std::string& platform = "macos",
                        const std::string& arch = "x86_64") const;

  void Stop();

  static std::filesystem::path Executable();

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  std::string origin_;
};

}  // namespace installer::test

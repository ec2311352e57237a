/*
 * Test-side helpers that write release folders and drive a vendor server child process over HTTP.
 * WriteRelease fills artifacts with a deterministic byte pattern, records each file's SHA-256 and
 * writes a manifest. MatchesPattern lets tests check any downloaded byte range against that
 * pattern. VendorServerProcess spawns the server on port 0, learns the real port from its first
 * output line, and keeps a stdin pipe that Stop closes before signalling the child. Its control
 * calls set faults, read or clear the request log, and obtain a signed download URL tied to the
 * manifest's hash.
 */
#include "net/vendor_server_process.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace installer::test {

namespace {

// Each byte becomes two lowercase hex digits, high nibble first; for example 0x3A becomes "3a".
std::string Hex(const unsigned char* bytes, unsigned int size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

// Returns the lowercase hex SHA-256 of the exact bytes given.
std::string Sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return Hex(digest, size);
}

// A stateless 64-bit mix: one addition, two xor-shift-multiply rounds and a final xor-shift, so
// equal inputs always give equal words and any 8-byte block of the pattern can be rebuilt alone.
std::uint64_t Mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Returning the full count lets curl continue; returning less would abort the transfer.
std::size_t CollectBody(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A status line clears the map, so after interim or redirect responses only the last response's
// headers remain. Names are lowercased, leading spaces are trimmed from values, and a repeated
// name keeps its last value. Lines without a colon, such as the blank terminator, are ignored.
std::size_t CollectHeader(char* data, std::size_t size, std::size_t count, void* out) {
  auto* reply = static_cast<HttpReply*>(out);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    reply->headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    reply->headers[name] = value;
  }
  return size * count;
}

}  // namespace

// Byte k of a word is the word shifted right by 8k; for example offset 13 is byte 5 of Mix(1).
std::uint8_t PatternByte(std::uint64_t offset) {
  return static_cast<std::uint8_t>(Mix(offset / 8) >> (8 * (offset % 8)));
}

// Checks byte by byte until the absolute offset is a multiple of 8, then whole words from one Mix
// call each, then the tail. For offset 5 and size 20, bytes 0–2 are single, 3–18 are two words at
// offsets 8 and 16, and 19 is the tail. An empty range matches.
bool MatchesPattern(const void* data, std::size_t size, std::uint64_t offset) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::size_t i = 0;
  while (i < size && (offset + i) % 8 != 0) {
    if (bytes[i] != PatternByte(offset + i)) return false;
    ++i;
  }
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word = Mix((offset + i) / 8);
    for (int b = 0; b < 8; ++b, word >>= 8) {
      if (bytes[i + b] != static_cast<std::uint8_t>(word)) return false;
    }
  }
  for (; i < size; ++i) {
    if (bytes[i] != PatternByte(offset + i)) return false;
  }
  return true;
}

// Blocks of 1 MiB are multiples of 8, so each block starts word-aligned and its bytes equal
// PatternByte at the same offsets. The file is hashed while written and the hex digest is
// returned; zero bytes give an empty file. A failed flush is the only reported write error.
std::string WritePatternFile(const std::filesystem::path& file, std::uint64_t bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  std::string block(1 << 20, '\0');
  for (std::uint64_t offset = 0; offset < bytes;) {
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - offset));
    for (std::size_t i = 0; i < size; i += 8) {
      std::uint64_t word = Mix((offset + i) / 8);
      // Stopping at size lets the last partial word write only the bytes that remain.
      for (std::size_t b = 0; b < 8 && i + b < size; ++b, word >>= 8) {
        block[i + b] = static_cast<char>(word);
      }
    }
    out.write(block.data(), static_cast<std::streamsize>(size));
    EVP_DigestUpdate(context.get(), block.data(), size);
    offset += size;
  }
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(context.get(), digest, &size);
  return Hex(digest, size);
}

// Artifacts are grouped into one package per platform and arch pair, and each file URL keeps the
// literal "${ORIGIN}" text. Each artifact adds twice its size to installed_bytes and once to
// staging_bytes; for example, 1000 and 500 bytes give 3000 and 1500. Defaults depend on whether
// the platform is "windows".
std::string WriteRelease(const std::filesystem::path& folder, const std::string& version,
                         const std::vector<TestArtifact>& artifacts, const std::string& product) {
  std::filesystem::create_directories(folder);
  nlohmann::json packages = nlohmann::json::array();
  for (const auto& artifact : artifacts) {
    const std::string sha256 = WritePatternFile(folder / artifact.name, artifact.bytes);
    nlohmann::json file = {{"name", artifact.name},
                           {"role", artifact.role},
                           {"url", "${ORIGIN}/installer/releases/" + version + "/" + artifact.name},
                           {"bytes", artifact.bytes},
                           {"sha256", sha256}};
    auto package = std::find_if(packages.begin(), packages.end(), [&](const nlohmann::json& p) {
      return p["platform"] == artifact.platform && p["arch"] == artifact.arch;
    });
    if (package == packages.end()) {
      const bool windows = artifact.platform == "windows";
      packages.push_back({{"platform", artifact.platform},
                          {"arch", artifact.arch},
                          {"minimum_os_version", windows ? "10.0.17763" : "13.3"},
                          {"format", windows ? "nsis" : "dmg"},
                          {"installed_bytes", 0},
                          {"staging_bytes", 0},
                          {"files", nlohmann::json::array()}});
      package = packages.end() - 1;
    }
    (*package)["files"].push_back(file);
    (*package)["installed_bytes"] =
        (*package)["installed_bytes"].get<std::uint64_t>() + 2 * artifact.bytes;
    (*package)["staging_bytes"] = (*package)["staging_bytes"].get<std::uint64_t>() + artifact.bytes;
  }
  const nlohmann::json manifest = {{"schema_version", 1},
                                   {"product", product},
                                   {"version", version},
                                   {"minimum_installer_version", "0.1.0"},
                                   {"packages", packages}};
  // The same text is written and returned, so a caller can hash exactly what the server will
  // serve.
  const std::string text = manifest.dump();
  std::ofstream(folder / "stable.json", std::ios::binary | std::ios::trunc) << text;
  return text;
}

// A blocking one-shot request with a 60-second timeout. Peer and host certificate checks are off,
// so any certificate the test server presents is accepted. complete is true only on CURLE_OK,
// while status is read either way and stays 0 without a response.
HttpReply Fetch(const std::string& method, const std::string& url,
                const std::vector<std::string>& headers, const std::string& body) {
  HttpReply reply;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  curl_slist* list = nullptr;
  for (const auto& header : headers) list = curl_slist_append(list, header.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for its timeouts.
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(easy.get(), CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, &CollectHeader);
  curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &reply);
  if (method == "HEAD") {
    curl_easy_setopt(easy.get(), CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(easy.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // A POST with an empty body still goes through the post-fields path; COPYPOSTFIELDS lets curl
  // keep its own copy of the body.
  if (!body.empty() || method == "POST") {
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(easy.get(), CURLOPT_COPYPOSTFIELDS, body.c_str());
  }
  reply.complete = curl_easy_perform(easy.get()) == CURLE_OK;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  // curl reads the header list during perform, so it is only freed afterwards.
  curl_slist_free_all(list);
  return reply;
}

std::filesystem::path VendorServerProcess::Executable() { return VELMORA_VENDOR_SERVER; }

VendorServerProcess::VendorServerProcess(const std::filesystem::path& release_folder,
                                         const std::vector<std::string>& extra_arguments) {
  int in[2];
  int out[2];
  // O_CLOEXEC keeps the pipe ends out of the child except the two duplicated onto its stdin and
  // stdout.
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> arguments = {
      Executable().string(), "--release", release_folder.string(), "--port", "0", "--watch-stdin"};
  arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // Runs the executable path directly with the parent's environment; port "0" leaves the choice of
  // port to the server.
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // The write end of the child's stdin stays open until Stop closes it.
  stdin_fd_ = in[1];
  if (spawned != 0) {
    ::close(out[0]);
    ::close(stdin_fd_);
    throw std::runtime_error("cannot start " + Executable().string());
  }

  // The first line of the server's output is its port.
  std::string line;
  // Waits at most 20 seconds for a full line, polling every 100 ms; end of file or a read error
  // stops early.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{out[0], POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[64];
    const ssize_t got = ::read(out[0], buffer, sizeof buffer);
    if (got <= 0) break;
    line.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  // atoi reads the leading digits. Missing or garbled output gives 0, and then Stop ends the
  // already-spawned child before the throw.
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) {
    Stop();
    throw std::runtime_error("the vendor server did not report a port");
  }
  // The scheme depends only on whether "--tls-cert" appears among the extra arguments.
  const bool tls = std::find(extra_arguments.begin(), extra_arguments.end(), "--tls-cert") !=
                   extra_arguments.end();
  origin_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

VendorServerProcess::~VendorServerProcess() { Stop(); }

// Calling Stop twice does nothing the second time, because both descriptors are reset to -1, so an
// explicit Stop followed by the destructor is fine. After SIGTERM it checks every 10 ms for up to
// 10 seconds, then sends SIGKILL and waits, so the child is always reaped.
void VendorServerProcess::Stop() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

void VendorServerProcess::SetFaults(const nlohmann::json& faults) {
  const HttpReply reply =
      Fetch("POST", Url("/control/faults"), {"Content-Type: application/json"}, faults.dump());
  // A non-200 reply throws with the server's body; ClearFaults and ClearRequests ignore their
  // replies.
  if (reply.status != 200) throw std::runtime_error("fault table refused: " + reply.body);
}

void VendorServerProcess::ClearFaults() { Fetch("DELETE", Url("/control/faults")); }

nlohmann::json VendorServerProcess::Requests() const {
  // The log body must be JSON, otherwise the parse throws.
  return nlohmann::json::parse(Fetch("GET", Url("/control/requests")).body);
}

void VendorServerProcess::ClearRequests() { Fetch("DELETE", Url("/control/requests")); }

std::string VendorServerProcess::SignedUrl(const std::string& name, const std::string& platform,
                                           const std::string& arch) const {
  // The manifest's exact served bytes are hashed and its version is copied, so the request
  // describes the release the server is serving. A non-200 reply throws, and otherwise "data.url"
  // is returned.
  const HttpReply manifest = Fetch("GET", Url("/installer/prod/stable.json"));
  const auto document = nlohmann::json::parse(manifest.body);
  const nlohmann::json request = {{"arch", arch},
                                  {"manifest_sha256", Sha256(manifest.body)},
                                  {"name", name},
                                  {"platform", platform},
                                  {"version", document.at("version")}};
  const HttpReply reply = Fetch("POST", Url("/installer/v1/download-url"),
                                {"Content-Type: application/json"}, request.dump());
  if (reply.status != 200) throw std::runtime_error("authorization refused: " + reply.body);
  return nlohmann::json::parse(reply.body).at("data").at("url");
}

}  // namespace installer::test

#include "vendor_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

namespace installer::vendor_server {

namespace {

// File data is read and sent in 256 KiB blocks.
constexpr std::size_t kBlock = 256 * 1024;
// The request log keeps the newest 1000 entries.
constexpr std::size_t kLogLimit = 1000;
constexpr const char* kAuthorizePath = "/installer/v1/download-url";
constexpr const char* kManifestPath = "/installer/prod/stable.json";
constexpr const char* kFullPrefix = "/installer/v1/full/";

// Owns one descriptor and closes it when destroyed; a negative descriptor is held but not closed.
// It is shared through shared_ptr, so the file stays open while a content provider still sends
// from it after the handler returned.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// UTC in ISO 8601 form: 0 gives "1970-01-01T00:00:00Z".
std::string IsoTime(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// Lowercase hex without leading zeros: 255 gives "ff".
std::string Hex(std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

bool ParseDecimal(const std::string& text, std::uint64_t& value) {
  // At most 19 digits, and 9999999999999999999 still fits in 64 bits, so the sum cannot overflow;
  // empty or non-digit text is refused.
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

// A single byte range of a file of `size` bytes: 1 = satisfiable (first/last set),
// 0 = no usable range (serve the whole file), -1 = unsatisfiable.
int ParseRange(const std::string& header, std::uint64_t size, std::uint64_t& first,
               std::uint64_t& last) {
  // For a 1000-byte file: "bytes=-100" gives 900-999, "bytes=-5000" gives 0-999, "bytes=-0" is
  // unsatisfiable, "bytes=500-" gives 500-999, "bytes=500-2000" gives 500-999, "bytes=1000-" is
  // unsatisfiable, and "bytes=5-3", "bytes = 5-" or another unit give 0, the whole file. Any range
  // on an empty file is unsatisfiable.
  const std::string prefix = "bytes=";
  if (header.compare(0, prefix.size(), prefix) != 0) return 0;
  const std::string ranges = header.substr(prefix.size());
  if (ranges.find(',') != std::string::npos) return 0;  // several ranges: send it all
  const auto dash = ranges.find('-');
  if (dash == std::string::npos) return 0;
  const std::string from = ranges.substr(0, dash);
  const std::string to = ranges.substr(dash + 1);
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (from.empty()) {
    if (!ParseDecimal(to, b)) return 0;
    if (b == 0 || size == 0) return -1;
    first = b >= size ? 0 : size - b;
    last = size - 1;
    return 1;
  }
  if (!ParseDecimal(from, a)) return 0;
  if (!to.empty() && (!ParseDecimal(to, b) || b < a)) return 0;
  if (a >= size) return -1;
  first = a;
  last = to.empty() || b >= size ? size - 1 : b;
  return 1;
}

// Splits on commas and trims spaces and tabs from each item. "*" holds even when the tag is empty;
// otherwise only a strong item equal to a strong tag holds. For example `"a", W/"b"` against `"a"`
// holds, against W/"b" it does not.
bool IfMatchHolds(const std::string& header, const std::string& etag) {
  std::size_t start = 0;
  while (start <= header.size()) {
    auto end = header.find(',', start);
    if (end == std::string::npos) end = header.size();
    std::string item = header.substr(start, end - start);
    const auto first = item.find_first_not_of(" \t");
    const auto last = item.find_last_not_of(" \t");
    item = first == std::string::npos ? std::string() : item.substr(first, last - first + 1);
    if (item == "*") return true;
    // Strong comparison: weak tags never match.
    if (!item.empty() && item.compare(0, 2, "W/") != 0 && !etag.empty() &&
        etag.compare(0, 2, "W/") != 0 && item == etag) {
      return true;
    }
    // After the last item start passes the header's size, which ends the loop; a trailing empty
    // item is tried once and matches nothing.
    start = end + 1;
  }
  return false;
}

// Escapes the characters the download page needs both in text and in its double-quoted attribute
// values.
std::string HtmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

// What a response body is made of: a text, or a byte range of an open file.
struct VendorServer::Body {
  std::shared_ptr<const std::string> text;
  // Shared, so every copy of the body the content provider holds keeps the descriptor open.
  std::shared_ptr<FileHandle> file;
  // Used only for file bodies: the first byte of the file to send.
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  static Body Text(std::string value) {
    Body body;
    // The length is taken before the text is moved away.
    body.length = value.size();
    body.text = std::make_shared<const std::string>(std::move(value));
    return body;
  }
};

VendorServer::VendorServer(ServerOptions options) : options_(std::move(options)) {
  if (!options_.tls_cert.empty()) {
    // The key's presence is checked in main; an unusable certificate or key surfaces as Bind
    // failing on is_valid.
    server_ =
        std::make_unique<httplib::SSLServer>(options_.tls_cert.c_str(), options_.tls_key.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // The library's default shares the port with any other listener of the same user
  // (SO_REUSEPORT), which would split a test's connections between two servers; a port in use
  // must fail the start instead.
  server_->set_socket_options([](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  // Stalled and slow-reading clients each hold a worker; keep plenty.
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // A client that pauses reading (its handler is busy) must not be cut off quickly.
  server_->set_write_timeout(120, 0);
  // A stalled request read gives up after 30 s, and an idle keep-alive connection is closed after
  // 2 s.
  server_->set_read_timeout(30, 0);
  server_->set_keep_alive_timeout(2);
  const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    Dispatch(request, response);
  };
  // Every route matches any path, so Dispatch does all routing itself; in cpp-httplib HEAD
  // requests also reach the GET route.
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
}

VendorServer::~VendorServer() = default;

// Port 0 lets the system choose a free port. The origin, built from the scheme and the port
// actually bound, is given to the release directory here, which is why release_ exists only after
// a successful Bind.
int VendorServer::Bind() {
  if (!server_->is_valid()) return -1;
  int port = options_.port;
  if (port == 0) {
    port = server_->bind_to_any_port("127.0.0.1");
  } else if (!server_->bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) return -1;
  const std::string scheme = options_.tls_cert.empty() ? "http" : "https";
  release_.emplace(options_.release_dir, scheme + "://127.0.0.1:" + std::to_string(port));
  return port;
}

// Blocks until Stop ends listening.
bool VendorServer::Serve() { return server_->listen_after_bind(); }

void VendorServer::Stop() {
  // The flag is set before stopping the library so that pausing and stalling workers notice it
  // within about 10 ms and finish.
  stopping_ = true;
  server_->stop();
}

// Polls every 10 ms; returns false when a stop is requested during the wait or at its end.
bool VendorServer::Pause(int milliseconds) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < until) {
    if (stopping_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !stopping_;
}

void VendorServer::Record(const httplib::Request& request) {
  nlohmann::json headers = nlohmann::json::array();
  // Drops the connection pseudo-headers the library adds, keeping every real header as a [name,
  // value] pair, repeated names included.
  for (const auto& [name, value] : request.headers) {
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    headers.push_back({name, value});
  }
  nlohmann::json entry = {{"method", request.method},
                          {"path", request.path},
                          {"target", request.target},
                          {"headers", std::move(headers)},
                          {"body", request.body}};
  // The lock covers only the append and the trimming to kLogLimit.
  std::lock_guard lock(log_mutex_);
  log_.push_back(std::move(entry));
  while (log_.size() > kLogLimit) log_.pop_front();
}

// Every response goes through here: it sets the status, the caller's headers, then the fault's
// headers, a Content-Length of its own, and a provider that writes the whole body in one call.
void VendorServer::Respond(httplib::Response& response, int status, const std::string& content_type,
                           Body body, const std::map<std::string, std::string>& headers,
                           const Fault* fault) {
  response.status = status;
  for (const auto& [name, value] : headers) response.set_header(name, value);
  // With no fault the default Fault turns every effect off: no drop, no stall, no oversize, no
  // length change.
  Fault effects;
  if (fault != nullptr) {
    for (const auto& [name, value] : fault->headers) response.set_header(name, value);
    effects = *fault;
  }
  // For a 1000-byte body with oversize 24 and content_length_delta -10: 1024 bytes are sent and
  // 1014 declared; the declared length never goes below 0.
  const std::uint64_t sent = body.length + static_cast<std::uint64_t>(effects.oversize);
  const std::int64_t declared =
      std::max<std::int64_t>(0, static_cast<std::int64_t>(sent) + effects.content_length_delta);
  // The length is always ours: the library's own range and length handling stays out.
  response.set_header("Content-Length", std::to_string(declared));
  if (effects.gzip) response.set_header("Content-Encoding", "gzip");

  // Moved into a shared_ptr so each copy of the provider shares one body.
  auto source = std::make_shared<Body>(std::move(body));
  // The offset argument is ignored; the provider sends everything in one call and returning false
  // makes the library drop the connection.
  response.set_content_provider(content_type, [this, source, effects](size_t,
                                                                      httplib::DataSink& sink) {
    std::uint64_t written = 0;
    bool stalled = false;
    std::vector<char> block;
    // Holds the body back for the stall time, or until the client goes away.
    auto stall = [&] {
      // Set first so a stall happens at most once per response.
      stalled = true;
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(effects.stall_ms);
      while (std::chrono::steady_clock::now() < until && !stopping_ && sink.is_writable()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return !stopping_ && sink.is_writable();
    };
    // Sends [data, data + size), honouring the drop and stall points.
    auto emit = [&](const char* data, std::uint64_t size) {
      while (size > 0) {
        if (effects.drop_after >= 0 && written >= static_cast<std::uint64_t>(effects.drop_after)) {
          return false;
        }
        std::uint64_t step = size;
        if (effects.drop_after >= 0) {
          step = std::min(step, static_cast<std::uint64_t>(effects.drop_after) - written);
        }
        if (effects.stall_after >= 0 && !stalled) {
          const auto at = static_cast<std::uint64_t>(effects.stall_after);
          if (written >= at) {
            if (!stall()) return false;
          } else {
            step = std::min(step, at - written);
          }
        }
        // A failed write means the client has gone.
        if (stopping_ || !sink.write(data, static_cast<size_t>(step))) return false;
        data += step;
        size -= step;
        written += step;
      }
      return true;
    };
    if (source->text) {
      if (!emit(source->text->data(), source->text->size())) return false;
    } else if (source->file) {
      block.resize(kBlock);
      std::uint64_t offset = source->offset;
      std::uint64_t left = source->length;
      while (left > 0) {
        const auto want = static_cast<size_t>(std::min<std::uint64_t>(left, kBlock));
        // pread at an explicit offset leaves no shared file position. A read error or a file that
        // shrank ends the response short of the declared length.
        const ssize_t got =
            ::pread(source->file->get(), block.data(), want, static_cast<off_t>(offset));
        if (got <= 0) return false;
        if (!emit(block.data(), static_cast<std::uint64_t>(got))) return false;
        offset += static_cast<std::uint64_t>(got);
        left -= static_cast<std::uint64_t>(got);
      }
    }
    // The extra zero bytes go through emit as well, so drop and stall points count them too.
    if (effects.oversize > 0) {
      block.assign(kBlock, '\0');
      std::uint64_t left = static_cast<std::uint64_t>(effects.oversize);
      while (left > 0) {
        const auto step = std::min<std::uint64_t>(left, kBlock);
        if (!emit(block.data(), step)) return false;
        left -= step;
      }
    }
    // Stalls placed at the very end still happen.
    if (effects.stall_after >= 0 && !stalled && !stall()) return false;
    // A wrong length or a drop point leaves the connection unusable: close it.
    if (effects.content_length_delta != 0 || effects.drop_after >= 0) return false;
    // Reached only when the body was sent whole and the connection may be reused.
    sink.done();
    return true;
  });
}

void VendorServer::RespondJson(httplib::Response& response, int status,
                               const nlohmann::json& document, const Fault* fault) {
  // The request log holds header bytes as they came, which need not be UTF-8.
  Respond(response, status, "application/json",
          Body::Text(document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)),
          {{"Cache-Control", "no-store"}}, fault);
}

// A newline is appended to every text answer.
void VendorServer::RespondText(httplib::Response& response, int status, const std::string& text,
                               const Fault* fault) {
  Respond(response, status, "text/plain; charset=utf-8", Body::Text(text + "\n"), {}, fault);
}

void VendorServer::Dispatch(const httplib::Request& request, httplib::Response& response) {
  // Control requests are neither logged nor subject to faults, so a test can always inspect and
  // change the table.
  if (request.path.compare(0, 9, "/control/") == 0) return Control(request, response);
  Record(request);

  // The fault is taken before routing, so a use is counted even when the request ends in 404.
  const std::optional<Fault> taken = faults_.Take(request.method, request.path);
  const Fault* fault = taken ? &*taken : nullptr;
  // A delay cut short by a stop answers 503 without the fault's other effects.
  if (fault != nullptr && fault->delay_ms > 0 && !Pause(fault->delay_ms)) {
    return RespondText(response, 503, "stopping", nullptr);
  }
  if (fault != nullptr && !fault->redirect.empty()) {
    // With a redirect, the fault's status, when set, becomes the redirect status and its body is
    // ignored.
    return Respond(response, fault->status != 0 ? fault->status : 302, "text/plain", Body::Text(""),
                   {{"Location", fault->redirect}}, fault);
  }
  if (fault != nullptr && fault->status != 0) {
    const std::string text = fault->body.empty()
                                 ? "injected status " + std::to_string(fault->status) + "\n"
                                 : fault->body;
    return Respond(response, fault->status, "text/plain; charset=utf-8", Body::Text(text), {},
                   fault);
  }

  // HEAD is treated like GET on every read route.
  const bool read = request.method == "GET" || request.method == "HEAD";
  if (request.path == kManifestPath && read) return Manifest(response, fault);
  if (request.path == kAuthorizePath) {
    // Any other method on the authorization path gets 405 rather than 404.
    if (request.method != "POST") return RespondText(response, 405, "use POST", fault);
    return Authorize(request, response, fault);
  }
  if (request.path.compare(0, std::char_traits<char>::length(kFullPrefix), kFullPrefix) == 0 &&
      read) {
    const std::string rest = request.path.substr(std::char_traits<char>::length(kFullPrefix));
    const auto slash = rest.find('/');
    // Exactly two segments after the prefix: "/installer/v1/full/macos/arm64" gives platform
    // "macos" and arch "arm64"; one or three segments fall through and normally end in 404.
    if (slash != std::string::npos && rest.find('/', slash + 1) == std::string::npos) {
      return FullPackage(rest.substr(0, slash), rest.substr(slash + 1), response, fault);
    }
  }
  if ((request.path == "/download/" || request.path == "/download") && read) {
    return DownloadPage(response, fault);
  }
  if (read) {
    // Any other read path is served only when it is the URL path of an artifact in the current
    // manifest.
    if (const auto release = release_->Load()) {
      if (const ReleaseArtifact* artifact = release->FindByPath(request.path)) {
        return Artifact(request, response, *release, *artifact, fault);
      }
    }
  }
  RespondText(response, 404, "not found", fault);
}

void VendorServer::Control(const httplib::Request& request, httplib::Response& response) {
  if (request.path == "/control/faults") {
    // GET reports the table; DELETE empties it and reports the empty list.
    if (request.method == "GET") return RespondJson(response, 200, faults_.ToJson(), nullptr);
    if (request.method == "DELETE") {
      faults_.Clear();
      return RespondJson(response, 200, faults_.ToJson(), nullptr);
    }
    if (request.method == "POST" || request.method == "PUT") {
      const auto document = nlohmann::json::parse(request.body, nullptr, false);
      try {
        if (document.is_discarded()) throw std::invalid_argument("body is not JSON");
        // A body that is not JSON or not a valid fault list answers 400 and leaves the table
        // untouched.
        faults_.Replace(document);
      } catch (const std::invalid_argument& error) {
        return RespondJson(response, 400, {{"error", error.what()}}, nullptr);
      }
      return RespondJson(response, 200, faults_.ToJson(), nullptr);
    }
  }
  if (request.path == "/control/requests") {
    // The log lock is held while the entries are copied into the answer.
    std::lock_guard lock(log_mutex_);
    // DELETE empties the log and answers with the now empty list.
    if (request.method == "DELETE") log_.clear();
    if (request.method == "GET" || request.method == "DELETE") {
      nlohmann::json entries = nlohmann::json::array();
      for (const auto& entry : log_) entries.push_back(entry);
      return RespondJson(response, 200, entries, nullptr);
    }
  }
  // Other methods on the control paths, and other control paths, get 404.
  RespondText(response, 404, "not found", nullptr);
}

void VendorServer::Manifest(httplib::Response& response, const Fault* fault) {
  const auto release = release_->Load();
  // An unparsable manifest is still served verbatim; only a missing or unreadable one gives 404.
  if (!release) return RespondText(response, 404, "no release", fault);
  Respond(response, 200, "application/json", Body::Text(release->manifest_text),
          {{"Cache-Control", "no-store"}}, fault);
}

std::string VendorServer::SignedUrl(const ReleaseArtifact& artifact,
                                    std::int64_t* expires_at) const {
  // The expiry is now plus the TTL, and the signature covers the artifact's path without the
  // query, the same path Artifact later verifies.
  const std::int64_t expiry = Now() + options_.ttl_seconds;
  if (expires_at != nullptr) *expires_at = expiry;
  return artifact.url + "?sign=" + signer_.Sign(artifact.path, expiry);
}

void VendorServer::Authorize(const httplib::Request& request, httplib::Response& response,
                             const Fault* fault) {
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  static const char* const kMembers[] = {"arch", "manifest_sha256", "name", "platform", "version"};
  // Exactly these five members, all strings: a missing or extra member, or a non-string value,
  // answers 400.
  bool valid = body.is_object() && body.size() == std::size(kMembers);
  for (const char* key : kMembers) {
    valid = valid && body.contains(key) && body[key].is_string();
  }
  if (!valid) {
    return RespondJson(response, 400, {{"error", "request does not follow the contract"}}, fault);
  }
  const auto release = release_->Load();
  // A manifest that is missing, unparsable or has no string version answers 404.
  if (!release || !release->version) {
    return RespondJson(response, 404, {{"error", "no release"}}, fault);
  }
  // A client holding a manifest fetched before stable.json was replaced gets 409 and must fetch it
  // again.
  if (body["manifest_sha256"].get<std::string>() != release->manifest_sha256) {
    return RespondJson(response, 409, {{"error", "the manifest has changed"}}, fault);
  }
  const std::string version = body["version"].get<std::string>();
  // A version other than the current one finds no artifact, so it also answers 404.
  const ReleaseArtifact* artifact =
      version == *release->version
          ? release->Find(body["platform"].get<std::string>(), body["arch"].get<std::string>(),
                          body["name"].get<std::string>())
          : nullptr;
  if (artifact == nullptr)
    return RespondJson(response, 404, {{"error", "no such artifact"}}, fault);
  // A version containing "-" counts as a pre-release. The check comes after the artifact lookup,
  // so an unknown artifact answers 404 even without a token, and with no configured preview token
  // every pre-release is refused.
  if (version.find('-') != std::string::npos) {
    const std::string token = request.get_header_value("X-QX-Preview-Token");
    if (options_.preview_token.empty() || token != options_.preview_token) {
      return RespondJson(response, 403, {{"error", "preview access denied"}}, fault);
    }
  }
  std::int64_t expires_at = 0;
  const std::string url = SignedUrl(*artifact, &expires_at);
  RespondJson(response, 200,
              {{"data",
                {{"url", url},
                 {"expires_at", IsoTime(expires_at)},
                 {"ttl_seconds", options_.ttl_seconds}}}},
              fault);
}

// Redirects a browser to a signed URL of the package's main artifact.
void VendorServer::FullPackage(const std::string& platform, const std::string& arch,
                               httplib::Response& response, const Fault* fault) {
  const auto release = release_->Load();
  const ReleaseArtifact* artifact =
      release && release->version ? release->MainArtifact(platform, arch) : nullptr;
  if (artifact == nullptr) return RespondText(response, 404, "no package for this host", fault);
  // Browsers carry no preview token.
  if (release->version->find('-') != std::string::npos) {
    return RespondText(response, 403, "pre-release packages need the installer", fault);
  }
  Respond(response, 302, "text/plain", Body::Text(""),
          {{"Location", SignedUrl(*artifact, nullptr)}}, fault);
}

void VendorServer::DownloadPage(httplib::Response& response, const Fault* fault) {
  const auto release = release_->Load();
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
      "<title>Velmora 下载</title></head><body>\n<h1>Velmora</h1>\n";
  if (release && release->version) {
    html += "<p>当前版本 " + HtmlEscape(*release->version) + "</p>\n<ul>\n";
    // One link per platform/arch pair, in manifest order, each pointing at the full-package
    // redirect.
    std::vector<std::string> seen;
    for (const auto& artifact : release->artifacts) {
      const std::string key = artifact.platform + "/" + artifact.arch;
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
      seen.push_back(key);
      html += "<li><a href=\"" + std::string(kFullPrefix) + HtmlEscape(key) + "\">" +
              HtmlEscape(key) + "</a></li>\n";
    }
    html += "</ul>\n";
  } else {
    html += "<p>当前没有可下载的版本。</p>\n";
  }
  html += "</body></html>\n";
  Respond(response, 200, "text/html; charset=utf-8", Body::Text(std::move(html)), {}, fault);
}

void VendorServer::Artifact(const httplib::Request& request, httplib::Response& response,
                            const Release&, const ReleaseArtifact& artifact, const Fault* fault) {
  const std::string signature = request.get_param_value("sign");
  // A "sign" parameter, when present, is always checked, even with --allow-unsigned; without one,
  // the request passes only with --allow-unsigned.
  if (request.has_param("sign") || !options_.allow_unsigned) {
    if (!signer_.Verify(artifact.path, signature, Now())) {
      return RespondText(response, 403, "signature missing, invalid or expired", fault);
    }
  }
  const auto path = release_->ArtifactFile(artifact);
  // The file is opened once and then both checked and served through the same descriptor, so a
  // file replaced after the open keeps being served from the opened inode.
  const int fd = path ? ::open(path->c_str(), O_RDONLY | O_CLOEXEC) : -1;
  auto file = std::make_shared<FileHandle>(fd);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return RespondText(response, 404, "artifact file missing", fault);
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);

  // Strong tag from the file's identity and modification time.
  const std::uint64_t modified = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000000000ull +
                                 static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
  std::string etag = "\"" + Hex(static_cast<std::uint64_t>(info.st_ino)) + "-" + Hex(size) + "-" +
                     Hex(modified) + "\"";
  const std::string mode = fault != nullptr ? fault->etag : std::string();
  if (mode == "weak") etag = "W/" + etag;
  // Each response gets a new serial inside the tag, so no two responses carry the same tag.
  if (mode == "changing") etag.insert(etag.size() - 1, "-" + Hex(++etag_serial_));
  // With no tag, If-Match can hold only for "*".
  if (mode == "none") etag.clear();
  // Strong by the header rules (obs-text is allowed), yet no UTF-8 text: a lone Latin-1 byte.
  if (mode == "not-utf8") etag.insert(etag.size() - 1, "-\xe9");

  std::map<std::string, std::string> headers = {{"Accept-Ranges", "bytes"},
                                                {"Cache-Control", "no-store"}};
  if (!etag.empty()) headers["ETag"] = etag;

  // If-Match is checked before Range and against the tag as altered by the fault, so weak or
  // changing tags answer 412 to a client resuming with the tag it got earlier.
  if (request.has_header("If-Match") && !IfMatchHolds(request.get_header_value("If-Match"), etag)) {
    return Respond(response, 412, "text/plain; charset=utf-8", Body::Text("precondition failed\n"),
                   headers, fault);
  }

  Body body;
  body.file = file;
  body.length = size;
  int status = 200;
  const bool ignore_range = fault != nullptr && fault->ignore_range;
  // With ignore_range the full file is sent with status 200 although Accept-Ranges still
  // advertises byte ranges.
  if (request.has_header("Range") && !ignore_range) {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    const int range = ParseRange(request.get_header_value("Range"), size, first, last);
    if (range < 0) {
      // An unsatisfiable range answers 416 and names the file's full size.
      headers["Content-Range"] = "bytes */" + std::to_string(size);
      return Respond(response, 416, "text/plain; charset=utf-8",
                     Body::Text("range not satisfiable\n"), headers, fault);
    }
    // A range ParseRange could not use falls through to the full file with status 200.
    if (range > 0) {
      status = 206;
      body.offset = first;
      body.length = last - first + 1;
      headers["Content-Range"] = "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                 "/" + std::to_string(size);
    }
  }
  // Fault effects apply on top of the chosen range.
  Respond(response, status, "application/octet-stream", std::move(body), headers, fault);
}

}  // namespace installer::vendor_server

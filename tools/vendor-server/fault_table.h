#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace installer::vendor_server {

// A misbehaviour injected into the responses for one path. Every member is optional;
// see README.md for the JSON form.
struct Fault {
  std::string path;    // exact path, a prefix ending in "*", or "*"
  std::string method;  // empty: any method
  int times = -1;      // responses still to spoil; -1: all of them

  int status = 0;  // answer with this status instead (short text body)
  std::string body;
  std::map<std::string, std::string> headers;  // added to the answer
  std::string redirect;                        // Location; status 302 unless set
  int delay_ms = 0;                            // before the status line
  std::int64_t drop_after = -1;                // close the connection after N body bytes
  std::int64_t stall_after = -1;               // stop sending after N body bytes ...
  int stall_ms = 3600 * 1000;                  // ... for this long (or until the client goes)
  std::string etag;                            // "weak", "changing", "none", "not-utf8"
  bool ignore_range = false;                   // answer 200 with the whole file
  bool gzip = false;                           // label the body "Content-Encoding: gzip"
  std::int64_t oversize = 0;                   // extra bytes after the body, counted in the length
  std::int64_t content_length_delta = 0;       // declared length minus the bytes sent

  int hits = 0;
};

Fault ParseFault(const nlohmann::json& object);  // throws std::invalid_argument
nlohmann::json FaultToJson(const Fault& fault);

class FaultTable {
 public:
  // Replaces the whole table; accepts an array or {"faults": [...]}.
  void Replace(const nlohmann::json& document);  // throws std::invalid_argument
  void Clear();
  // The first fault for this request that still has uses left, counting one use.
  std::optional<Fault> Take(const std::string& method, const std::string& path);
  nlohmann::json ToJson() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Fault> faults_;
};

}  // namespace installer::vendor_server

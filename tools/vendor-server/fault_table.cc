/*
 * Parses, stores and hands out the vendor server's injected faults. ParseFault turns one JSON
 * object into a Fault, refusing unknown members, wrong types and out-of-range values; FaultToJson
 * renders a Fault back with only its non-default members plus its counters. FaultTable keeps the
 * list under one mutex: Replace swaps the whole list, Clear empties it, Take finds the first
 * matching fault with uses left and counts a use, and ToJson reports what remains.
 */
#include "fault_table.h"

#include <stdexcept>

namespace installer::vendor_server {

namespace {

// An absent key leaves `out` untouched, so the struct's defaults stand; a present key of the wrong
// type, null included, throws with the key's name.
template <typename T>
void Read(const nlohmann::json& object, const char* key, T& out) {
  const auto it = object.find(key);
  if (it == object.end()) return;
  try {
    out = it->get<T>();
  } catch (const nlohmann::json::exception&) {
    throw std::invalid_argument(std::string("fault member has the wrong type: ") + key);
  }
}

bool Matches(const Fault& fault, const std::string& method, const std::string& path) {
  if (!fault.method.empty() && fault.method != method &&
      !(fault.method == "GET" && method == "HEAD")) {
    return false;
  }
  if (fault.path == "*") return true;
  if (!fault.path.empty() && fault.path.back() == '*') {
    return path.compare(0, fault.path.size() - 1, fault.path, 0, fault.path.size() - 1) == 0;
  }
  return fault.path == path;
}

}  // namespace

Fault ParseFault(const nlohmann::json& object) {
  // Every member must be one of these, so a misspelt member is refused instead of silently
  // ignored.
  static const char* const kKnown[] = {
      "path",         "method",      "times",    "status",
      "body",         "headers",     "redirect", "delay_ms",
      "drop_after",   "stall_after", "stall_ms", "etag",
      "ignore_range", "gzip",        "oversize", "content_length_delta",
      "retry_after"};
  if (!object.is_object()) throw std::invalid_argument("a fault must be an object");
  for (const auto& item : object.items()) {
    bool known = false;
    for (const char* key : kKnown) known = known || item.key() == key;
    if (!known) throw std::invalid_argument("unknown fault member: " + item.key());
  }
  Fault fault;
  Read(object, "path", fault.path);
  // The path is the only required member.
  if (fault.path.empty()) throw std::invalid_argument("a fault needs a path");
  Read(object, "method", fault.method);
  Read(object, "times", fault.times);
  Read(object, "status", fault.status);
  Read(object, "body", fault.body);
  Read(object, "headers", fault.headers);
  // "retry_after" is only a shorthand stored in the header map; it is read after "headers", so it
  // overrides a Retry-After given there, and FaultToJson reports it under "headers".
  std::string retry_after;
  Read(object, "retry_after", retry_after);
  if (!retry_after.empty()) fault.headers["Retry-After"] = retry_after;
  Read(object, "redirect", fault.redirect);
  Read(object, "delay_ms", fault.delay_ms);
  Read(object, "drop_after", fault.drop_after);
  Read(object, "stall_after", fault.stall_after);
  Read(object, "stall_ms", fault.stall_ms);
  Read(object, "etag", fault.etag);
  Read(object, "ignore_range", fault.ignore_range);
  Read(object, "gzip", fault.gzip);
  Read(object, "oversize", fault.oversize);
  Read(object, "content_length_delta", fault.content_length_delta);
  if (!fault.etag.empty() && fault.etag != "weak" && fault.etag != "changing" &&
      fault.etag != "none" && fault.etag != "not-utf8") {
    throw std::invalid_argument("etag must be weak, changing, none or not-utf8");
  }
  // Zero means no status override; any other value must have three digits.
  if (fault.status != 0 && (fault.status < 100 || fault.status > 999)) {
    throw std::invalid_argument("status out of range");
  }
  // Oversize is later cast to an unsigned count. Negative drop_after and stall_after are allowed
  // because they mean "off", and content_length_delta may be negative.
  if (fault.oversize < 0) throw std::invalid_argument("oversize must not be negative");
  return fault;
}

nlohmann::json FaultToJson(const Fault& fault) {
  // Path, times and hits are always reported; other members only when they differ from their
  // defaults, and stall_ms only alongside stall_after.
  nlohmann::json out = {{"path", fault.path}, {"times", fault.times}, {"hits", fault.hits}};
  if (!fault.method.empty()) out["method"] = fault.method;
  if (fault.status != 0) out["status"] = fault.status;
  if (!fault.body.empty()) out["body"] = fault.body;
  if (!fault.headers.empty()) out["headers"] = fault.headers;
  if (!fault.redirect.empty()) out["redirect"] = fault.redirect;
  if (fault.delay_ms != 0) out["delay_ms"] = fault.delay_ms;
  if (fault.drop_after >= 0) out["drop_after"] = fault.drop_after;
  if (fault.stall_after >= 0) {
    out["stall_after"] = fault.stall_after;
    out["stall_ms"] = fault.stall_ms;
  }
  if (!fault.etag.empty()) out["etag"] = fault.etag;
  if (fault.ignore_range) out["ignore_range"] = true;
  if (fault.gzip) out["gzip"] = true;
  if (fault.oversize != 0) out["oversize"] = fault.oversize;
  if (fault.content_length_delta != 0) out["content_length_delta"] = fault.content_length_delta;
  return out;
}

void FaultTable::Replace(const nlohmann::json& document) {
  const nlohmann::json* list = &document;
  if (document.is_object() && document.contains("faults")) list = &document["faults"];
  if (!list->is_array()) throw std::invalid_argument("faults must be an array");
  std::vector<Fault> faults;
  // Every item is parsed before the lock is taken, so one bad item throws and leaves the current
  // table untouched.
  for (const auto& item : *list) faults.push_back(ParseFault(item));
  std::lock_guard lock(mutex_);
  faults_ = std::move(faults);
}

void FaultTable::Clear() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

// List order decides: the first matching fault with uses left wins and later matches are not
// consulted. Any negative times means unlimited; a fault with times 2 spoils the next two matching
// requests and then stays in the table, skipped, so ToJson can still show its hits. The returned
// copy already includes this use.
std::optional<Fault> FaultTable::Take(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  for (auto& fault : faults_) {
    if (fault.times == 0 || !Matches(fault, method, path)) continue;
    if (fault.times > 0) --fault.times;
    ++fault.hits;
    return fault;
  }
  return std::nullopt;
}

// Shows the remaining times and the hits of every fault, spent ones included.
nlohmann::json FaultTable::ToJson() const {
  std::lock_guard lock(mutex_);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& fault : faults_) out.push_back(FaultToJson(fault));
  return out;
}

}  // namespace installer::vendor_server

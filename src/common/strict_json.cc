/*
 * Parses through nlohmann's callback parser, keeping a stack that holds one key set per open
 * object, so a key seen twice in the same object is reported.
 */
#include "common/strict_json.h"

#include <set>
#include <string>
#include <vector>

namespace installer {

using json = nlohmann::json;

json ParseStrictJson(std::string_view text, int refused_depth,
                     const std::function<void()>& too_deep,
                     const std::function<void()>& repeated_key) {
  std::vector<std::set<std::string>> keys;
  const json::parser_callback_t callback = [&](int depth, json::parse_event_t event, json& parsed) {
    // The check runs on every event before that event is handled.
    if (depth >= refused_depth) too_deep();
    switch (event) {
      case json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case json::parse_event_t::object_end:
        keys.pop_back();
        break;
      case json::parse_event_t::key:
        if (!keys.back().insert(parsed.get<std::string>()).second) repeated_key();
        break;
      default:
        break;
    }
    return true;
  };
  // The two flags make invalid text throw parse_error and refuse comments; the callback returns
  // true, so every value is kept.
  return json::parse(text.begin(), text.end(), callback, true, false);
}

}  // namespace installer

#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string_view>

namespace installer {

// Parses JSON from outside (no comments), watching it while it is built: nesting of
// `refused_depth` levels or more calls `too_deep`, which must throw, before the deeper level
// is built; a key repeated within one object calls `repeated_key` (which may throw, or note it:
// a repeated key lets two readers see different documents). Text that is not JSON raises
// nlohmann::json::parse_error.
nlohmann::json ParseStrictJson(std::string_view text, int refused_depth,
                               const std::function<void()>& too_deep,
                               const std::function<void()>& repeated_key);

}  // namespace installer

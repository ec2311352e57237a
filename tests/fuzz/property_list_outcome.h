#pragma once

// What ParsePropertyList made of a byte string, as one line: "refused", or "dict" followed by
// each key and its value ("key=value", "key=-" for a value that is not a string); control
// characters appear as "\xNN".
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/macos/property_list.h"

namespace installer::test {

inline std::string Printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

inline std::string PropertyListOutcome(std::string_view bytes) {
  const std::optional<PlistDictionary> dictionary = ParsePropertyList(bytes);
  if (!dictionary) return "refused";
  std::string outcome = "dict";
  for (const auto& [key, value] : *dictionary) {
    outcome += " " + Printable(key) + "=" + Printable(value.value_or("-"));
  }
  return outcome;
}

}  // namespace installer::test

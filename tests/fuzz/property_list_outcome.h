#pragma once

// What ParsePropertyList made of a byte string, as one line: "refused", or "dict" followed by
// each key and its value ("key=value", "key=-" for a value that is not a string).
#include <string>
#include <string_view>

#include "platform/macos/property_list.h"

namespace installer::test {

inline std::string PropertyListOutcome(std::string_view bytes) {
  const std::optional<PlistDictionary> dictionary = ParsePropertyList(bytes);
  if (!dictionary) return "refused";
  std::string outcome = "dict";
  for (const auto& [key, value] : *dictionary) {
    outcome += " " + key + "=" + value.value_or("-");
  }
  return outcome;
}

}  // namespace installer::test

#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace installer {

// The components of an absolute URI (RFC 3986, section 3), as written: nothing is decoded
// or case-folded. An optional component is present when its delimiter is, even if it is
// empty ("https://h:/" has an empty port, "https://h/?" an empty query).
struct UriComponents {
  std::string scheme;
  std::optional<std::string> userinfo;
  std::optional<std::string> host;  // an IP literal keeps its brackets
  std::optional<std::string> port;  // digits only
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Parses `text` as an absolute URI and checks every component against the RFC 3986
// grammar (characters, percent-encodings, IPv4 and IPv6 literals, port digits). Returns
// nothing for a relative reference or any text outside the grammar.
std::optional<UriComponents> ParseUri(std::string_view text);

}  // namespace installer

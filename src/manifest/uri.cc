/*
 * Splits an absolute URI into its components and checks each against character classes, decoding
 * nothing. ParseUri takes the scheme up to the first colon. From what remains it peels the
 * fragment at the first "#", then the query at the first "?", then an authority after "//" that
 * runs up to the next "/", and leaves the path. ParseAuthority divides the authority into
 * userinfo, host and port. EncodedText is the shared checker that lets "%" HEXDIG HEXDIG stand for
 * any byte, and the first failed check makes ParseUri return nullopt.
 */
#include "manifest/uri.h"

#include <cstddef>

namespace installer {
namespace {

bool Alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool HexDigit(char c) { return Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool Unreserved(char c) {
  return Alpha(c) || Digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool SubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// True when every byte of `text` is accepted by `allowed` or starts a "%" HEXDIG HEXDIG
// triplet.
template <typename Allowed>
bool EncodedText(std::string_view text, Allowed allowed) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // A "%" needs two more bytes. For "a%4" (size 3) at i = 1, i + 2 = 3 is not below the size,
      // so the text is refused.
      if (i + 2 >= text.size() || !HexDigit(text[i + 1]) || !HexDigit(text[i + 2])) {
        return false;
      }
      i += 2;
    } else if (!allowed(c)) {
      return false;
    }
  }
  return true;
}

bool PathChar(char c) { return Unreserved(c) || SubDelim(c) || c == ':' || c == '@'; }

bool ValidPath(std::string_view path) {
  return EncodedText(path, [](char c) { return PathChar(c) || c == '/'; });
}

bool ValidQueryOrFragment(std::string_view text) {
  return EncodedText(text, [](char c) { return PathChar(c) || c == '/' || c == '?'; });
}

bool ValidScheme(std::string_view scheme) {
  if (scheme.empty() || !Alpha(scheme[0])) return false;
  for (char c : scheme) {
    if (!Alpha(c) && !Digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// dec-octet "." dec-octet "." dec-octet "." dec-octet, without leading zeros.
bool ValidIpv4(std::string_view text) {
  int octets = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('.', start);
    const std::string_view octet = text.substr(start, end - start);
    // Refuses empty octets ("1..2.3", a trailing "."), more than three digits and leading zeros
    // such as "01". For the last field the npos-based length is clamped by substr.
    if (octet.empty() || octet.size() > 3 || (octet.size() > 1 && octet[0] == '0')) return false;
    int value = 0;
    for (char c : octet) {
      if (!Digit(c)) return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++octets;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return octets == 4;
}

// Counts the 16-bit groups of one side of an IPv6 address; a trailing IPv4 address, where
// allowed, counts as two groups.
bool Ipv6Groups(std::string_view text, bool ipv4_tail_allowed, int& groups) {
  groups = 0;
  // An empty side, such as the one left of "::1", has zero groups.
  if (text.empty()) return true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(':', start);
    const std::string_view field = text.substr(start, end - start);
    if (end == std::string_view::npos && ipv4_tail_allowed &&
        field.find('.') != std::string_view::npos) {
      if (!ValidIpv4(field)) return false;
      groups += 2;
      return true;
    }
    // An empty field comes from a ":" at the start or end of a side, so "1:" is refused.
    if (field.empty() || field.size() > 4) return false;
    for (char c : field) {
      if (!HexDigit(c)) return false;
    }
    ++groups;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool ValidIpv6(std::string_view text) {
  const std::size_t gap = text.find("::");
  int left = 0;
  int right = 0;
  if (gap == std::string_view::npos) return Ipv6Groups(text, true, left) && left == 8;
  // Searching again from gap + 1 also catches ":::", whose second and third colons form another
  // "::".
  if (text.find("::", gap + 1) != std::string_view::npos) return false;
  // The "::" stands for at least one zero group, so the written groups total at most 7. "1::8" has
  // 2, while "1:2:3:4:5:6:7::8" has 8 and fails.
  return Ipv6Groups(text.substr(0, gap), false, left) &&
         Ipv6Groups(text.substr(gap + 2), true, right) && left + right <= 7;
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool ValidIpvFuture(std::string_view text) {
  if (text.size() < 4 || (text[0] != 'v' && text[0] != 'V')) return false;
  const std::size_t dot = text.find('.');
  // dot < 2 demands at least one hex digit after "v", and a final dot leaves the tail empty.
  // "v1.x" passes, while "v.x" and "v1." fail.
  if (dot == std::string_view::npos || dot < 2 || dot + 1 == text.size()) return false;
  for (std::size_t i = 1; i < dot; ++i) {
    if (!HexDigit(text[i])) return false;
  }
  for (std::size_t i = dot + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (!Unreserved(c) && !SubDelim(c) && c != ':') return false;
  }
  return true;
}

bool ValidHost(std::string_view host) {
  // An empty host falls through to the registered-name check, which accepts it.
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return false;
    const std::string_view literal = host.substr(1, host.size() - 2);
    return ValidIpv6(literal) || ValidIpvFuture(literal);
  }
  // IPv4 addresses are a subset of registered names.
  return EncodedText(host, [](char c) { return Unreserved(c) || SubDelim(c); });
}

bool ParseAuthority(std::string_view authority, UriComponents& uri) {
  // Userinfo ends at the first "@" and may contain ":". It is kept even when empty, as in "@h".
  const std::size_t at = authority.find('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    if (!EncodedText(userinfo, [](char c) { return Unreserved(c) || SubDelim(c) || c == ':'; })) {
      return false;
    }
    uri.userinfo = std::string(userinfo);
    authority.remove_prefix(at + 1);
  }
  std::size_t host_end = 0;
  // A bracketed host ends at the first "]", and only a ":" port may follow it, so "[::1]x" is
  // refused.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host_end = close + 1;
    if (host_end < authority.size() && authority[host_end] != ':') return false;
  } else {
    // Otherwise the host ends at the first ":", so "h:1:2" leaves the port "1:2", which fails the
    // digit check.
    host_end = authority.find(':');
    if (host_end == std::string_view::npos) host_end = authority.size();
  }
  const std::string_view host = authority.substr(0, host_end);
  if (!ValidHost(host)) return false;
  uri.host = std::string(host);
  // A ":" with nothing after it still sets an empty port, and the digits have no length limit
  // here.
  if (host_end < authority.size()) {
    const std::string_view port = authority.substr(host_end + 1);
    for (char c : port) {
      if (!Digit(c)) return false;
    }
    uri.port = std::string(port);
  }
  return true;
}

}  // namespace

std::optional<UriComponents> ParseUri(std::string_view text) {
  UriComponents uri;
  const std::size_t colon = text.find(':');
  // The scheme's colon must come before any "/", "?" or "#", so "a/b:c" is refused. When none of
  // these occur, find_first_of gives npos, which is never below colon.
  if (colon == std::string_view::npos || text.find_first_of("/?#") < colon) return std::nullopt;
  if (!ValidScheme(text.substr(0, colon))) return std::nullopt;
  uri.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  // The fragment is cut first, so a "?" inside it stays fragment data, and a second "#" fails the
  // fragment check.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    const std::string_view fragment = rest.substr(hash + 1);
    if (!ValidQueryOrFragment(fragment)) return std::nullopt;
    uri.fragment = std::string(fragment);
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    const std::string_view query = rest.substr(question + 1);
    if (!ValidQueryOrFragment(query)) return std::nullopt;
    uri.query = std::string(query);
    rest = rest.substr(0, question);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    if (!ParseAuthority(rest.substr(0, slash), uri)) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // A path starting with "//" was taken as an authority above.
  if (!ValidPath(rest)) return std::nullopt;
  uri.path = std::string(rest);
  return uri;
}

}  // namespace installer

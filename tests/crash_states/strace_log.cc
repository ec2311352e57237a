/*
 * Turns strace output text into a list of completed system calls. ParseTrace cuts the text into
 * lines and takes the pid from the start of each one. It joins each "<unfinished ...>" head to the
 * later "resumed>" tail for the same pid, then hands every whole line to ParseCall. ParseCall uses
 * Walk to find the name and the argument list, splits the list at top-level commas, and reads each
 * argument and the result with ParseTraceValue. ParseTraceValue reads a leading number, a `<path>`
 * decoration and any quoted strings, with escapes decoded by DecodeQuoted.
 */
#include "crash_states/strace_log.h"

#include <cctype>
#include <cstdlib>
#include <map>

namespace installer::test {
namespace {

// Returns -1 for a character that is not a hex digit, so a short or bad \x escape can be rejected.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the body of a quoted string starting after its opening quote at `at`; leaves `at`
// after the closing quote.
std::string DecodeQuoted(std::string_view text, std::size_t& at) {
  std::string out;
  while (at < text.size() && text[at] != '"') {
    char c = text[at++];
    // A backslash that is the last character is kept as it stands.
    if (c != '\\' || at >= text.size()) {
      out += c;
      continue;
    }
    const char e = text[at++];
    switch (e) {
      case 'x':
        // Two hex digits give one byte, e.g. '2','f' gives 2*16+15 = 47. Without two valid digits
        // the \x adds nothing, and the characters after it are read as plain text.
        if (at + 1 < text.size() && HexDigit(text[at]) >= 0 && HexDigit(text[at + 1]) >= 0) {
          out += static_cast<char>(HexDigit(text[at]) * 16 + HexDigit(text[at + 1]));
          at += 2;
        }
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'v':
        out += '\v';
        break;
      case 'f':
        out += '\f';
        break;
      default:
        // An octal escape of one to three digits, e.g. \101 gives 1*64+0*8+1 = 65. The char cast
        // keeps only the low byte of values above 255, such as \777 = 511.
        if (e >= '0' && e <= '7') {
          int value = e - '0';
          for (int i = 0; i < 2 && at < text.size() && text[at] >= '0' && text[at] <= '7'; ++i) {
            value = value * 8 + (text[at++] - '0');
          }
          out += static_cast<char>(value);
        } else {
          // Any other escaped character, such as \" or \\, stands for itself.
          out += e;
        }
    }
  }
  // If the text ends before a closing quote, `at` is left at text.size().
  if (at < text.size()) ++at;  // the closing quote
  return out;
}

// Walks `text` from `from`, passing over quoted strings and descriptor decorations, and
// calls `visit(index, depth)` at every other character with the bracket depth before it.
// Returns the index where `visit` said stop, or npos.
template <typename Visit>
std::size_t Walk(std::string_view text, std::size_t from, Visit visit) {
  int depth = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // An escaped character is stepped over two at a time, so \" does not end the string. The
      // loop stops on the closing quote, and the for loop's ++i passes it.
      ++i;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      continue;
    }
    // A '<' right after a letter or digit, as in `3</a,b>`, opens a path decoration whose commas
    // and brackets must not count. A '<' after a space or punctuation is visited like any other
    // character.
    if (c == '<' && i > 0 && std::isalnum(static_cast<unsigned char>(text[i - 1]))) {
      while (i < text.size() && text[i] != '>') ++i;
      continue;
    }
    // `visit` sees the depth before this character's own bracket changes it, so the ')' that
    // closes the outer list is seen at depth 0.
    if (visit(i, depth)) return i;
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    }
  }
  return std::string_view::npos;
}

// Splits at top-level commas.
std::vector<std::string_view> SplitArguments(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // For example `3, [1, 2], "a,b"` splits into `3`, `[1, 2]` and `"a,b"`.
  Walk(text, 0, [&](std::size_t i, int depth) {
    if (text[i] == ',' && depth == 0) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
    return false;
  });
  // Text after the last comma becomes the final part. Empty input gives no parts, and a trailing
  // comma adds no empty part.
  if (start < text.size()) parts.push_back(text.substr(start));
  for (std::string_view& part : parts) {
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
  }
  return parts;
}

// The index of the ')' closing the argument list that starts at `at`, or npos.
std::size_t ArgumentsEnd(std::string_view text, std::size_t at) {
  // The walk starts just after '(' at depth 0. Nested parentheses raise the depth, so only the
  // matching ')' stops it.
  return Walk(text, at, [&](std::size_t i, int depth) { return text[i] == ')' && depth == 0; });
}

std::optional<TraceCall> ParseCall(int pid, std::string_view text) {
  const std::size_t open = text.find('(');
  // A line with no '(' or with nothing before it is not a call.
  if (open == std::string_view::npos || open == 0) return std::nullopt;
  TraceCall call;
  call.pid = pid;
  call.name = std::string(text.substr(0, open));
  for (char c : call.name) {
    // Any character other than a letter, digit or '_' in the name means the line is not a call.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return std::nullopt;
  }
  const std::size_t close = ArgumentsEnd(text, open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  for (std::string_view arg : SplitArguments(text.substr(open + 1, close - open - 1))) {
    call.args.push_back(ParseTraceValue(arg));
  }
  std::string_view rest = text.substr(close + 1);
  const std::size_t equals = rest.find("= ");
  if (equals == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(equals + 2);
  // A result starting with "-1 " is a failure. The result is then cut to "-1", so the error text
  // after it is not parsed.
  call.failed = rest.substr(0, 3) == "-1 ";
  const std::size_t space = rest.find(' ');
  // A decorated result such as `3</a/b>(deleted)` holds no space: -xx escapes them.
  call.result = ParseTraceValue(call.failed ? rest.substr(0, 2) : rest.substr(0, space));
  if (!call.result.number) return std::nullopt;  // "?" of a call that never returned
  return call;
}

}  // namespace

TraceValue ParseTraceValue(std::string_view text) {
  TraceValue value;
  value.text = std::string(text);
  // Matches AT_FDCWD even when a `<path>` decoration follows it.
  if (text.substr(0, 8) == "AT_FDCWD") {
    value.number = -100;
  } else if (!text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) ||
                               (text[0] == '-' && text.size() > 1))) {
    char* end = nullptr;
    const std::string copy(text);
    value.number = std::strtoll(copy.c_str(), &end, 0);
  }
  const std::size_t decoration = text.find('<');
  // Only numeric values, that is descriptors, get a path. The leading-quote test keeps a '<'
  // inside a string from being read as a decoration.
  if (value.number && decoration != std::string_view::npos && text[0] != '"') {
    const std::size_t end = text.find('>', decoration);
    if (end != std::string_view::npos) {
      // The decoration uses the same escapes as strings, so it is wrapped in quotes and decoded
      // from index 1.
      std::string encoded = "\"";
      encoded += text.substr(decoration + 1, end - decoration - 1);
      encoded += '"';
      std::size_t at = 1;
      value.path = DecodeQuoted(encoded, at);
      value.deleted = text.substr(end + 1).find("(deleted)") != std::string_view::npos;
    }
  }
  // Every quoted string is decoded, so an I/O vector yields each of its buffers. `bytes` is set
  // only when the value itself starts with a quote.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    std::size_t at = i + 1;
    value.strings.push_back(DecodeQuoted(text, at));
    if (i == 0) value.bytes = value.strings.back();
    // strace writes "..." right after a string it has cut short.
    if (text.substr(at, 3) == "...") value.truncated = true;
    // The scan resumes after the closing quote, so quotes inside a string are not taken as
    // openings.
    i = at - 1;
  }
  return value;
}

std::vector<TraceCall> ParseTrace(std::string_view text) {
  std::vector<TraceCall> calls;
  // Heads wait here by pid. A second unfinished line from the same pid replaces the first.
  std::map<int, std::string> unfinished;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    // atoi gives 0 when the first field is not a number.
    const int pid = std::atoi(std::string(line.substr(0, space)).c_str());
    line.remove_prefix(space + 1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    static constexpr std::string_view kUnfinished = " <unfinished ...>";
    if (line.size() >= kUnfinished.size() &&
        line.substr(line.size() - kUnfinished.size()) == kUnfinished) {
      // The stored head is the line without the suffix, e.g. `read(3, `. A later `<... read
      // resumed>"ab", 2) = 2` adds the text after " resumed>" (9 characters).
      unfinished[pid] = std::string(line.substr(0, line.size() - kUnfinished.size()));
      continue;
    }
    std::string joined;
    if (line.substr(0, 5) == "<... ") {
      const std::size_t resumed = line.find(" resumed>");
      auto pending = unfinished.find(pid);
      // A resumption without a stored head, e.g. one whose head came before the log began, is
      // dropped.
      if (resumed == std::string_view::npos || pending == unfinished.end()) continue;
      joined = pending->second + std::string(line.substr(resumed + 9));
      unfinished.erase(pending);
      // `joined` is declared outside the if so that the view `line` still refers to live text.
      line = joined;
    }
    if (auto call = ParseCall(pid, line)) calls.push_back(std::move(*call));
  }
  return calls;
}

}  // namespace installer::test

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace installer::test {

// One argument (or the result) of a traced system call as strace prints it with
// `-y -xx`: a descriptor with the path it names, a quoted string, or plain text.
struct TraceValue {
  std::string text;                  // as printed, decorations and quotes included
  std::optional<long long> number;   // the leading number, or AT_FDCWD as -100
  std::optional<std::string> path;   // the decoration `<path>` of a descriptor
  bool deleted = false;              // the decoration ends in "(deleted)"
  std::optional<std::string> bytes;  // a quoted string, decoded
  bool truncated = false;            // the quoted string was cut short by strace
  std::vector<std::string> strings;  // every quoted string inside (for I/O vectors)
};

// One completed system call.
struct TraceCall {
  int pid = 0;
  std::string name;
  std::vector<TraceValue> args;
  TraceValue result;
  bool failed = false;  // the call returned -1 with an error
};

// Decodes the text strace writes with `-f -y -xx -o`; unfinished calls are joined to their
// resumption. Signals, exits and lines it cannot read are skipped.
std::vector<TraceCall> ParseTrace(std::string_view text);

// Decodes one value as printed by strace.
TraceValue ParseTraceValue(std::string_view text);

}  // namespace installer::test

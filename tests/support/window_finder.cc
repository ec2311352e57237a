/*
 * Finds a window with a shell loop that takes the title as $0 and the attempt count as $1. Every
 * tenth of a second it checks each visible window's UTF-8 name property for an exact whole-line
 * match, and it prints the first matching window id.
 */
#include "support/window_finder.h"

#include <sys/wait.h>

#include <chrono>

#include "support/child_process.h"

namespace installer::test {

std::string FindWindow(const std::string& title, int attempts) {
  using namespace std::chrono_literals;
  const std::string script =
      "for attempt in $(seq \"$1\"); do"
      "  for w in $(xdotool search --onlyvisible --class '' 2>/dev/null); do"
      "    xprop -id \"$w\" _NET_WM_NAME | grep -qxF \"_NET_WM_NAME(UTF8_STRING) = \\\"$0\\\"\" && "
      "    { echo \"$w\"; exit 0; };"
      "  done; sleep 0.1;"
      "done; exit 1";
  std::string output;
  const auto status = RunToEnd({"sh", "-c", script, title, std::to_string(attempts)}, 20s, &output);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return {};
  return output.substr(0, output.find('\n'));
}

}  // namespace installer::test

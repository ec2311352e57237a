/*
 * Builds the shell and AppleScript text that runs the staged helper as administrator, and shortens
 * helper error text for display. ShellSingleQuote guards each interpolated path, digest and
 * argument for /bin/sh, and AppleScriptEscape guards the finished shell script again inside the
 * AppleScript string literal.
 */
#include "platform/macos/authorization_script.h"

namespace installer {
namespace {

constexpr std::size_t kDetailBytes = 160;

// Puts a backslash before every backslash and double quote, for an AppleScript string literal.
std::string AppleScriptEscape(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string WithArguments(std::string script, const std::vector<std::string>& arguments) {
  // Each argument is quoted on its own after a blank, so one with spaces or quotes stays one word:
  // it's becomes 'it'\''s'.
  for (const std::string& argument : arguments) script += " " + ShellSingleQuote(argument);
  return script;
}

// At most `limit` bytes of UTF-8 `text`, never ending inside a character.
std::string CutAtCharacter(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string ShellSingleQuote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string MacAuthorizationScript(const std::string& helper,
                                   const std::vector<std::string>& arguments,
                                   const MacPolicy& policy) {
  // The copy goes into a fresh 0700 folder from mktemp, the trap deletes it on every exit, and set
  // -e stops the script before the copy runs when codesign rejects it.
  const std::string script = WithArguments(
      "cd /; set -eu; umask 077; task_tmp=$(/usr/bin/mktemp -d /private/tmp/ordane-helper-XXXXXX); "
      "trap '/bin/rm -rf \"$task_tmp\"' EXIT; /bin/cp " +
          ShellSingleQuote(helper) +
          " \"$task_tmp/helper\"; /bin/chmod 500 \"$task_tmp/helper\"; "
          "/usr/bin/codesign --verify --strict -R " +
          ShellSingleQuote("=" + MacRequirement(policy, true)) +
          " \"$task_tmp/helper\"; \"$task_tmp/helper\"",
      arguments);
  return "try\n"
         "return \"OK:\" & (do shell script \"" +
         AppleScriptEscape(script) +
         "\" with administrator privileges)\n"
         "on error messageText number errorNumber\n"
         "return \"ERROR:\" & (errorNumber as string) & \" \" & messageText\n"
         "end try";
}

std::string AdministratorHelperScript(const std::string& helper,
                                      const std::vector<std::string>& arguments,
                                      const std::string& helper_sha256) {
  // The digest check runs before the copy executes; "|| status=$?" keeps set -e from ending the
  // script on the helper's failure, so a helper exit of 127 leaves as 125.
  return WithArguments(
             "cd /; set -eu; umask 077; task_tmp=$(/usr/bin/mktemp -d /tmp/ordane-helper-XXXXXX); "
             "trap '/bin/rm -rf \"$task_tmp\"' EXIT; /bin/cp " +
                 ShellSingleQuote(helper) +
                 " \"$task_tmp/helper\"; /bin/chmod 500 \"$task_tmp/helper\"; printf '%s  %s\\n' " +
                 ShellSingleQuote(helper_sha256) +
                 " \"$task_tmp/helper\" | /usr/bin/sha256sum --check --status - || "
                 "{ echo 'helper digest differs from the verified helper' >&2; exit 1; }; "
                 "status=0; \"$task_tmp/helper\"",
             arguments) +
         " || status=$?; if [ \"$status\" -ge 126 ]; then status=125; fi; exit \"$status\"";
}

std::string AuthorizationFailureMessage(const std::string& text) {
  // For "-1 first\nlast\n", head is "-1", the trailing newline is dropped and tail keeps only
  // "last"; with no blank, head is the whole text and tail is empty.
  const std::size_t blank = text.find(' ');
  const std::string head = text.substr(0, blank);
  std::string tail = blank == std::string::npos ? std::string() : text.substr(blank + 1);
  while (!tail.empty() && (tail.back() == '\r' || tail.back() == '\n')) tail.pop_back();
  const std::size_t last_break = tail.find_last_of("\r\n");
  if (last_break != std::string::npos) tail.erase(0, last_break + 1);
  const std::string detail =
      tail.empty() ? std::string() : " " + CutAtCharacter(tail, kDetailBytes);
  return "授权取消以外的 helper 错误（" + head + detail + "）；安装未确认，请重试恢复。";
}

}  // namespace installer

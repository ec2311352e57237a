/*
 * Runs a shell script as the administrator by appending "/bin/sh -c SCRIPT" to the runner's
 * program and leading arguments, then turns the runner's exit status into the "OK:" or "ERROR:"
 * reply text.
 */
#include "platform/host/administrator.h"

#include <sstream>

#include "common/preflight_error.h"
#include "platform/host/process.h"

namespace installer::host {
namespace {

// Exit statuses of the runner itself: the prompt was dismissed, or the user was not allowed.
constexpr int kPromptDismissed = 126;
constexpr int kNotAuthorized = 127;

}  // namespace

std::vector<std::string> AdministratorRunner() { return RunnerWords(VELMORA_PRIVILEGE_RUNNER); }

// Splits at any whitespace, so repeated blanks give no empty words; an empty setting gives an
// empty runner, which RunAsAdministrator rejects.
std::vector<std::string> RunnerWords(const std::string& setting) {
  std::vector<std::string> runner;
  std::istringstream words(setting);
  for (std::string word; words >> word;) runner.push_back(word);
  return runner;
}

std::string RunAsAdministrator(const std::vector<std::string>& runner, const std::string& script) {
  if (runner.empty()) throw PreflightError("process-start", "无法启动系统安装工具。", false);
  std::vector<std::string> arguments(runner.begin() + 1, runner.end());
  arguments.insert(arguments.end(), {"/bin/sh", "-c", script});
  const ProcessResult result = RunProcessWithErrors(runner.front(), arguments);
  if (result.status == 0) return "OK:" + result.output;
  // A script that itself exits with 126 or 127 is also reported as cancelled.
  if (result.status == kPromptDismissed || result.status == kNotAuthorized) {
    return "ERROR:-128 User canceled.";
  }
  return "ERROR:" + std::to_string(result.status) + " " + result.errors;
}

}  // namespace installer::host

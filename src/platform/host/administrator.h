#pragma once

#include <string>
#include <vector>

namespace installer::host {

// The program, with its leading arguments, that runs "/bin/sh -c SCRIPT" as the administrator
// after asking the user (a build setting).
std::vector<std::string> AdministratorRunner();

// The words of a runner setting: the program and its leading arguments, split at blanks.
std::vector<std::string> RunnerWords(const std::string& setting);

// Runs the shell script `script` as the administrator through `runner`. Returns "OK:" followed
// by the script's standard output; "ERROR:-128 User canceled." when the user dismissed the
// prompt or was refused; otherwise "ERROR:" with the exit status, a blank and the script's
// standard error. Raises "process-start" or "path-invalid".
std::string RunAsAdministrator(const std::vector<std::string>& runner, const std::string& script);

}  // namespace installer::host

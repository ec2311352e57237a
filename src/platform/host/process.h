#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace installer::host {

// Standard output kept from one process; more is read and dropped, so the tool never blocks.
inline constexpr std::size_t kProcessOutputLimit = 1 << 20;

struct ProcessResult {
  int status = 0;      // exit status, or 128 + the signal that ended the process
  std::string output;  // standard output, at most kProcessOutputLimit bytes
  std::string errors;  // standard error, only when asked for, at most kProcessOutputLimit bytes
};

// Runs the tool at the absolute path `executable` with `arguments` and exactly the environment
// LC_ALL=C, PATH=/usr/bin:/bin:/usr/sbin:/sbin. Standard input is inherited, standard output
// is collected, standard error goes to the null device. Raises "path-invalid" when the path
// or an argument is not UTF-8, and "process-start" (not retryable) when it cannot start.
ProcessResult RunProcess(const std::string& executable, const std::vector<std::string>& arguments);

// Like RunProcess, but standard error is collected too.
ProcessResult RunProcessWithErrors(const std::string& executable,
                                   const std::vector<std::string>& arguments);

}  // namespace installer::host

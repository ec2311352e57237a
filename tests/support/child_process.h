#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace installer::test {

// A program started for a test, with its standard output and error captured. The
// destructor kills and reaps it if it still runs, so no test leaves a process behind.
class ChildProcess {
 public:
  // `env` entries "NAME=value" override or extend the test's own environment.
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The raw wait status once the process ended within `limit`, else nothing.
  std::optional<int> Wait(std::chrono::milliseconds limit);

  // Reads output until `needle` appeared on the stream or `limit` passed.
  bool WaitForStdout(const std::string& needle, std::chrono::milliseconds limit);
  bool WaitForStderr(const std::string& needle, std::chrono::milliseconds limit);

  // Everything read so far (after Wait, everything the process wrote).
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  bool Pump(std::chrono::milliseconds limit, const std::string* needle, std::string* stream);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::optional<int> status_;
  std::string out_;
  std::string err_;
};

// Runs `argv` to its end (at most `limit`) and returns the raw wait status, or nothing.
std::optional<int> RunToEnd(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                            std::string* output = nullptr);

}  // namespace installer::test

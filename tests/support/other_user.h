#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "support/child_process.h"
#include "support/test_helpers.h"

// A second ordinary user, "velmora-other", plays another local user in attack tests. The
// suite's setup (scripts/test as root) creates it and lets the test user run any program as
// it through "sudo -n -u velmora-other".
namespace installer::test {

inline constexpr const char* kOtherUser = "velmora-other";

// `argv` run as the other user.
inline std::vector<std::string> AsOtherUser(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"/usr/bin/sudo", "-n", "-u", kOtherUser});
  return argv;
}

// True when the test user may run programs as the other user (see VELMORA_REQUIRE_FACILITY).
inline bool OtherUserAvailable() {
  const std::optional<int> status = RunToEnd(AsOtherUser({"/bin/true"}), std::chrono::seconds(20));
  return status && *status == 0;
}

// Runs `argv` as the other user to its end; its standard output. Throws when it fails.
inline std::string RunAsOtherUser(const std::vector<std::string>& argv) {
  std::string output;
  const std::optional<int> status = RunToEnd(AsOtherUser(argv), std::chrono::seconds(60), &output);
  if (!status || *status != 0)
    throw std::runtime_error("as " + std::string(kOtherUser) + ": " + output);
  return output;
}

// A folder of the other user in /tmp with `mode`, removed at the end: first what the test
// user put there, then the rest by its owner.
class OtherUserFolder {
 public:
  explicit OtherUserFolder(const std::string& mode) {
    std::string made = RunAsOtherUser({"/usr/bin/mktemp", "-d", "/tmp/velmora-other-XXXXXX"});
    while (!made.empty() && made.back() == '\n') made.pop_back();
    path_ = made;
    RunAsOtherUser({"/bin/chmod", mode, path_.string()});
  }
  ~OtherUserFolder() {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(path_, ignored)) {
      std::filesystem::remove_all(entry.path(), ignored);
    }
    RunToEnd(AsOtherUser({"/bin/rm", "-rf", path_.string()}), std::chrono::seconds(60));
  }
  OtherUserFolder(const OtherUserFolder&) = delete;
  OtherUserFolder& operator=(const OtherUserFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A program running as the other user until the end of the test, when it is asked to quit
// (sudo passes the request on; the program must quit on it).
class OtherUserProgram {
 public:
  explicit OtherUserProgram(std::vector<std::string> argv) : child_(Wrapped(std::move(argv))) {
    if (!child_.WaitForStdout("\n", std::chrono::seconds(20))) {
      throw std::runtime_error("no program started as " + std::string(kOtherUser));
    }
    pid_ = std::stoi(child_.out());
  }
  ~OtherUserProgram() {
    ::kill(child_.pid(), SIGTERM);
    child_.Wait(std::chrono::seconds(20));
  }
  OtherUserProgram(const OtherUserProgram&) = delete;
  OtherUserProgram& operator=(const OtherUserProgram&) = delete;

  // The program's own process (not sudo's).
  pid_t pid() const { return pid_; }
  // Its command name while it runs; empty once it ended.
  std::string Name() const {
    std::ifstream comm("/proc/" + std::to_string(pid_) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
  }

 private:
  // The shell tells its id, then becomes the program.
  static std::vector<std::string> Wrapped(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/bin/sh", "-c", "echo $$; exec \"$0\" \"$@\""});
    return AsOtherUser(std::move(argv));
  }

  ChildProcess child_;
  pid_t pid_ = -1;
};

}  // namespace installer::test

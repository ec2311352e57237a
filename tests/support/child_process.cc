/*
 * Starts a program with posix_spawnp, with standard output and error piped back and standard input
 * from /dev/null. Pump reads both pipes in a poll loop driven by Wait and the WaitFor calls. Wait
 * stores the wait status once waitpid reaps the child. The destructor kills and reaps a child that
 * was never reaped and closes any pipe ends still open.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

extern char** environ;

namespace installer::test {
namespace {

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& overrides) {
  std::map<std::string, std::string> merged;
  auto add = [&](const std::string& entry) {
    const auto eq = entry.find('=');
    // Entries are keyed by the text before '=', and an entry without '=' is keyed by all of it.
    // Overrides come after environ, so they replace inherited names; the result is ordered by
    // name.
    merged[entry.substr(0, eq)] = entry;
  };
  for (char** e = environ; *e != nullptr; ++e) add(*e);
  for (const std::string& entry : overrides) add(entry);
  std::vector<std::string> result;
  for (auto& [name, entry] : merged) result.push_back(entry);
  return result;
}

// The pointers point into `strings`, which must outlive them and stay unchanged; the final null
// ends the list as exec requires.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env) {
  int out_pipe[2];
  int err_pipe[2];
  // With O_CLOEXEC, the child keeps only the dup2 copies of the write ends and none of the read
  // ends.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> environment = MergedEnvironment(env);
  std::vector<char*> args = Pointers(argv);
  std::vector<char*> envp = Pointers(environment);
  const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's write ends lets a read return end-of-file once every process holding the
  // child's copies has closed them.
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  if (rc != 0) {
    close(out_fd_);
    close(err_fd_);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
}

ChildProcess::~ChildProcess() {
  // An empty status_ means the child was never reaped, so it is killed and reaped here to leave no
  // zombie.
  if (!status_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

// Reads whatever the process writes until `needle` shows up on `stream`, both streams end,
// or `limit` passes. Without a needle, true means both streams ended.
bool ChildProcess::Pump(std::chrono::milliseconds limit, const std::string* needle,
                        std::string* stream) {
  const auto found = [&] {
    return needle != nullptr && stream->find(*needle) != std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!found() && (out_fd_ >= 0 || err_fd_ >= 0)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    // Each poll waits at most 50 ms; a timeout or interruption just goes back to the deadline
    // check.
    if (poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 50))) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A stream already closed is marked -1 and skipped; POLLHUP or POLLERR without data still
      // leads to a read, which returns 0 or fails.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? out_ : err_).append(buffer, static_cast<size_t>(n));
      } else {
        // End-of-file or a read error closes the stream for good, and the -1 keeps later loops and
        // the destructor from touching it.
        close(fds[i].fd);
        (i == 0 ? out_fd_ : err_fd_) = -1;
      }
    }
  }
  return needle == nullptr ? true : found();
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG only checks without blocking; the 20 ms Pump between checks drains the pipes, so a
    // child blocked on a full pipe can go on.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      // Collect what is still buffered in the pipes (children of the child may hold them).
      Pump(std::chrono::milliseconds(500), nullptr, nullptr);
      return status_;
    }
    Pump(std::chrono::milliseconds(20), nullptr, nullptr);
  }
  return std::nullopt;
}

bool ChildProcess::WaitForStdout(const std::string& needle, std::chrono::milliseconds limit) {
  return Pump(limit, &needle, &out_);
}

bool ChildProcess::WaitForStderr(const std::string& needle, std::chrono::milliseconds limit) {
  return Pump(limit, &needle, &err_);
}

std::optional<int> RunToEnd(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                            std::string* output) {
  ChildProcess child(argv);
  auto status = child.Wait(limit);
  // Standard output comes first, then standard error, not in the order they were written.
  if (output) *output = child.out() + child.err();
  return status;
}

}  // namespace installer::test

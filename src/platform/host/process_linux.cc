/*
 * Starts a tool with posix_spawn and collects its output through pipes. Run checks that the path
 * and arguments are UTF-8 and that the path is absolute, and builds a fixed two-variable
 * environment. It wires standard output, and standard error when asked, to pipe write ends and
 * spawns the tool. It then reads both pipes together until each ends, and reaps the child. Start
 * problems become a not-retryable process-start error, and SpawnSetup and UniqueFd release their
 * resources on every way out.
 */
#include "platform/host/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/preflight_error.h"
#include "common/unique_fd.h"
#include "common/utf8_text.h"

namespace installer::host {
namespace {

PreflightError StartFailure() {
  return PreflightError("process-start", "无法启动系统安装工具。", false);
}

// The spawn attributes and file actions of one launch, released on every path out.
class SpawnSetup {
 public:
  SpawnSetup() {
    if (::posix_spawnattr_init(&attributes_) != 0) throw StartFailure();
    if (::posix_spawn_file_actions_init(&actions_) != 0) {
      ::posix_spawnattr_destroy(&attributes_);
      throw StartFailure();
    }
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe MakePipe() {
  int ends[2];
  // O_CLOEXEC keeps these ends out of the child; the dup2 file actions give it copies on
  // descriptors 1 and 2, which do not carry the flag.
  if (::pipe2(ends, O_CLOEXEC) != 0) throw StartFailure();
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Appends what `fd` has to `sink` up to the limit; false at the end of the stream.
bool Drain(int fd, std::string& sink) {
  char buffer[65536];
  const ssize_t count = ::read(fd, buffer, sizeof buffer);
  // An interrupted read, or one with nothing ready, keeps the stream open; any other read error
  // closes it like end of file.
  if (count < 0) return errno == EINTR || errno == EAGAIN;
  if (count == 0) return false;
  // Room falls to 0 once the limit is kept: with 1048000 bytes held and 65536 read, only 576 are
  // appended, and later reads are dropped whole.
  const std::size_t room = kProcessOutputLimit - std::min(sink.size(), kProcessOutputLimit);
  sink.append(buffer, std::min(room, static_cast<std::size_t>(count)));
  return true;
}

ProcessResult Run(const std::string& executable, const std::vector<std::string>& arguments,
                  bool collect_errors) {
  if (!IsUtf8Text(executable)) throw PreflightError("path-invalid", "路径不是 UTF-8。", true);
  for (const std::string& argument : arguments) {
    if (!IsUtf8Text(argument)) throw PreflightError("path-invalid", "路径不是 UTF-8。", true);
  }
  // posix_spawn does not search PATH, so only an absolute path is accepted.
  if (executable.empty() || executable.front() != '/') throw StartFailure();

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  char lc_all[] = "LC_ALL=C";
  char path[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
  char* environment[] = {lc_all, path, nullptr};

  Pipe output = MakePipe();
  Pipe errors;
  if (collect_errors) errors = MakePipe();

  SpawnSetup setup;
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  // The child starts with no blocked signals and with SIGPIPE at its default action, whatever this
  // process blocks or ignores.
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (::posix_spawnattr_setsigmask(&setup.attributes_, &none) != 0 ||
      ::posix_spawnattr_setsigdefault(&setup.attributes_, &defaults) != 0 ||
      ::posix_spawnattr_setflags(&setup.attributes_,
                                 POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) != 0 ||
      ::posix_spawn_file_actions_adddup2(&setup.actions_, output.write.get(), STDOUT_FILENO) != 0) {
    throw StartFailure();
  }
  const int error_action =
      collect_errors
          ? ::posix_spawn_file_actions_adddup2(&setup.actions_, errors.write.get(), STDERR_FILENO)
          : ::posix_spawn_file_actions_addopen(&setup.actions_, STDERR_FILENO, "/dev/null",
                                               O_WRONLY, 0);
  if (error_action != 0) throw StartFailure();

  pid_t child = -1;
  if (::posix_spawn(&child, executable.c_str(), &setup.actions_, &setup.attributes_, argv.data(),
                    environment) != 0) {
    throw StartFailure();
  }
  // The parent's write ends must close here; while one stays open no read sees end of file, and
  // the loop below would never end.
  output.write.Close();
  errors.write.Close();

  ProcessResult result;
  // Both streams are read together, so a tool that fills one while we wait on the other
  // never stalls.
  bool output_open = true;
  bool errors_open = collect_errors;
  while (output_open || errors_open) {
    // poll skips a negative descriptor, so a stream already at its end is no longer watched.
    pollfd watched[2] = {{output_open ? output.read.get() : -1, POLLIN, 0},
                         {errors_open ? errors.read.get() : -1, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // On a poll failure other than EINTR reading stops, but the child is still reaped.
      break;
    }
    if (output_open && watched[0].revents != 0)
      output_open = Drain(output.read.get(), result.output);
    if (errors_open && watched[1].revents != 0)
      errors_open = Drain(errors.read.get(), result.errors);
  }

  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) throw StartFailure();
  }
  // A child ended by SIGKILL (9) reports 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace

ProcessResult RunProcess(const std::string& executable, const std::vector<std::string>& arguments) {
  return Run(executable, arguments, false);
}

ProcessResult RunProcessWithErrors(const std::string& executable,
                                   const std::vector<std::string>& arguments) {
  return Run(executable, arguments, true);
}

}  // namespace installer::host

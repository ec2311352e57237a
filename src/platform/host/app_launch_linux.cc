#include "platform/host/app_launch.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace installer::host {
namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::optional<Pipe> MakePipe(int flags) {
  int fds[2];
  if (::pipe2(fds, flags) != 0) return std::nullopt;
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Everything the started program needs, prepared before forking.
struct Launch {
  int executable_fd;
  bool script;  // "#!": its interpreter opens it again through /dev/fd, so it must stay open
  char* name;
  char* const* envp;
  int status_fd;  // write end: the application's id, then an exec failure
  int go_fd;      // read end: the application waits here until the installer holds it
  int notify_fd;
};

// Reads exactly `size` bytes; false at an early end of the stream.
bool ReadExactly(int fd, void* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, static_cast<char*>(out) + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// Runs in the application between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecDetached(const Launch& launch) {
  ::setsid();
  // Nothing of the installer's but the notify descriptor reaches the application.
  const auto notify = static_cast<unsigned>(launch.notify_fd);
  if (notify > 3) ::close_range(3, notify - 1, CLOSE_RANGE_CLOEXEC);
  ::close_range(notify + 1, ~0U, CLOSE_RANGE_CLOEXEC);
  if (launch.script) ::fcntl(launch.executable_fd, F_SETFD, 0);
  char go = 0;
  if (!ReadExactly(launch.go_fd, &go, 1)) ::_exit(127);  // the installer gave up
  // Signals the installer ignores must not stay ignored in the application.
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number != SIGKILL && signal_number != SIGSTOP) ::signal(signal_number, SIG_DFL);
  }
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  char* const argv[] = {launch.name, nullptr};
  ::execveat(launch.executable_fd, "", argv, launch.envp, AT_EMPTY_PATH);
  const int error = errno;
  (void)!::write(launch.status_fd, &error, sizeof error);
  ::_exit(127);
}

// Runs in a short-lived child: starts the application and ends at once, so the application
// is no child of the installer and whoever adopts it reaps it when it exits.
[[noreturn]] void StartAndLeave(const Launch& launch) {
  const pid_t app = ::_Fork();
  if (app == 0) ExecDetached(launch);
  (void)!::write(launch.status_fd, &app, sizeof app);
  ::_exit(0);
}

bool IsScript(int fd) {
  char head[2] = {};
  return ::pread(fd, head, sizeof head, 0) == 2 && head[0] == '#' && head[1] == '!';
}

// True when no writer holds the pipe any more: the application ended before it could exec.
bool WritersGone(int read_fd) {
  pollfd poll_fd{read_fd, POLLIN, 0};
  return ::poll(&poll_fd, 1, 0) > 0 && (poll_fd.revents & POLLHUP) != 0;
}

}  // namespace

std::optional<StartedApplication> StartApplication(int executable_fd,
                                                   const std::filesystem::path& name) {
  std::optional<Pipe> status = MakePipe(O_CLOEXEC);
  std::optional<Pipe> notify = MakePipe(O_CLOEXEC);
  std::optional<Pipe> go = MakePipe(O_CLOEXEC);
  if (!status || !notify || !go) return std::nullopt;
  // Only the write end of the notify pipe is handed down; it must survive exec.
  const int notify_fd = ::fcntl(notify->write.get(), F_DUPFD, 3);
  if (notify_fd < 0) return std::nullopt;
  UniqueFd inherited(notify_fd);
  // Everything is built before forking: the children may only make async-signal-safe calls.
  const std::string prefix = std::string(kLaunchNotifyVariable) + "=";
  std::vector<std::string> settings;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with(prefix)) settings.emplace_back(*entry);
  }
  settings.push_back(prefix + std::to_string(notify_fd));
  std::vector<char*> envp;
  for (std::string& setting : settings) envp.push_back(setting.data());
  envp.push_back(nullptr);
  std::string shown = name.native();
  const Launch launch{executable_fd,       IsScript(executable_fd), shown.data(), envp.data(),
                      status->write.get(), go->read.get(),          notify_fd};

  const pid_t middle = ::fork();
  if (middle < 0) return std::nullopt;
  if (middle == 0) StartAndLeave(launch);
  status->write.Close();
  inherited.Close();
  notify->write.Close();
  go->read.Close();
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }

  pid_t app = -1;
  if (!ReadExactly(status->read.get(), &app, sizeof app) || app <= 0) return std::nullopt;
  // The application waits for the go byte with the status pipe open: a pipe still held after
  // the hold proves the id was the application's when it was held.
  std::optional<HeldProcess> held = HeldProcess::Open(app);
  if (!held || WritersGone(status->read.get())) return std::nullopt;
  const char byte = 1;
  if (::write(go->write.get(), &byte, 1) != 1) return std::nullopt;
  go->write.Close();

  int error = 0;
  if (ReadExactly(status->read.get(), &error, sizeof error)) return std::nullopt;  // exec failed
  return StartedApplication{std::move(*held), std::move(notify->read)};
}

bool ReportedReady(const StartedApplication& app) {
  pollfd poll_fd{app.notify.get(), POLLIN, 0};
  if (::poll(&poll_fd, 1, 0) <= 0) return false;
  char byte = 0;
  return ::read(app.notify.get(), &byte, 1) == 1 && byte == kLaunchNotifyByte;
}

}  // namespace installer::host

#include "platform/host/app_launch.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecDetached(const char* executable, char* const* envp, int status_fd,
                               int notify_fd) {
  ::setsid();
  // Nothing of the installer's but the notify descriptor reaches the application.
  if (notify_fd > 3) ::close_range(3, static_cast<unsigned>(notify_fd) - 1, CLOSE_RANGE_CLOEXEC);
  ::close_range(static_cast<unsigned>(notify_fd) + 1, ~0U, CLOSE_RANGE_CLOEXEC);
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
  char* const argv[] = {const_cast<char*>(executable), nullptr};
  ::execve(executable, argv, envp);
  const int error = errno;
  (void)!::write(status_fd, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

std::optional<StartedApplication> StartApplication(const std::filesystem::path& executable) {
  std::optional<Pipe> status = MakePipe(O_CLOEXEC);
  std::optional<Pipe> notify = MakePipe(O_CLOEXEC);
  if (!status || !notify) return std::nullopt;
  // Only the write end of the notify pipe is handed down; it must survive exec.
  const int notify_fd = ::fcntl(notify->write.get(), F_DUPFD, 3);
  if (notify_fd < 0) return std::nullopt;
  UniqueFd inherited(notify_fd);
  // The environment is built before forking: the child may only make async-signal-safe calls.
  const std::string prefix = std::string(kLaunchNotifyVariable) + "=";
  std::vector<std::string> settings;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with(prefix)) settings.emplace_back(*entry);
  }
  settings.push_back(prefix + std::to_string(notify_fd));
  std::vector<char*> envp;
  for (std::string& setting : settings) envp.push_back(setting.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ExecDetached(executable.c_str(), envp.data(), status->write.get(), notify_fd);
  }
  status->write.Close();
  inherited.Close();
  notify->write.Close();

  int error = 0;
  ssize_t got;
  do {
    got = ::read(status->read.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got != 0) {  // exec failed (or the pipe broke): the child is gone, reap it
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
  }
  std::optional<HeldProcess> held = HeldProcess::HoldChild(pid);
  if (!held) return std::nullopt;
  return StartedApplication{std::move(*held), std::move(notify->read)};
}

bool ReportedReady(const StartedApplication& app) {
  pollfd poll_fd{app.notify.get(), POLLIN, 0};
  if (::poll(&poll_fd, 1, 0) <= 0) return false;
  char byte = 0;
  return ::read(app.notify.get(), &byte, 1) == 1 && byte == kLaunchNotifyByte;
}

}  // namespace installer::host

/*
 * Carries out the launched application's side of the launch report. It parses the descriptor
 * number from the environment, checks that it names a pipe above the standard streams, and writes
 * the report byte once.
 */
#include "platform/host/launch_notify.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace installer::host {

bool NotifyFinishedLaunching() {
  const char* text = std::getenv(kLaunchNotifyVariable);
  if (text == nullptr) return false;
  int fd = -1;
  const char* end = text + std::strlen(text);
  // The whole text must be a decimal number: "7x" or an empty value fails. The variable is removed
  // before any check, so it is gone even when refused.
  const auto [stop, error] = std::from_chars(text, end, fd);
  ::unsetenv(kLaunchNotifyVariable);
  // Only a pipe the launcher handed over, never one of the standard streams.
  struct stat status {};
  if (error != std::errc() || stop != end || fd <= 2 || ::fstat(fd, &status) != 0 ||
      !S_ISFIFO(status.st_mode)) {
    return false;
  }
  ssize_t written = -1;
  // Retries only when a signal interrupts the write; the descriptor is closed whether or not the
  // byte went out.
  do {
    written = ::write(fd, &kLaunchNotifyByte, 1);
  } while (written < 0 && errno == EINTR);
  ::close(fd);
  return written == 1;
}

}  // namespace installer::host

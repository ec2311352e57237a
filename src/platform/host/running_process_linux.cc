#include "platform/host/running_process.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <string>
#include <system_error>

#include "platform/host/held_path.h"

namespace installer::host {
namespace {

std::optional<pid_t> ParsePid(const char* text) {
  pid_t pid = 0;
  const std::string_view view(text);
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), pid);
  if (error != std::errc() || end != view.data() + view.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::optional<std::filesystem::path> ExecutableOf(pid_t pid) {
  std::error_code error;
  const std::filesystem::path exe =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error || exe.empty() || exe.native().ends_with(" (deleted)")) return std::nullopt;
  return exe;
}

}  // namespace

std::vector<ProcessImage> ListProcessImages() {
  std::vector<ProcessImage> images;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return images;
  while (const dirent* entry = ::readdir(proc.get())) {
    const std::optional<pid_t> pid = ParsePid(entry->d_name);
    if (!pid || *pid == ::getpid()) continue;
    if (std::optional<std::filesystem::path> exe = ExecutableOf(*pid)) {
      images.push_back({*pid, std::move(*exe)});
    }
  }
  return images;
}

std::optional<HeldProcess> HeldProcess::HoldChild(pid_t pid) {
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd.valid()) return std::nullopt;
  return HeldProcess(pid, std::move(fd));
}

std::optional<HeldProcess> HeldProcess::Hold(const ProcessImage& image) {
  std::optional<HeldProcess> held = HoldChild(image.pid);
  // The id may have been reused between listing and holding: check it runs the same image.
  if (!held || ExecutableOf(image.pid) != image.executable) return std::nullopt;
  return held;
}

bool HeldProcess::AskToQuit() const {
  return ::syscall(SYS_pidfd_send_signal, fd_.get(), SIGTERM, nullptr, 0) == 0;
}

bool HeldProcess::HasExited() const {
  pollfd poll_fd{fd_.get(), POLLIN, 0};
  return ::poll(&poll_fd, 1, 0) > 0;
}

}  // namespace installer::host

#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "common/unique_fd.h"

namespace installer::host {

// A process of this user, found by the executable it runs.
struct ProcessImage {
  pid_t pid = -1;
  std::filesystem::path executable;  // real path of the running executable
};

// Processes whose executable can be read (those of the effective user); processes whose
// executable was deleted are left out.
std::vector<ProcessImage> ListProcessImages();

// A process held by a descriptor, so that a reused process id never reaches another process.
class HeldProcess {
 public:
  // Holds `pid` when it still runs `executable`; nothing otherwise.
  static std::optional<HeldProcess> Hold(const ProcessImage& image);
  // Holds a child started by this process.
  static std::optional<HeldProcess> HoldChild(pid_t pid);

  pid_t pid() const { return pid_; }
  // Asks the process to quit (SIGTERM). It is never forced.
  bool AskToQuit() const;
  // True once the process has ended.
  bool HasExited() const;

 private:
  HeldProcess(pid_t pid, UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}
  pid_t pid_;
  UniqueFd fd_;
};

}  // namespace installer::host

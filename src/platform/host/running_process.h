#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>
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

// The real and effective user of a process.
struct ProcessUsers {
  uid_t real = 0;
  uid_t effective = 0;
};

// The users on the "Uid:" line of the text of /proc/PID/status; nothing when the line is
// missing or malformed.
std::optional<ProcessUsers> ParseProcessStatusUsers(std::string_view status);

// Device and inode of a folder: a rename keeps them, and two folders whose names differ only
// by letter case have different ones.
struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};

// A process held by a descriptor, so that a reused process id never reaches another process.
class HeldProcess {
 public:
  // Holds `pid` when it still runs `executable`; nothing otherwise.
  static std::optional<HeldProcess> Hold(const ProcessImage& image);
  // Holds the process that has the id `pid` now; the caller must know it is the one it means.
  static std::optional<HeldProcess> Open(pid_t pid);

  pid_t pid() const { return pid_; }
  // Asks the process to quit (SIGTERM); true when asked or already ended. It is never forced.
  bool AskToQuit() const;
  // True once the process has ended.
  bool HasExited() const;

 private:
  HeldProcess(pid_t pid, UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}
  pid_t pid_;
  UniqueFd fd_;
};

// Processes whose real and effective user is `owner` and that use the folder `folder`: their
// executable, working folder, an open file or a mapped file is the folder or lies below it.
// Each place is judged by the identity of every folder above it, never by its name's text.
// Each process is held, and looked at again once held. This process is left out.
std::vector<HeldProcess> ProcessesUsingFolder(const FolderIdentity& folder, uid_t owner);

}  // namespace installer::host

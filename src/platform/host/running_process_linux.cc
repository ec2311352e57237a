/*
 * Finds processes by reading /proc. ListProcessImages pairs each numeric entry with the real path
 * of its executable. ProcessesUsingFolder keeps the processes whose status names the owner as both
 * real and effective user and whose links under /proc/PID lead into the folder. A path is judged
 * by the device and inode of itself and of each folder above it, and one FolderUse caches these
 * answers for a whole scan. HeldProcess wraps a pidfd, so its signals and exit checks reach the
 * process that was opened even if the id is later reused; callers check the process again once it
 * is held.
 */
#include "platform/host/running_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>

namespace installer::host {
namespace {

// /proc/PID/status is about 1.5 KiB; anything far larger is not that file.
constexpr std::size_t kStatusLimit = 65536;
// A link text longer than this is no path we would compare.
constexpr std::size_t kLinkLimit = 8192;

using Folder = std::unique_ptr<DIR, int (*)(DIR*)>;

// unique_ptr never calls its deleter on null, so a failed opendir gives an empty Folder that
// callers test before use.
Folder OpenListing(const std::string& path) { return Folder(::opendir(path.c_str()), ::closedir); }

// Accepts only a whole decimal number above zero: entries such as "self" or ".", text with
// trailing characters, and "0" or negative numbers give nothing.
std::optional<pid_t> ParsePid(std::string_view text) {
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

// readlink does not end its text with a null; a result that fills the whole buffer may have been
// cut, so it counts as unreadable, as does an empty or failed read.
std::optional<std::string> ReadLink(const std::string& path) {
  char text[kLinkLimit];
  const ssize_t length = ::readlink(path.c_str(), text, sizeof text);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text) return std::nullopt;
  return std::string(text, static_cast<std::size_t>(length));
}

// On Linux the link of an executable that was removed ends in " (deleted)"; such processes give
// nothing.
std::optional<std::filesystem::path> ExecutableOf(pid_t pid) {
  const std::optional<std::string> exe = ReadLink("/proc/" + std::to_string(pid) + "/exe");
  if (!exe || exe->ends_with(" (deleted)")) return std::nullopt;
  return std::filesystem::path(*exe);
}

// Reads the whole text in 4 KiB pieces and retries interrupted reads; a failed read or text past
// kStatusLimit gives nothing rather than part of the file.
std::optional<std::string> ReadStatus(pid_t pid) {
  const UniqueFd fd(
      ::open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  char block[4096];
  for (;;) {
    const ssize_t count = ::read(fd.get(), block, sizeof block);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) return text;
    text.append(block, static_cast<std::size_t>(count));
    if (text.size() > kStatusLimit) return std::nullopt;
  }
}

// Both the real and the effective user must be `owner`; a process whose status cannot be read, or
// has no valid Uid line, does not count.
bool RunsAs(pid_t pid, uid_t owner) {
  const std::optional<std::string> status = ReadStatus(pid);
  if (!status) return false;
  const std::optional<ProcessUsers> users = ParseProcessStatusUsers(*status);
  return users && users->real == owner && users->effective == owner;
}

// Judges places of processes against one folder; every folder it looked at once is
// remembered, so the many files of one library folder cost one look.
class FolderUse {
 public:
  explicit FolderUse(const FolderIdentity& folder) : folder_(folder) {}

  // True when the object at `path`, or a folder above it, is the folder.
  bool Inside(const std::string& path) {
    // Walks from the path upward, so "/a/b" tries "/a/b", then "/a", then "/". It stops at the
    // first path already in known_ or whose device and inode match the folder. lstat judges a
    // final symbolic link as itself, not as its target.
    if (path.empty() || path.front() != '/') return false;  // a pipe, a socket, ...
    std::vector<std::string> pending;
    std::string current = path;
    bool inside = false;
    for (;;) {
      if (const auto known = known_.find(current); known != known_.end()) {
        inside = known->second;
        break;
      }
      pending.push_back(current);
      struct stat status {};
      if (::lstat(current.c_str(), &status) == 0 &&
          FolderIdentity{status.st_dev, status.st_ino} == folder_) {
        inside = true;
        break;
      }
      if (current == "/") break;
      const std::size_t slash = current.find_last_of('/');
      // For "/a" the last slash is at 0, so the parent becomes "/" rather than an empty string.
      current.resize(slash == 0 ? 1 : slash);
    }
    // Every path tried gets the walk's answer; when the walk stopped at a known entry, each path
    // pushed before it takes that entry's answer.
    for (std::string& judged : pending) known_.emplace(std::move(judged), inside);
    return inside;
  }

  // True when the process runs from, works in, holds open or maps something in the folder.
  bool UsedBy(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    // A link that is missing or cannot be read is skipped rather than ending the check.
    for (const char* link : {"/exe", "/cwd"}) {
      const std::optional<std::string> place = ReadLink(base + link);
      if (place && Inside(*place)) return true;
    }
    // Each entry of these listings is a link to an open or mapped file; a listing that cannot be
    // opened is skipped.
    for (const char* listing : {"/fd", "/map_files"}) {
      const std::string folder = base + listing;
      const Folder entries = OpenListing(folder);
      if (!entries) continue;
      while (const dirent* entry = ::readdir(entries.get())) {
        // Skips the "." and ".." entries of the listing.
        if (entry->d_name[0] == '.') continue;
        const std::optional<std::string> place = ReadLink(folder + "/" + entry->d_name);
        if (place && Inside(*place)) return true;
      }
    }
    return false;
  }

 private:
  FolderIdentity folder_;
  std::unordered_map<std::string, bool> known_;
};

}  // namespace

// Leaves out this process, entries that are not process numbers, and processes whose executable
// link cannot be read.
std::vector<ProcessImage> ListProcessImages() {
  std::vector<ProcessImage> images;
  const Folder proc = OpenListing("/proc");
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

std::optional<ProcessUsers> ParseProcessStatusUsers(std::string_view status) {
  constexpr std::string_view kLabel = "Uid:";
  std::size_t start = 0;
  // Jumps from one line start to the next, so only a "Uid:" at the start of a line matches.
  while (!status.substr(start).starts_with(kLabel)) {
    start = status.find('\n', start);
    if (start == std::string_view::npos) return std::nullopt;
    ++start;
  }
  // Each of the four numbers must be followed by a space, a tab or the end of the line, and only
  // blanks may follow the fourth. For "Uid:\t1000\t1000\t1000\t1000" the result has real and
  // effective 1000.
  std::string_view line = status.substr(start + kLabel.size());
  line = line.substr(0, line.find('\n'));
  // Real, effective, saved and file-system user, separated by tabs.
  uid_t ids[4] = {};
  for (uid_t& id : ids) {
    const std::size_t begin = line.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return std::nullopt;
    line.remove_prefix(begin);
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), id);
    if (error != std::errc() || (end != line.data() + line.size() && *end != ' ' && *end != '\t'))
      return std::nullopt;
    line.remove_prefix(static_cast<std::size_t>(end - line.data()));
  }
  if (line.find_first_not_of(" \t") != std::string_view::npos) return std::nullopt;
  return ProcessUsers{ids[0], ids[1]};
}

// pidfd_open holds whatever process has the id at this moment; a failure, such as an id that no
// longer exists, gives nothing.
std::optional<HeldProcess> HeldProcess::Open(pid_t pid) {
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd.valid()) return std::nullopt;
  return HeldProcess(pid, std::move(fd));
}

// The process is held first and checked second, so a process that passes the check is the one
// held.
std::optional<HeldProcess> HeldProcess::Hold(const ProcessImage& image) {
  std::optional<HeldProcess> held = Open(image.pid);
  // The id may have been reused between listing and holding: check it runs the same image.
  if (!held || ExecutableOf(image.pid) != image.executable) return std::nullopt;
  return held;
}

bool HeldProcess::AskToQuit() const {
  // The signal goes through the pidfd, so it cannot reach another process that reused the id;
  // ESRCH means the held process has already ended, which counts as success.
  return ::syscall(SYS_pidfd_send_signal, fd_.get(), SIGTERM, nullptr, 0) == 0 || errno == ESRCH;
}

bool HeldProcess::HasExited() const {
  // A pidfd becomes readable once its process has ended; a zero timeout only checks and never
  // waits, and a poll error counts as not ended.
  pollfd poll_fd{fd_.get(), POLLIN, 0};
  return ::poll(&poll_fd, 1, 0) > 0;
}

std::vector<HeldProcess> ProcessesUsingFolder(const FolderIdentity& folder, uid_t owner) {
  std::vector<HeldProcess> found;
  const Folder proc = OpenListing("/proc");
  if (!proc) return found;
  // One FolderUse serves every process of the scan, so processes that share library folders share
  // their answers.
  FolderUse use(folder);
  while (const dirent* entry = ::readdir(proc.get())) {
    const std::optional<pid_t> pid = ParsePid(entry->d_name);
    // The cheap checks come first; the walk over the process's links runs only for processes of
    // `owner`.
    if (!pid || *pid == ::getpid() || !RunsAs(*pid, owner) || !use.UsedBy(*pid)) continue;
    std::optional<HeldProcess> held = HeldProcess::Open(*pid);
    // The id may have been reused between the look and the hold: look at the held one again.
    if (held && RunsAs(*pid, owner) && use.UsedBy(*pid)) found.push_back(std::move(*held));
  }
  return found;
}

}  // namespace installer::host

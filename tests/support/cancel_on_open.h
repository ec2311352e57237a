#pragma once

// Sets a cancel flag from another thread the moment something opens a watched folder or a
// file in it: a walk that reaches the folder is cancelled while it runs, not before.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace installer::test {

// Entries enough that a walk of the folder is still running when the watcher has woken up
// and set the flag, even on a busy machine.
inline constexpr int kEntriesOutlastingTheWatcher = 5000;

class CancelOnOpen {
 public:
  CancelOnOpen(const std::filesystem::path& folder, std::atomic<bool>& cancel)
      : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN) < 0) {
      throw std::runtime_error("inotify watch failed");
    }
    thread_ = std::thread([this, &cancel] {
      pollfd ready{fd_, POLLIN, 0};
      while (!stop_.load()) {
        if (::poll(&ready, 1, 10) > 0) {
          cancel = true;
          fired_ = true;
          return;
        }
      }
    });
  }
  ~CancelOnOpen() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  CancelOnOpen(const CancelOnOpen&) = delete;
  CancelOnOpen& operator=(const CancelOnOpen&) = delete;

  // Whether the folder was opened and the flag set.
  bool fired() const { return fired_.load(); }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

// Names the folders directly inside a watched folder that something has opened since the
// watch began: how far a walk of the folder went.
class SubfolderOpens {
 public:
  explicit SubfolderOpens(const std::filesystem::path& folder)
      : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_ONLYDIR) < 0) {
      throw std::runtime_error("inotify watch failed");
    }
  }
  ~SubfolderOpens() { ::close(fd_); }
  SubfolderOpens(const SubfolderOpens&) = delete;
  SubfolderOpens& operator=(const SubfolderOpens&) = delete;

  // How many distinct subfolders were opened so far.
  std::size_t Count() {
    alignas(inotify_event) char buffer[65536];
    for (ssize_t length; (length = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_Q_OVERFLOW) != 0) throw std::runtime_error("inotify queue overflow");
        if ((event->mask & IN_ISDIR) != 0 && event->len > 0) names_.insert(event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return names_.size();
  }

 private:
  int fd_;
  std::set<std::string> names_;
};

}  // namespace installer::test

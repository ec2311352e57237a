#pragma once

#include <curl/curl.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace installer::net {

class Transfer;

// The way into a session's delivery thread. Any thread may post; posting fails once the
// session is closed.
class Mailbox {
 public:
  enum class Command { kAdd, kCancel, kResume };

  explicit Mailbox(CURLM* multi) : multi_(multi) {}

  bool Post(Command command, std::shared_ptr<Transfer> transfer);
  bool IsOpen() const;

 private:
  friend class SessionCore;

  mutable std::mutex mutex_;
  bool open_ = true;
  CURLM* multi_;  // only for curl_multi_wakeup while open
  std::vector<std::pair<Command, std::shared_ptr<Transfer>>> commands_;
};

// One libcurl multi handle driven by one delivery thread. The WebSession handles close it
// when the last of them goes; the delivery thread keeps it alive until it has finished.
class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  // Null when libcurl or the thread cannot be set up.
  static std::shared_ptr<SessionCore> Open();

  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;
  ~SessionCore();

  // Stops the delivery thread and waits for it (unless called on it). Once it has
  // returned no event is queued any more: requests still running end in Cancelled without
  // an event. Events queued before are still delivered to a handler that lives on; a
  // handler destroyed meanwhile deletes them unseen.
  void Close();
  bool IsOpened() const { return mailbox_->IsOpen(); }

  const std::shared_ptr<Mailbox>& mailbox() const { return mailbox_; }

  // Header fields sent with every request of the session (GUI thread).
  std::vector<std::pair<std::string, std::string>> common_headers;

 private:
  explicit SessionCore(CURLM* multi);

  // Delivery thread.
  void Run();
  void Handle(Mailbox::Command command, const std::shared_ptr<Transfer>& transfer);
  void Collect();
  void AbandonAll();

  CURLM* multi_;
  std::shared_ptr<Mailbox> mailbox_;
  std::thread thread_;
  std::mutex close_mutex_;
  bool closed_ = false;
  // Transfers added to the multi handle (delivery thread only).
  std::map<CURL*, std::shared_ptr<Transfer>> running_;
};

}  // namespace installer::net

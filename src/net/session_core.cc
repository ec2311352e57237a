#include "net/session_core.h"

#include <mutex>

#include "net/transfer.h"
#include "platform/host/thread_priority.h"

namespace installer::net {

namespace {

// How long the delivery thread sleeps in libcurl when nothing happens; a posted command
// wakes it at once.
constexpr int kIdleWaitMs = 1000;

bool GlobalInit() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

}  // namespace

bool Mailbox::Post(Command command, std::shared_ptr<Transfer> transfer) {
  std::lock_guard lock(mutex_);
  if (!open_) return false;
  commands_.emplace_back(command, std::move(transfer));
  curl_multi_wakeup(multi_);
  return true;
}

bool Mailbox::IsOpen() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::shared_ptr<SessionCore> SessionCore::Open() {
  if (!GlobalInit()) return nullptr;
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return nullptr;
  std::shared_ptr<SessionCore> core(new SessionCore(multi));
  try {
    core->thread_ = std::thread([core] { core->Run(); });
  } catch (const std::system_error&) {
    core->mailbox_->open_ = false;
    return nullptr;
  }
  return core;
}

SessionCore::SessionCore(CURLM* multi)
    : multi_(multi), mailbox_(std::make_shared<Mailbox>(multi)) {}

SessionCore::~SessionCore() {
  // The delivery thread has ended (it held a reference until then).
  curl_multi_cleanup(multi_);
}

void SessionCore::Close() {
  std::lock_guard close_lock(close_mutex_);
  if (closed_) return;
  closed_ = true;
  {
    std::lock_guard lock(mailbox_->mutex_);
    mailbox_->open_ = false;
    curl_multi_wakeup(multi_);
  }
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Closed from a handler on the delivery thread: it cannot wait for itself; the loop
    // ends right after this callback.
    thread_.detach();
  } else {
    thread_.join();
  }
}

void SessionCore::AbandonAll() {
  for (auto& [easy, transfer] : running_) {
    curl_multi_remove_handle(multi_, easy);
    transfer->Abandon();
  }
  running_.clear();
  std::vector<std::pair<Mailbox::Command, std::shared_ptr<Transfer>>> leftover;
  {
    std::lock_guard lock(mailbox_->mutex_);
    leftover.swap(mailbox_->commands_);
  }
  for (auto& command : leftover) command.second->Abandon();
}

void SessionCore::Handle(Mailbox::Command command, const std::shared_ptr<Transfer>& transfer) {
  CURL* easy = transfer->easy();
  const auto running = running_.find(easy);
  switch (command) {
    case Mailbox::Command::kAdd:
      if (running != running_.end() || transfer->finished()) return;
      if (transfer->state() != WebRequest::State_Active) return;
      // Cancelled before its Active event was done: the handler has let go of the handle
      // only now, so the request is finished here and not when the cancellation came.
      if (transfer->cancel_requested()) {
        transfer->Finish(CURLE_ABORTED_BY_CALLBACK);
        return;
      }
      if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
        transfer->Finish(CURLE_FAILED_INIT);
        return;
      }
      running_.emplace(easy, transfer);
      return;
    case Mailbox::Command::kCancel:
      // A transfer not yet added may still be in its Active handler's hands, which may
      // change the handle: the add that follows the handler finishes it instead.
      if (running == running_.end()) return;
      curl_multi_remove_handle(multi_, easy);
      running_.erase(running);
      transfer->Finish(CURLE_ABORTED_BY_CALLBACK);
      return;
    case Mailbox::Command::kResume:
      if (running != running_.end()) curl_easy_pause(easy, CURLPAUSE_CONT);
      return;
  }
}

void SessionCore::Collect() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    const CURLcode code = message->data.result;
    const auto running = running_.find(easy);
    if (running == running_.end()) continue;
    std::shared_ptr<Transfer> transfer = std::move(running->second);
    running_.erase(running);
    curl_multi_remove_handle(multi_, easy);
    transfer->Finish(code);
  }
}

void SessionCore::Run() {
  host::LowerThreadPriority();
  std::vector<std::pair<Mailbox::Command, std::shared_ptr<Transfer>>> commands;
  for (;;) {
    {
      std::lock_guard lock(mailbox_->mutex_);
      if (!mailbox_->open_) break;
      commands.swap(mailbox_->commands_);
    }
    for (const auto& [command, transfer] : commands) Handle(command, transfer);
    commands.clear();

    int active = 0;
    curl_multi_perform(multi_, &active);
    Collect();
    curl_multi_poll(multi_, nullptr, 0, kIdleWaitMs, nullptr);
  }
  AbandonAll();
}

}  // namespace installer::net

#pragma once

#include <curl/curl.h>
#include <wx/event.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/web_request.h"
#include "net/web_response.h"

namespace installer::net {

class Mailbox;

// The engine behind one WebRequest: its libcurl easy handle, its state and the delivery
// of its events. Configuration and Start run on the caller's thread before the transfer
// is handed to the delivery thread; the callbacks and Finish run on the delivery thread.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  using Header = std::pair<std::string, std::string>;

  // libcurl hands body data to the write callback in pieces of at most this size.
  static constexpr std::size_t kChunkSize = CURL_MAX_WRITE_SIZE;
  // libcurl's receive buffer. When a transfer pauses in the middle of a read, libcurl
  // copies and keeps the rest of that read, so it stays a few chunks small.
  static constexpr std::size_t kReceiveBuffer = 4 * kChunkSize;
  // A transfer whose chunks are consumed in place never pauses: fewer, larger reads.
  static constexpr std::size_t kInPlaceReceiveBuffer = 16 * kChunkSize;
  // Chunks that may wait in a handler's queue before the transfer pauses (2 MiB); it
  // resumes when half of them have been handled.
  static constexpr int kChunksInFlight = 128;

  Transfer(std::shared_ptr<Mailbox> mailbox, wxEvtHandler* handler, std::string url, int id,
           std::vector<Header> headers);
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  void SetHeader(std::string name, std::string value);
  void SetMethod(std::string method);
  void SetBody(std::string body, std::string content_type);
  void ConsumeDataOnDeliveryThread();
  void Start();
  void Cancel();

  WebRequest::State state() const { return state_.load(); }
  WebResponse response() const;
  int id() const { return id_; }
  CURL* easy() const { return easy_; }
  std::uint64_t bytes_received() const { return received_.load(); }
  bool cancel_requested() const { return cancel_requested_.load(); }

  // Delivery thread: the transfer has left (or never entered) the multi handle; reports
  // the final state unless one was reported already.
  void Finish(CURLcode code);
  bool finished() const;
  // The session closed: the request ends as cancelled, without an event.
  void Abandon();

 private:
  struct Chunk;

  static std::size_t OnWrite(char* data, std::size_t size, std::size_t count, void* self);
  std::size_t DeliverInPlace(const char* data, std::size_t length);
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self);

  bool Configure();
  void FailToStart(const wxString& reason);
  void Admit();
  std::shared_ptr<const WebResponseData> TakeResponse(long status);
  void Recycle(std::unique_ptr<char[]> buffer, std::size_t capacity);
  void Queue(wxEvent* event);

  const std::shared_ptr<Mailbox> mailbox_;
  wxEvtHandler* const handler_;
  const std::string url_;
  const int id_;
  std::vector<Header> headers_;
  std::string method_;
  std::optional<std::string> body_;
  // Set before Start: data events point into libcurl's buffer (see WebRequest). Held by
  // every such event; the only other owner is the transfer, so a count above one after
  // the handler returned means that an event outlived it.
  std::shared_ptr<const int> in_place_;

  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};

  std::atomic<WebRequest::State> state_{WebRequest::State_Idle};
  std::atomic<bool> cancel_requested_{false};
  std::atomic<std::uint64_t> received_{0};

  mutable std::mutex mutex_;  // guards the members below
  std::shared_ptr<const WebResponseData> response_;
  bool finished_ = false;
  std::vector<std::unique_ptr<char[]>> spare_chunks_;
  int chunks_out_ = 0;
  bool paused_ = false;

  // Delivery thread only: the header block being received.
  WebResponseData incoming_;
};

}  // namespace installer::net

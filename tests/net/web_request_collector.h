#pragma once

#include <wx/event.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/web_request.h"
#include "net/web_request_event.h"

namespace installer::test {

// Records what one request reports. Data events are handled on the GUI thread, or, with
// `data_on_delivery_thread`, consumed where the layer queues them (as the download
// service does).
class RequestCollector : public wxEvtHandler {
 public:
  explicit RequestCollector(bool data_on_delivery_thread = false);

  void QueueEvent(wxEvent* event) override;
  bool Finished() const { return finished_; }

  std::vector<net::WebRequest::State> states;
  net::WebResponse final_response;
  wxString error;
  // Body bytes; compared with the artifact pattern from `pattern_offset` unless
  // `keep_body` is set, in which case they are kept.
  bool keep_body = false;
  std::uint64_t pattern_offset = 0;
  std::string body;
  std::uint64_t bytes = 0;
  bool in_pattern = true;
  int data_events = 0;
  bool data_after_final = false;
  bool data_on_main_thread = false;
  bool data_off_main_thread = false;
  bool response_on_every_chunk = true;
  // Hooks: called on the Active state and after every chunk.
  std::function<void(const net::WebRequestEvent&)> on_active;
  std::function<void(const net::WebRequestEvent&)> on_data;
  // Called where the layer queues a state event (any thread), before it is queued.
  std::function<void(const net::WebRequestEvent&)> on_queue_state;

 private:
  void OnState(net::WebRequestEvent& event);
  void OnData(net::WebRequestEvent& event);

  bool data_on_delivery_thread_;
  std::thread::id main_thread_;
  std::atomic<bool> finished_{false};
};

}  // namespace installer::test

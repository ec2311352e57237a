/*
 * Records what one web request reports, for tests to check afterwards. The layer hands each event
 * to QueueEvent, possibly on its delivery thread. State events always go on to the event queue and
 * reach OnState on the loop, while data events go there too or are handled at once on the queuing
 * thread. OnState raises the finished flag on the first non-Active state, and OnData consults it
 * to flag data that arrives after the end.
 */
#include "net/web_request_collector.h"

#include <memory>

#include "net/vendor_server_process.h"

namespace installer::test {

RequestCollector::RequestCollector(bool data_on_delivery_thread)
    : data_on_delivery_thread_(data_on_delivery_thread), main_thread_(std::this_thread::get_id()) {
  Bind(net::EVT_WEBREQUEST_STATE, &RequestCollector::OnState, this);
  Bind(net::EVT_WEBREQUEST_DATA, &RequestCollector::OnData, this);
}

void RequestCollector::QueueEvent(wxEvent* event) {
  // Runs on whichever thread queues the event, before the event is queued.
  if (on_queue_state && event->GetEventType() == net::EVT_WEBREQUEST_STATE) {
    on_queue_state(static_cast<net::WebRequestEvent&>(*event));
  }
  if (data_on_delivery_thread_ && event->GetEventType() == net::EVT_WEBREQUEST_DATA) {
    // QueueEvent owns the event, and this one is never queued, so it is deleted when OnData
    // returns.
    std::unique_ptr<wxEvent> owned(event);
    OnData(static_cast<net::WebRequestEvent&>(*event));
    return;
  }
  wxEvtHandler::QueueEvent(event);
}

void RequestCollector::OnState(net::WebRequestEvent& event) {
  states.push_back(event.GetState());
  if (event.GetState() == net::WebRequest::State_Active) {
    if (on_active) on_active(event);
    return;
  }
  final_response = event.GetResponse();
  error = event.GetErrorDescription();
  finished_ = true;
}

void RequestCollector::OnData(net::WebRequestEvent& event) {
  // `finished_` is atomic because this may run on the delivery thread while OnState sets it on the
  // loop.
  if (finished_) data_after_final = true;
  (std::this_thread::get_id() == main_thread_ ? data_on_main_thread : data_off_main_thread) = true;
  if (!event.GetResponse().IsOk()) response_on_every_chunk = false;
  ++data_events;
  const auto* data = static_cast<const char*>(event.GetDataBuffer());
  const std::size_t size = event.GetDataSize();
  if (keep_body) {
    body.append(data, size);
  } else if (in_pattern && !MatchesPattern(data, size, pattern_offset + bytes)) {
    in_pattern = false;
  }
  bytes += size;
  if (on_data) on_data(event);
}

}  // namespace installer::test

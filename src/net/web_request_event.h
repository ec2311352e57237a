#pragma once

#include <wx/event.h>

#include <cstddef>
#include <memory>

#include "net/web_request.h"
#include "net/web_response.h"

namespace installer::net {

// State and data events of a WebRequest.
class WebRequestEvent : public wxEvent {
 public:
  WebRequestEvent(wxEventType type = wxEVT_NULL, int id = wxID_ANY,
                  WebRequest::State state = WebRequest::State_Idle,
                  const WebRequest& request = WebRequest(),
                  const WebResponse& response = WebResponse(),
                  const wxString& errorDesc = wxString())
      : wxEvent(id, type),
        state_(state),
        request_(request),
        response_(response),
        error_description_(errorDesc) {}

  WebRequest::State GetState() const { return state_; }
  const WebRequest& GetRequest() const { return request_; }
  // May be invalid (no response header received).
  const WebResponse& GetResponse() const { return response_; }
  const wxString& GetErrorDescription() const { return error_description_; }

  // Data events: the received chunk, valid while this event (or a clone) exists.
  const void* GetDataBuffer() const { return data_; }
  size_t GetDataSize() const { return size_; }

  wxEvent* Clone() const override { return new WebRequestEvent(*this); }

  // Used by the layer: `hold` is kept alive by this event and its clones; its release
  // tells the layer that the event has been handled (chunk storage is reused, a started
  // transfer begins).
  void SetHold(std::shared_ptr<const void> hold) { hold_ = std::move(hold); }
  void SetDataBuffer(std::shared_ptr<const void> owner, const void* data, size_t size) {
    hold_ = std::move(owner);
    data_ = data;
    size_ = size;
  }

 private:
  WebRequest::State state_;
  WebRequest request_;
  WebResponse response_;
  wxString error_description_;
  std::shared_ptr<const void> hold_;
  const void* data_ = nullptr;
  size_t size_ = 0;
};

wxDECLARE_EVENT(EVT_WEBREQUEST_STATE, WebRequestEvent);
wxDECLARE_EVENT(EVT_WEBREQUEST_DATA, WebRequestEvent);

}  // namespace installer::net

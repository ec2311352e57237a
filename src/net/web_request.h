#pragma once

#include <wx/defs.h>
#include <wx/strconv.h>
#include <wx/string.h>

#include <memory>
#include <string>

#include "net/web_response.h"

namespace installer::net {

class Transfer;

// The native handle of a started request: the libcurl easy handle (CURL*).
using WebRequestHandle = void*;

// One HTTP request of a WebSession, made by WebSession::CreateRequest. A cheap handle:
// copies refer to the same request, which stays alive while a handle, one of its events
// or its running transfer refers to it.
//
// Events go to the handler given at creation, always through its QueueEvent:
//   - a state event on every state change: Active from Start (on the calling thread),
//     the final state (Completed, Failed, Cancelled or Unauthorized) from the session's
//     delivery thread;
//   - a data event per received body chunk, queued from the delivery thread, so a handler
//     that overrides QueueEvent sees the chunk there; the toolkit's queue hands it to the
//     handler on the GUI thread otherwise.
// No data event follows the final state event. The transfer itself begins only once the
// Active event has been handled and deleted: while it is being handled the native handle
// may still be changed (see SecureManifestRequest). Body chunks are never buffered here;
// while the handler holds too many unprocessed chunks the transfer pauses.
//
// Final states: a response with status 401 (server) or 407 (proxy, also when a proxy
// refuses an HTTPS tunnel) ends in Unauthorized with the response available, since no
// credentials are ever offered; any other status of 400 or more ends in Failed with the
// response available; other statuses, 3xx included, end in Completed (redirects are never
// followed). A transfer error (connection refused or dropped, body shorter than its
// Content-Length, TLS peer not verified against the system's certificate store) ends in
// Failed, with the response if its header had arrived.
class WebRequest {
 public:
  enum State {
    State_Idle,
    State_Unauthorized,
    State_Active,
    State_Completed,
    State_Failed,
    State_Cancelled
  };

  // The body is never stored: every chunk arrives as a data event.
  enum Storage { Storage_None };

  WebRequest() = default;
  explicit WebRequest(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}

  bool IsOk() const { return transfer_ != nullptr; }

  // Before Start only. A header set twice keeps the last value; names compare
  // case-insensitively.
  void SetHeader(const wxString& name, const wxString& value);
  // The same with the value's bytes sent exactly as given (SetHeader sends UTF-8), for a
  // value taken from a response with WebResponse::GetHeaderBytes.
  void SetHeaderBytes(const wxString& name, std::string value);
  // "GET" unless set; "POST" when data is set and no method was chosen.
  void SetMethod(const wxString& method);
  // The request body, converted with `conv`, sent with the header "Content-Type".
  void SetData(const wxString& text, const wxString& contentType,
               const wxMBConv& conv = wxConvUTF8);
  void SetStorage(Storage storage);
  Storage GetStorage() const { return Storage_None; }
  // Before Start: the handler consumes every data event inside its QueueEvent, on the
  // delivery thread, and never keeps one. The chunks then point into the client's own
  // receive buffer instead of a copy, and the transfer never pauses. A data event that
  // outlives the handler's QueueEvent ends the process.
  void ConsumeDataOnDeliveryThread();

  // Sends the request. Only an idle request starts; if the session is closed or the
  // request cannot be set up, it goes straight to Failed.
  void Start();
  // Safe in every state and from any thread. An idle request is cancelled at once; an
  // active one ends in Cancelled unless it has already reached another final state;
  // otherwise nothing happens.
  void Cancel();

  // The response once its header has arrived; not valid before.
  WebResponse GetResponse() const;
  int GetId() const;
  State GetState() const;
  wxFileOffset GetBytesReceived() const;
  // The libcurl easy handle once started; null before.
  WebRequestHandle GetNativeHandle() const;

 private:
  std::shared_ptr<Transfer> transfer_;
};

}  // namespace installer::net

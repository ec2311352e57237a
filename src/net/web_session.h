#pragma once

#include <wx/defs.h>
#include <wx/event.h>
#include <wx/string.h>

#include <memory>

#include "net/web_request.h"

namespace installer::net {

class SessionCore;

// An HTTP client session on libcurl: one multi handle and one delivery thread that runs
// every transfer and queues the requests' events. A cheap handle: copies share the
// session. The last handle to go, or Close, stops the delivery thread and waits for it;
// requests still running then end as cancelled, and no event is queued any more, so their
// handlers may be destroyed right after. Events queued before Close are still delivered
// to a handler that lives on (a handler that is destroyed deletes them unseen). Proxies come from
// the environment as libcurl reads it
// ("http_proxy", "https_proxy", "all_proxy", "no_proxy"); HTTPS peers are verified
// against the system's certificate store. Create, use and close a session on one thread
// (the GUI thread).
class WebSession {
 public:
  // Not opened; only IsOpened may be asked.
  WebSession() = default;

  // A new session; IsOpened tells whether it could be set up.
  static WebSession New();

  bool IsOpened() const;

  // A request to `url` whose events go to `handler` (which must outlive the request's
  // activity or the session), carrying `id`. Not valid when the session is not opened.
  WebRequest CreateRequest(wxEvtHandler* handler, const wxString& url, int id = wxID_ANY);

  // A header field sent with every request created afterwards.
  void AddCommonHeader(const wxString& name, const wxString& value);

  void Close();

 private:
  // Closes the session when the last handle goes.
  struct Owner {
    std::shared_ptr<SessionCore> core;
    ~Owner();
  };

  explicit WebSession(std::shared_ptr<SessionCore> core);

  std::shared_ptr<Owner> owner_;
};

}  // namespace installer::net

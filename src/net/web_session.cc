/*
 * Wraps a SessionCore in a shared Owner, so copies of a WebSession share one core and the release
 * of the last copy closes it. Each request gets a Transfer bound to the core's mailbox and to the
 * common headers present when it is created.
 */
#include "net/web_session.h"

#include "net/session_core.h"
#include "net/transfer.h"

namespace installer::net {

WebSession::Owner::~Owner() {
  if (core) core->Close();
}

WebSession::WebSession(std::shared_ptr<SessionCore> core) {
  // A null core leaves owner_ empty, so IsOpened is false and the other calls do nothing.
  if (!core) return;
  owner_ = std::make_shared<Owner>();
  owner_->core = std::move(core);
}

WebSession WebSession::New() { return WebSession(SessionCore::Open()); }

bool WebSession::IsOpened() const { return owner_ != nullptr && owner_->core->IsOpened(); }

WebRequest WebSession::CreateRequest(wxEvtHandler* handler, const wxString& url, int id) {
  if (!IsOpened()) return WebRequest();
  return WebRequest(std::make_shared<Transfer>(owner_->core->mailbox(), handler, url.utf8_string(),
                                               id, owner_->core->common_headers));
}

void WebSession::AddCommonHeader(const wxString& name, const wxString& value) {
  if (owner_ != nullptr)
    owner_->core->common_headers.emplace_back(name.utf8_string(), value.utf8_string());
}

void WebSession::Close() {
  if (owner_ != nullptr) owner_->core->Close();
}

}  // namespace installer::net

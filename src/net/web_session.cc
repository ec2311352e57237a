#include "net/web_session.h"

#include "net/session_core.h"
#include "net/transfer.h"

namespace installer::net {

WebSession WebSession::New() { return WebSession(SessionCore::Open()); }

bool WebSession::IsOpened() const { return core_ != nullptr && core_->IsOpened(); }

WebRequest WebSession::CreateRequest(wxEvtHandler* handler, const wxString& url, int id) {
  if (!IsOpened()) return WebRequest();
  return WebRequest(std::make_shared<Transfer>(core_->mailbox(), handler, url.utf8_string(), id,
                                               core_->common_headers));
}

void WebSession::AddCommonHeader(const wxString& name, const wxString& value) {
  if (core_ != nullptr) core_->common_headers.emplace_back(name.utf8_string(), value.utf8_string());
}

void WebSession::Close() {
  if (core_ != nullptr) core_->Close();
}

}  // namespace installer::net

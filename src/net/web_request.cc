/*
 * Forwards each WebRequest call to its shared Transfer; a handle without a transfer ignores
 * setters and answers queries with idle, empty or default values.
 */
#include "net/web_request.h"

#include <utility>

#include "net/transfer.h"

namespace installer::net {

void WebRequest::SetHeader(const wxString& name, const wxString& value) {
  if (transfer_) transfer_->SetHeader(name.utf8_string(), value.utf8_string());
}

void WebRequest::SetHeaderBytes(const wxString& name, std::string value) {
  if (transfer_) transfer_->SetHeader(name.utf8_string(), std::move(value));
}

void WebRequest::SetMethod(const wxString& method) {
  // The method is upper-cased first, so "post" is sent as "POST".
  if (transfer_) transfer_->SetMethod(method.Upper().utf8_string());
}

void WebRequest::SetData(const wxString& text, const wxString& contentType, const wxMBConv& conv) {
  if (!transfer_) return;
  // The body is built from the converted buffer's length rather than a terminating zero.
  const wxCharBuffer bytes = text.mb_str(conv);
  transfer_->SetBody(std::string(bytes.data(), bytes.length()), contentType.utf8_string());
}

// Storage_None is the only storage, so there is nothing to record.
void WebRequest::SetStorage(Storage) {}

void WebRequest::ConsumeDataOnDeliveryThread() {
  if (transfer_) transfer_->ConsumeDataOnDeliveryThread();
}

void WebRequest::Start() {
  if (transfer_) transfer_->Start();
}

void WebRequest::Cancel() {
  if (transfer_) transfer_->Cancel();
}

WebResponse WebRequest::GetResponse() const {
  return transfer_ ? transfer_->response() : WebResponse();
}

// Without a transfer the id is wxID_ANY, the same as CreateRequest's default.
int WebRequest::GetId() const { return transfer_ ? transfer_->id() : wxID_ANY; }

WebRequest::State WebRequest::GetState() const {
  return transfer_ ? transfer_->state() : State_Idle;
}

wxFileOffset WebRequest::GetBytesReceived() const {
  return transfer_ ? static_cast<wxFileOffset>(transfer_->bytes_received()) : 0;
}

WebRequestHandle WebRequest::GetNativeHandle() const {
  return transfer_ ? transfer_->easy() : nullptr;
}

}  // namespace installer::net

#pragma once

#include <wx/filefn.h>
#include <wx/string.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace installer::net {

// Status line and header fields of one response, filled once on the session's delivery
// thread and shared read-only afterwards.
struct WebResponseData {
  int status = 0;
  std::string status_text;
  // The URL that answered. Redirects are never followed, so this is the requested URL.
  std::string url;
  // Header fields in arrival order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
};

// A received response. The body is never kept here: with storage "none" it arrives only
// in data events. A default-constructed response is not valid (IsOk is false).
class WebResponse {
 public:
  WebResponse() = default;
  explicit WebResponse(std::shared_ptr<const WebResponseData> data) : data_(std::move(data)) {}

  bool IsOk() const { return data_ != nullptr; }

  // HTTP status code; 0 when the response is not valid.
  int GetStatus() const;
  wxString GetStatusText() const;
  // The final URL of the response.
  wxString GetURL() const;
  // The value of the named header field; the name is compared case-insensitively, fields
  // repeated in the response are joined with ", ", and an absent field gives "". Values
  // are decoded as UTF-8, or byte for byte as Latin-1 when they are not valid UTF-8.
  wxString GetHeader(const wxString& name) const;
  // The same field's bytes exactly as they arrived, joined the same way. For values that
  // must go back to the server unchanged, such as an entity tag.
  std::string GetHeaderBytes(const wxString& name) const;
  // "Content-Length" as a number; -1 when absent or not a plain decimal.
  wxFileOffset GetContentLength() const;

 private:
  std::shared_ptr<const WebResponseData> data_;
};

}  // namespace installer::net

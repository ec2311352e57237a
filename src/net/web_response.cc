/*
 * Answers WebResponse queries from the shared response data. Repeated header fields are joined,
 * wire bytes are decoded to text, and Content-Length is parsed strictly. An invalid response gives
 * 0, empty text or -1.
 */
#include "net/web_response.h"

#include <strings.h>

#include <cstdint>
#include <limits>

namespace installer::net {

namespace {

wxString FromWire(const std::string& bytes) {
  wxString text = wxString::FromUTF8(bytes.data(), bytes.size());
  // FromUTF8 gives an empty string for invalid UTF-8, so non-empty bytes that decode to nothing
  // are read again as Latin-1, one character per byte.
  if (text.empty() && !bytes.empty()) text = wxString(bytes.data(), wxConvISO8859_1, bytes.size());
  return text;
}

}  // namespace

int WebResponse::GetStatus() const { return data_ ? data_->status : 0; }

wxString WebResponse::GetStatusText() const {
  return data_ ? FromWire(data_->status_text) : wxString();
}

wxString WebResponse::GetURL() const { return data_ ? FromWire(data_->url) : wxString(); }

wxString WebResponse::GetHeader(const wxString& name) const {
  return data_ ? FromWire(GetHeaderBytes(name)) : wxString();
}

std::string WebResponse::GetHeaderBytes(const wxString& name) const {
  if (!data_) return std::string();
  const std::string wanted = name.utf8_string();
  std::string joined;
  bool found = false;
  for (const auto& [field, value] : data_->headers) {
    // Comparing sizes first skips strcasecmp for names of different length; a match then needs
    // every byte equal, ignoring ASCII case.
    if (field.size() != wanted.size() || strcasecmp(field.c_str(), wanted.c_str()) != 0) continue;
    if (found) joined += ", ";
    joined += value;
    found = true;
  }
  return joined;
}

wxFileOffset WebResponse::GetContentLength() const {
  const std::string text = GetHeader("Content-Length").utf8_string();
  if (text.empty()) return -1;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Rejects a value before multiplying would pass the largest wxFileOffset, so an oversized
    // number gives -1 instead of wrapping; with a 64-bit offset, any 20-digit length fails.
    if (value >
        (static_cast<std::uint64_t>(std::numeric_limits<wxFileOffset>::max()) - digit) / 10) {
      return -1;
    }
    value = value * 10 + digit;
  }
  return static_cast<wxFileOffset>(value);
}

}  // namespace installer::net

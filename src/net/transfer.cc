#include "net/transfer.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "net/session_core.h"
#include "net/web_request_event.h"

namespace installer::net {

namespace {

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

wxString Utf8(const char* text) { return wxString::FromUTF8(text); }

}  // namespace

// One received body chunk, owned by the data event (and its clones) that carries it.
struct Transfer::Chunk {
  std::shared_ptr<Transfer> owner;
  std::unique_ptr<char[]> buffer;
  std::size_t capacity = 0;

  ~Chunk() {
    if (owner) owner->Recycle(std::move(buffer), capacity);
  }
};

Transfer::Transfer(std::shared_ptr<Mailbox> mailbox, wxEvtHandler* handler, std::string url, int id,
                   std::vector<Header> headers)
    : mailbox_(std::move(mailbox)),
      handler_(handler),
      url_(std::move(url)),
      id_(id),
      headers_(std::move(headers)) {}

Transfer::~Transfer() {
  // Never inside a multi handle here: the session holds running transfers.
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  curl_slist_free_all(header_list_);
}

void Transfer::SetHeader(std::string name, std::string value) {
  if (state_.load() != WebRequest::State_Idle) return;
  for (auto& header : headers_) {
    if (SameName(header.first, name)) {
      header.second = std::move(value);
      return;
    }
  }
  headers_.emplace_back(std::move(name), std::move(value));
}

void Transfer::SetMethod(std::string method) {
  if (state_.load() == WebRequest::State_Idle) method_ = std::move(method);
}

void Transfer::SetBody(std::string body, std::string content_type) {
  if (state_.load() != WebRequest::State_Idle) return;
  body_ = std::move(body);
  SetHeader("Content-Type", std::move(content_type));
}

void Transfer::ConsumeDataOnDeliveryThread() {
  if (state_.load() == WebRequest::State_Idle && !in_place_) in_place_ = std::make_shared<int>(0);
}

WebResponse Transfer::response() const {
  std::lock_guard lock(mutex_);
  return WebResponse(response_);
}

void Transfer::Queue(wxEvent* event) {
  if (handler_ != nullptr) {
    handler_->QueueEvent(event);
  } else {
    delete event;
  }
}

bool Transfer::Configure() {
  easy_ = curl_easy_init();
  if (easy_ == nullptr) return false;

  std::string method = method_;
  if (method.empty()) method = body_ ? "POST" : "GET";
  for (const auto& [name, value] : headers_) {
    // "Name;" is libcurl's way of sending a field with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* list = curl_slist_append(header_list_, line.c_str());
    if (list == nullptr) return false;
    header_list_ = list;
  }
  // libcurl would otherwise wait for "100 Continue" before sending a large body.
  curl_slist* list = curl_slist_append(header_list_, "Expect:");
  if (list == nullptr) return false;
  header_list_ = list;

  bool ok = curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  ok = ok && curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  const std::size_t buffer = in_place_ ? kInPlaceReceiveBuffer : kReceiveBuffer;
  ok = ok && curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, static_cast<long>(buffer)) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy_, CURLOPT_PRIVATE, this) == CURLE_OK;
  if (method == "GET") {
    ok = ok && curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  } else if (method == "HEAD") {
    ok = ok && curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L) == CURLE_OK;
  } else if (method == "POST") {
    ok = ok && curl_easy_setopt(easy_, CURLOPT_POST, 1L) == CURLE_OK;
  } else {
    ok = ok && curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str()) == CURLE_OK;
  }
  if (body_) {
    ok = ok && curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                                static_cast<curl_off_t>(body_->size())) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy_, CURLOPT_COPYPOSTFIELDS, body_->c_str()) == CURLE_OK;
  }
  return ok;
}

void Transfer::FailToStart(const wxString& reason) {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  state_ = WebRequest::State_Failed;
  Queue(new WebRequestEvent(EVT_WEBREQUEST_STATE, id_, WebRequest::State_Failed,
                            WebRequest(shared_from_this()), WebResponse(), reason));
}

void Transfer::Start() {
  if (state_.load() != WebRequest::State_Idle) return;
  if (!mailbox_->IsOpen()) return FailToStart("the web session is closed");
  if (!Configure()) return FailToStart("the request could not be set up");

  state_ = WebRequest::State_Active;
  auto self = shared_from_this();
  auto* event = new WebRequestEvent(EVT_WEBREQUEST_STATE, id_, WebRequest::State_Active,
                                    WebRequest(self), WebResponse());
  // The transfer begins when the handler is done with this event, so the native handle
  // can still be adjusted while the Active state is handled.
  event->SetHold(std::shared_ptr<const void>(nullptr, [self](const void*) { self->Admit(); }));
  Queue(event);
}

void Transfer::Admit() {
  if (!mailbox_->Post(Mailbox::Command::kAdd, shared_from_this())) Abandon();
}

void Transfer::Cancel() {
  if (state_.load() == WebRequest::State_Idle) {
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      finished_ = true;
    }
    state_ = WebRequest::State_Cancelled;
    Queue(new WebRequestEvent(EVT_WEBREQUEST_STATE, id_, WebRequest::State_Cancelled,
                              WebRequest(shared_from_this()), WebResponse()));
    return;
  }
  if (state_.load() != WebRequest::State_Active) return;
  if (cancel_requested_.exchange(true)) return;
  mailbox_->Post(Mailbox::Command::kCancel, shared_from_this());
}

bool Transfer::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void Transfer::Abandon() {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
  }
  state_ = WebRequest::State_Cancelled;
}

std::shared_ptr<const WebResponseData> Transfer::TakeResponse(long status) {
  // REQUIRES: mutex_ held, delivery thread.
  if (!response_ && status > 0) {
    auto data = std::make_shared<WebResponseData>(incoming_);
    data->status = static_cast<int>(status);
    // Redirects are never followed, so the URL as given is the one that answered. libcurl's
    // effective URL is a normalised spelling of it (dot segments removed, the port without
    // leading zeros, an IP address in its usual form), which callers comparing the answer
    // with their request would take for a redirect.
    data->url = url_;
    response_ = std::move(data);
  }
  return response_;
}

std::size_t Transfer::OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  const std::size_t length = size * count;
  std::string line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  WebResponseData& incoming = transfer->incoming_;
  if (line.compare(0, 5, "HTTP/") == 0) {
    // A new status line (interim, tunnel or final response) starts a new header block.
    incoming = WebResponseData();
    const auto code_start = line.find(' ');
    const auto text_start =
        code_start == std::string::npos ? std::string::npos : line.find(' ', code_start + 1);
    if (text_start != std::string::npos) incoming.status_text = Trim(line.substr(text_start + 1));
  } else if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
    if (!incoming.headers.empty()) incoming.headers.back().second += " " + Trim(line);
  } else if (const auto colon = line.find(':'); colon != std::string::npos && colon > 0) {
    incoming.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
  }
  return length;
}

std::size_t Transfer::OnWrite(char* data, std::size_t size, std::size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  const std::size_t length = size * count;
  // A short count makes libcurl abort; Finish then reports Cancelled.
  if (transfer->cancel_requested_.load()) return 0;
  if (length == 0) return 0;
  if (transfer->in_place_) return transfer->DeliverInPlace(data, length);

  std::unique_ptr<char[]> buffer;
  std::shared_ptr<const WebResponseData> response;
  bool pause_after = false;
  {
    std::lock_guard lock(transfer->mutex_);
    if (transfer->chunks_out_ >= kChunksInFlight) {
      // The handler is behind; libcurl keeps this chunk and stops reading until Recycle
      // resumes the transfer.
      transfer->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // At the limit, pause before libcurl reads again rather than after (a refused chunk
    // would be copied and kept by libcurl until the transfer resumes).
    pause_after = ++transfer->chunks_out_ >= kChunksInFlight;
    if (pause_after) transfer->paused_ = true;
    if (length <= kChunkSize && !transfer->spare_chunks_.empty()) {
      buffer = std::move(transfer->spare_chunks_.back());
      transfer->spare_chunks_.pop_back();
    }
    long status = 0;
    curl_easy_getinfo(transfer->easy_, CURLINFO_RESPONSE_CODE, &status);
    response = transfer->TakeResponse(status);
  }
  auto chunk = std::make_shared<Chunk>();
  chunk->owner = transfer->shared_from_this();
  chunk->capacity = length <= kChunkSize ? kChunkSize : length;
  chunk->buffer =
      buffer ? std::move(buffer) : std::make_unique_for_overwrite<char[]>(chunk->capacity);
  std::memcpy(chunk->buffer.get(), data, length);
  transfer->received_ += length;

  auto* event = new WebRequestEvent(EVT_WEBREQUEST_DATA, transfer->id_, WebRequest::State_Active,
                                    WebRequest(chunk->owner), WebResponse(response));
  const char* bytes = chunk->buffer.get();
  event->SetDataBuffer(std::move(chunk), bytes, length);
  transfer->Queue(event);
  if (pause_after) curl_easy_pause(transfer->easy_, CURLPAUSE_RECV);
  return length;
}

// Delivery thread. No copy, no chunk storage and no pause: the handler is done with the
// chunk when its QueueEvent returns.
std::size_t Transfer::DeliverInPlace(const char* data, std::size_t length) {
  std::shared_ptr<const WebResponseData> response;
  {
    std::lock_guard lock(mutex_);
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    response = TakeResponse(status);
  }
  received_ += length;
  auto* event = new WebRequestEvent(EVT_WEBREQUEST_DATA, id_, WebRequest::State_Active,
                                    WebRequest(shared_from_this()), WebResponse(response));
  event->SetDataBuffer(in_place_, data, length);
  Queue(event);
  // libcurl reuses its buffer once this returns: an event still alive would read other
  // bytes later, which no caller may ever see.
  if (in_place_.use_count() != 1) std::abort();
  return length;
}

void Transfer::Recycle(std::unique_ptr<char[]> buffer, std::size_t capacity) {
  bool resume = false;
  {
    std::lock_guard lock(mutex_);
    if (buffer && capacity == kChunkSize &&
        spare_chunks_.size() < static_cast<std::size_t>(kChunksInFlight)) {
      spare_chunks_.push_back(std::move(buffer));
    }
    --chunks_out_;
    if (paused_ && chunks_out_ <= kChunksInFlight / 2) {
      paused_ = false;
      resume = true;
    }
  }
  if (resume) mailbox_->Post(Mailbox::Command::kResume, shared_from_this());
}

void Transfer::Finish(CURLcode code) {
  long status = 0;
  long tunnel_status = 0;
  if (easy_ != nullptr) {
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &tunnel_status);
  }
  // A proxy that refuses the HTTPS tunnel answers the CONNECT; that answer is the response.
  const bool tunnel_refused = status == 0 && tunnel_status >= 400;
  std::shared_ptr<const WebResponseData> response;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    response = TakeResponse(tunnel_refused ? tunnel_status : status);
  }
  const int http_status = response ? response->status : 0;

  WebRequest::State state = WebRequest::State_Completed;
  wxString error;
  if (cancel_requested_.load()) {
    state = WebRequest::State_Cancelled;
  } else if (code == CURLE_OK || tunnel_refused) {
    if (http_status == 401 || http_status == 407) {
      state = WebRequest::State_Unauthorized;
      error = response->status_text.empty() ? wxString("Unauthorized")
                                            : wxString::FromUTF8(response->status_text);
    } else if (http_status == 0) {
      state = WebRequest::State_Failed;
      error = "no HTTP response";
    } else if (http_status >= 400) {
      state = WebRequest::State_Failed;
      error = wxString::Format("Error: %s (%d)", wxString::FromUTF8(response->status_text),
                               http_status);
    }
  } else {
    state = WebRequest::State_Failed;
    error = Utf8(error_[0] != '\0' ? error_ : curl_easy_strerror(code));
  }
  state_ = state;
  Queue(new WebRequestEvent(EVT_WEBREQUEST_STATE, id_, state, WebRequest(shared_from_this()),
                            WebResponse(response), error));
}

}  // namespace installer::net

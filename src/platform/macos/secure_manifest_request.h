#pragma once

#include "net/web_request.h"

namespace installer {

// Makes a started request refuse HTTP redirects: a 3xx answer becomes its final response
// and nothing else is fetched. Call it while the request's Active state is handled, before
// the transfer begins. False when the request has no native handle (not started).
bool SecureManifestRequest(const net::WebRequest& request);

}  // namespace installer

#pragma once

namespace installer::net {

// True when the HTTP back end can speak HTTPS (libcurl built with TLS and the https scheme).
bool WebBackendAvailable();

}  // namespace installer::net

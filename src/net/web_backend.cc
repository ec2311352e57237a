/*
 * Reports whether the linked libcurl supports TLS and lists the https protocol.
 */
#include "net/web_backend.h"

#include <curl/curl.h>

#include <cstring>

namespace installer::net {

bool WebBackendAvailable() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) return false;
  // The protocol list ends with a null entry; a missing list falls through to false.
  for (const char* const* protocol = info->protocols; protocol && *protocol; ++protocol) {
    if (std::strcmp(*protocol, "https") == 0) return true;
  }
  return false;
}

}  // namespace installer::net

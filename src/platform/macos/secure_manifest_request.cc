#include "platform/macos/secure_manifest_request.h"

#include <curl/curl.h>

namespace installer {

bool SecureManifestRequest(const net::WebRequest& request) {
  CURL* easy = static_cast<CURL*>(request.GetNativeHandle());
  if (easy == nullptr) return false;
  return curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 0L) == CURLE_OK;
}

}  // namespace installer

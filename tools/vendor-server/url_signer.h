#pragma once

#include <cstdint>
#include <string>

namespace installer::vendor_server {

// Signs artifact paths with an HMAC-SHA256 under a secret drawn at start-up, so signed
// URLs of one server run are worthless to the next. A signature is
// "<expiry in Unix seconds>-<64 hex digits>", which fits the client's signature alphabet
// (letters, digits and "-").
class UrlSigner {
 public:
  UrlSigner();

  std::string Sign(const std::string& path, std::int64_t expires_at) const;
  // True when `signature` was made by this signer for `path` and has not expired at `now`.
  bool Verify(const std::string& path, const std::string& signature, std::int64_t now) const;

 private:
  std::string Mac(const std::string& path, const std::string& expiry) const;

  unsigned char secret_[32];
};

}  // namespace installer::vendor_server

/*
 * Signs and checks artifact paths with an HMAC-SHA256 over the path and an expiry time. Sign
 * renders the expiry in decimal and appends the MAC of the path and that text. Verify splits a
 * signature at its first dash, checks that the expiry is all digits, recomputes the MAC for the
 * same path, compares in constant time and only then checks the expiry against `now`.
 */
#include "url_signer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace installer::vendor_server {

UrlSigner::UrlSigner() {
  // Construction throws when no random bytes are available, so a signer never runs with an
  // unfilled secret.
  if (RAND_bytes(secret_, sizeof secret_) != 1) throw std::runtime_error("no random secret");
}

std::string UrlSigner::Mac(const std::string& path, const std::string& expiry) const {
  // The newline separates path from expiry in the signed message.
  const std::string message = path + "\n" + expiry;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret_, sizeof secret_,
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[mac[i] >> 4];
    hex += kHex[mac[i] & 15];
  }
  return hex;
}

std::string UrlSigner::Sign(const std::string& path, std::int64_t expires_at) const {
  const std::string expiry = std::to_string(expires_at);
  return expiry + "-" + Mac(path, expiry);
}

bool UrlSigner::Verify(const std::string& path, const std::string& signature,
                       std::int64_t now) const {
  const auto dash = signature.find('-');
  // At most 18 digits before the dash keeps the expiry within range for std::stoll below.
  if (dash == 0 || dash == std::string::npos || dash > 18) return false;
  const std::string expiry = signature.substr(0, dash);
  for (char c : expiry) {
    if (c < '0' || c > '9') return false;
  }
  const std::string expected = Mac(path, expiry);
  const std::string given = signature.substr(dash + 1);
  // The length is compared first; CRYPTO_memcmp then takes the same time wherever the bytes
  // differ. Uppercase hex never matches the lowercase MAC.
  if (given.size() != expected.size() ||
      CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
    return false;
  }
  // A signature is still valid in the very second it expires.
  return std::stoll(expiry) >= now;
}

}  // namespace installer::vendor_server

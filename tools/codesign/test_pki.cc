/*
 * Generates a throwaway certificate hierarchy for signing tests with OpenSSL. MakeTestPki makes
 * two self-signed roots with the same name but different keys, intermediates under them with and
 * without the intermediate marker, and leaves that vary team, markers, issuer, validity or usage.
 * Issue builds every certificate, and Leaf writes each leaf's private key and its two-certificate
 * chain as PEM. Every key is a fresh P-256 key and every serial random, so each run yields a new
 * PKI.
 */
#include "codesign/test_pki.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/types.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "common/durable_file.h"

namespace installer::codesign {
namespace {

namespace fs = std::filesystem;

// kIntermediateMarker goes on the marked intermediates and kApplicationMarker on leaves given the
// application profile; AddMarker writes both.
constexpr const char* kIntermediateMarker = "1.2.840.113635.100.6.2.6";
constexpr const char* kApplicationMarker = "1.2.840.113635.100.6.1.13";
// Seconds per day; Profile offsets are seconds relative to now, e.g. 825 * kDay = 71,280,000.
constexpr long kDay = 24 * 60 * 60;

// Deleters for unique_ptr, so keys and certificates are freed on every path, including when
// Require throws.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void Require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key NewKey() {
  Key key(EVP_EC_gen("P-256"));
  Require(key != nullptr, "key generation failed");
  return key;
}

// The context names issuer and subject so "hash" can be computed from the certificate's public key
// and "keyid" taken from the issuer's; Issue therefore sets the public key before adding
// extensions.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  Require(extension != nullptr && X509_add_ext(cert, extension, -1) == 1, "extension");
  X509_EXTENSION_free(extension);
}

// A marker extension: the OID with an ASN.1 NULL as its value.
void AddMarker(X509* cert, const char* oid) {
  // Only dotted numbers are accepted (no_name = 1); the extension is added as non-critical.
  ASN1_OBJECT* object = OBJ_txt2obj(oid, 1);
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  static const unsigned char kNull[] = {0x05, 0x00};
  Require(object != nullptr && value != nullptr && ASN1_OCTET_STRING_set(value, kNull, 2) == 1,
          "marker");
  X509_EXTENSION* extension = X509_EXTENSION_create_by_OBJ(nullptr, object, 0, value);
  Require(extension != nullptr && X509_add_ext(cert, extension, -1) == 1, "marker");
  X509_EXTENSION_free(extension);
  ASN1_OCTET_STRING_free(value);
  ASN1_OBJECT_free(object);
}

struct Subject {
  const char* common_name;
  const char* unit = nullptr;
};

// The defaults describe a code-signing end entity without marker, valid from a day ago to 825 days
// ahead, so a fresh certificate is valid at once.
struct Profile {
  bool ca = false;
  const char* marker = nullptr;
  const char* usage = "codeSigning";
  long not_before = -kDay;
  long not_after = 825 * kDay;
};

// A certificate for `key`, issued by `issuer` with `issuer_key` (itself when both are null).
Cert Issue(const Subject& subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
           const Profile& profile) {
  Cert cert(X509_new());
  Require(cert != nullptr && X509_set_version(cert.get(), 2) == 1, "certificate");
  unsigned char serial[16];
  Require(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps the 128-bit serial positive as an ASN.1 INTEGER: a first byte 0xC3
  // becomes 0x43.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Kestrana Test"), -1, -1, 0);
  if (subject.unit != nullptr) {
    X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(subject.unit), -1, -1, 0);
  }
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(subject.common_name), -1, -1,
                             0);
  // Without an issuer the certificate signs itself: its issuer name is its own subject and its own
  // key signs it below.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), profile.not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), profile.not_after);
  X509_set_pubkey(cert.get(), key);
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  // CA certificates may only sign certificates and revocation lists; end entities may only sign,
  // with the extended usage taken from the profile.
  if (profile.ca) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert.get(), signer, NID_ext_key_usage, profile.usage);
  }
  if (profile.marker != nullptr) AddMarker(cert.get(), profile.marker);
  Require(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0,
          "signing");
  return cert;
}

// The memory BIO owns the PEM text, so it is copied out before BIO_free.
std::string Pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

std::string Pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The key is written as unencrypted PEM; Leaf stores it with mode 0600.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

// Replaces the file whole with `mode`, whatever the umask or an earlier file's mode: a key
// that other local users could read would let them sign code the tests trust.
void Write(const fs::path& path, const std::string& text, mode_t mode) {
  Require(DurableReplace(path, text, mode), "cannot write a file");
}

// The key is made first because the certificate needs it; the certificate is filled in afterwards.
struct Authority {
  Key key;
  Cert cert;
};

Authority Root(const char* name) {
  Authority root{NewKey(), nullptr};
  root.cert =
      Issue({name}, root.key.get(), nullptr, nullptr, {.ca = true, .not_after = 3650 * kDay});
  return root;
}

// Issued and signed by `root`, valid for 3000 days, carrying `marker` only when it is not null.
Authority Intermediate(const char* name, const Authority& root, const char* marker) {
  Authority authority{NewKey(), nullptr};
  authority.cert = Issue({name}, authority.key.get(), root.cert.get(), root.key.get(),
                         {.ca = true, .marker = marker, .not_after = 3000 * kDay});
  return authority;
}

// The chain file holds the leaf, then its issuer, never the root.
void Leaf(const fs::path& folder, const char* name, const Authority& issuer, const char* unit,
          Profile profile) {
  const Key key = NewKey();
  const std::string common_name = std::string("Developer ID Application: ") + name;
  const Cert cert =
      Issue({common_name.c_str(), unit}, key.get(), issuer.cert.get(), issuer.key.get(), profile);
  Write(folder / (std::string(name) + ".key"), Pem(key.get()), 0600);
  Write(folder / (std::string(name) + ".chain.pem"), Pem(cert.get()) + Pem(issuer.cert.get()),
        0644);
}

}  // namespace

void MakeTestPki(const fs::path& folder) {
  fs::create_directories(folder);
  const Authority root = Root("Kestrana Test Root CA");
  const Authority foreign_root = Root("Kestrana Test Root CA");  // same name, other key
  const Authority intermediate =
      Intermediate("Kestrana Test Developer ID CA", root, kIntermediateMarker);
  const Authority plain = Intermediate("Kestrana Test Plain CA", root, nullptr);
  // Same name and marker as the good intermediate but under foreign_root, so only the keys tell
  // the two chains apart.
  const Authority foreign =
      Intermediate("Kestrana Test Developer ID CA", foreign_root, kIntermediateMarker);
  const Profile application{.marker = kApplicationMarker};
  Leaf(folder, "developer", intermediate, "H3N8W2R6TD", application);
  Leaf(folder, "other-team", intermediate, "Q7V4M9K2XZ", application);
  // An empty profile: no application marker, otherwise the defaults.
  Leaf(folder, "no-leaf-marker", intermediate, "H3N8W2R6TD", {});
  Leaf(folder, "no-intermediate-marker", plain, "H3N8W2R6TD", application);
  Leaf(folder, "foreign", foreign, "H3N8W2R6TD", application);
  // Valid from 730 to 365 days ago, so expired for a year.
  Leaf(folder, "expired", intermediate, "H3N8W2R6TD",
       {.marker = kApplicationMarker, .not_before = -730 * kDay, .not_after = -365 * kDay});
  // E-mail protection replaces the code-signing extended usage.
  Leaf(folder, "no-code-signing", intermediate, "H3N8W2R6TD",
       {.marker = kApplicationMarker, .usage = "emailProtection"});
  Write(folder / "foreign-root.pem", Pem(foreign_root.cert.get()), 0644);
  // Last, so a build that sees root.pem sees a complete PKI.
  Write(folder / "root.pem", Pem(root.cert.get()), 0644);
}

}  // namespace installer::codesign

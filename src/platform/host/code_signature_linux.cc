/*
 * Signs and validates bundles and single executables with OpenSSL CMS. Signing walks a bundle
 * through a held folder descriptor, hashes every member into sorted CodeResources records, builds
 * a code directory binding those digests, and writes CodeResources and a signature blob; a single
 * executable gets the blob appended after its bytes, with any earlier blob cut off. Validation
 * runs the reverse: it reads the blob, parses the code directory strictly, verifies the CMS and
 * the signer chain against one anchor and the parsed requirement, compares fresh digests of every
 * member with the seal, then recurses into nested code up to a fixed depth. Both text formats use
 * lower-case hex, so each value has one spelling and the parsers refuse anything the formatters
 * would not write.
 */
#include "platform/host/code_signature.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/durable_file.h"
#include "common/unique_fd.h"
#include "platform/host/held_tree.h"
#include "platform/host/sha256_digest.h"

namespace installer::host {
namespace {

namespace fs = std::filesystem;

// Both text formats begin with a versioned header line; the parsers strip it with TakePrefix and
// refuse any text that does not start with it.
constexpr std::string_view kResourcesHeader = "velmora-code-resources 1\n";
constexpr std::string_view kDirectoryHeader = "velmora-code-directory 1\n";
// DigestPrefix reads in blocks of this size (256 KiB), with one buffer allocated per digest rather
// than per read.
constexpr std::size_t kBlockBytes = 262144;
// Limit in bytes on the identifier, team and executable name in a code directory, and on each
// quoted text in a requirement.
constexpr std::size_t kTextFieldLimit = 255;
constexpr std::size_t kRequirementLimit = 4096;
// CheckCode starts at depth 0 and each nested level adds one, so at most five levels are checked
// before anything deeper is refused.
constexpr int kNestingLimit = 4;
// CollectMembers skips both signature files, so the seal never covers itself.
constexpr const char* kResourcesPath = "Contents/_CodeSignature/CodeResources";
constexpr const char* kSignaturePath = "Contents/_CodeSignature/CodeSignature";
constexpr const char* kInfoPath = "Contents/Info.plist";
// Folders whose direct members are code that must be valid in its own right.
constexpr const char* kNestedCodeFolders[] = {"Contents/Helpers/", "Contents/Frameworks/",
                                              "Contents/PlugIns/"};

// ---- text helpers ----

std::string Hex(std::string_view bytes) {
  // Each byte becomes two lower-case digits, high nibble first: byte 0x3c gives "3c".
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  return text;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Lower-case hex only, so every value has one spelling.
std::optional<std::string> Unhex(std::string_view text, std::size_t byte_limit) {
  // Empty or odd-length text, or more than byte_limit decoded bytes, is refused before any digit
  // is read; for a member path of up to 4096 bytes, 8192 digits is the most accepted.
  if (text.empty() || text.size() % 2 != 0 || text.size() / 2 > byte_limit) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = HexDigit(text[i]);
    const int low = HexDigit(text[i + 1]);
    // An upper-case digit fails here, because HexDigit knows only 0-9 and a-f.
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

// A SHA-256 has 32 bytes, hence exactly 64 lower-case digits.
bool IsDigest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return HexDigit(c) >= 0; });
}

// Splits at single blanks; nothing when a field is empty.
std::optional<std::vector<std::string_view>> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  while (true) {
    const std::size_t blank = line.find(' ');
    const std::string_view field = line.substr(0, blank);
    // A leading, trailing or doubled blank gives an empty field and refuses the line; the check
    // runs before a ninth field is pushed, so a line of nine or more fields is refused, which
    // bounds the work on a long line.
    if (field.empty() || fields.size() == 8) return std::nullopt;
    fields.push_back(field);
    if (blank == std::string_view::npos) return fields;
    line.remove_prefix(blank + 1);
  }
}

// The next '\n'-terminated line of `text`, consumed; nothing when none is left.
std::optional<std::string_view> NextLine(std::string_view& text) {
  // A last line without '\n' is never returned, so both parsers refuse text whose final line is
  // unterminated.
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end + 1);
  return line;
}

// A member path: relative, '/' separated, no empty, "." or ".." component, no NUL.
bool ValidMemberPath(std::string_view path) {
  // A leading slash gives an empty first component, and a trailing or doubled slash an empty later
  // one, so absolute and unnormalised paths fail the same test: "a//b" fails, "a/b" passes.
  if (path.empty() || path.size() > kMemberPathLimit) return false;
  if (path.find('\0') != std::string_view::npos) return false;
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

// from_chars takes no leading blank and no base prefix, and no sign for unsigned types; overflow
// gives an error, and the end check refuses trailing text, so "0644x" gives nothing.
template <typename Number>
std::optional<Number> ParseNumber(std::string_view text, int base) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// ---- files ----

struct Sha256Context {
  // On a failed allocation or initialisation the context is freed and construction throws;
  // EVP_MD_CTX_free accepts null, so the null case can take the same path.
  Sha256Context() : context(EVP_MD_CTX_new()) {
    if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(context);
      throw std::runtime_error("SHA-256 unavailable");
    }
  }
  ~Sha256Context() { EVP_MD_CTX_free(context); }
  // Copying is deleted because two copies would free the same context.
  Sha256Context(const Sha256Context&) = delete;
  Sha256Context& operator=(const Sha256Context&) = delete;
  void Update(const void* data, std::size_t size) { EVP_DigestUpdate(context, data, size); }
  // Finalises the digest; each use in this file calls it once, at the end.
  std::string Raw() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    return std::string(reinterpret_cast<const char*>(digest), length);
  }
  EVP_MD_CTX* context;
};

// A one-shot raw 32-byte digest; callers apply Hex before comparing with values in the text
// formats.
std::string RawSha256(std::string_view bytes) {
  Sha256Context digest;
  digest.Update(bytes.data(), bytes.size());
  return digest.Raw();
}

// Reads exactly `size` bytes at `offset`.
bool ReadAt(int fd, std::uint64_t offset, char* out, std::size_t size) {
  // Loops because pread may return fewer bytes than asked; EINTR is retried, while end of file (0)
  // or any other error fails, so a file that shrank below offset plus size gives false.
  std::size_t done = 0;
  while (done < size) {
    const ssize_t count = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  return true;
}

// Hex SHA-256 of the first `length` bytes of `fd`, in 256 KiB blocks.
std::optional<std::string> DigestPrefix(int fd, std::uint64_t length) {
  Sha256Context digest;
  std::unique_ptr<char[]> buffer(new char[kBlockBytes]);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // The last block is the remainder: a 600 KiB prefix is read as 256, 256 and 88 KiB.
  for (std::uint64_t offset = 0; offset < length;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBlockBytes, length - offset));
    if (!ReadAt(fd, offset, buffer.get(), want)) return std::nullopt;
    digest.Update(buffer.get(), want);
    offset += want;
  }
  return Hex(digest.Raw());
}

// `fd` when it is a regular file, with its status; an empty descriptor otherwise.
UniqueFd IfRegular(UniqueFd fd, struct stat& status) {
  // status is filled only when fstat runs on a valid descriptor; a failed fstat or any type other
  // than a regular file gives the empty result.
  if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  return fd;
}

UniqueFd OpenRegular(const fs::path& path, struct stat& status) {
  // O_NOFOLLOW makes opening a final link fail, so a link is refused like any other non-regular
  // file.
  return IfRegular(UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)), status);
}

// The whole regular file `relative` below the held folder `root`, refused beyond `limit` bytes
// or through a link.
std::optional<std::string> ReadSmallFileBelow(int root, std::string_view relative,
                                              std::uint64_t limit) {
  struct stat status {};
  // O_NONBLOCK is asked for so that opening a FIFO at this path does not wait for a writer;
  // IfRegular refuses it right after.
  const UniqueFd fd = IfRegular(UniqueFd(OpenBelow(root, relative, O_RDONLY | O_NONBLOCK)), status);
  // The size comes from fstat of the descriptor that is then read, so the limit applies to the
  // file actually read; if it shrinks afterwards, ReadAt fails.
  if (!fd.valid() || static_cast<std::uint64_t>(status.st_size) > limit) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
  if (!ReadAt(fd.get(), 0, bytes.data(), bytes.size())) return std::nullopt;
  return bytes;
}

// Every member of the held bundle folder but the two signature files, sorted by path. Each
// regular file is hashed once, on every core; with `written`, its digest is taken from there
// instead and nothing is read. Nothing when a member cannot be read or is of another type.
std::optional<std::vector<ResourceRecord>> CollectMembers(int bundle,
                                                          const FileDigests* written = nullptr) {
  std::vector<ResourceRecord> records;
  // The pool's number of each hashed file, by record: the records stay in walk order until the
  // digests are in, whichever thread hashed which file.
  std::vector<std::pair<std::size_t, std::size_t>> hashed;
  // The pool is only created when file contents must be read, and is given a flag that nothing
  // here ever sets.
  const std::atomic<bool> never_cancelled{false};
  std::optional<DigestPool> pool;
  if (written == nullptr) pool.emplace(never_cancelled);
  bool readable = true;
  // Each refused member makes the callback return false and also clears readable, so the result is
  // refused whatever end the walk reports.
  const WalkEnd end = WalkHeldTree(bundle, [&](const TreeEntry& entry) {
    if (entry.relative == kResourcesPath || entry.relative == kSignaturePath) return true;
    // A path ValidMemberPath refuses could not be read back from CodeResources, so it refuses the
    // whole bundle, as does passing the record limit.
    if (!ValidMemberPath(entry.relative) || records.size() >= kResourceRecordLimit) {
      return readable = false;
    }
    ResourceRecord record;
    record.path = entry.relative;
    // Only the permission bits are sealed; the file type is carried by record.type.
    record.mode = entry.status.st_mode & 07777;
    if (S_ISDIR(entry.status.st_mode)) {
      record.type = 'd';
    } else if (S_ISLNK(entry.status.st_mode)) {
      record.type = 'l';
      // The buffer has one byte more than the limit, so a target of exactly 4096 bytes is told
      // apart from a longer, truncated one: a result of 4097 means too long.
      std::string target(kMemberPathLimit + 1, '\0');
      const ssize_t length =
          ::readlinkat(entry.folder, entry.name.c_str(), target.data(), target.size());
      if (length <= 0 || static_cast<std::size_t>(length) > kMemberPathLimit) {
        return readable = false;
      }
      target.resize(static_cast<std::size_t>(length));
      record.value = target;
    } else if (S_ISREG(entry.status.st_mode)) {
      record.type = 'f';
      // With `written`, the digest recorded when the file was written stands in for reading it,
      // and a regular file not named there refuses the copy.
      if (written != nullptr) {
        const auto digest = written->find(entry.relative);
        if (digest == written->end()) return readable = false;
        record.value = digest->second;
      } else {
        struct stat opened {};
        UniqueFd fd = IfRegular(UniqueFd(::openat(entry.folder, entry.name.c_str(),
                                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)),
                                opened);
        // The inode comparison makes sure the file opened by name is the one the walk examined,
        // not one put in its place between the two.
        if (!fd.valid() || opened.st_ino != entry.status.st_ino) return readable = false;
        // records.size() is the index this record is about to take, so the pair links the pool's
        // number for the file to its record.
        hashed.emplace_back(records.size(),
                            pool->Add(std::move(fd), static_cast<std::uint64_t>(opened.st_size)));
        // Stops queuing more files as soon as the pool reports a failure.
        if (pool->Failed()) return readable = false;
      }
    } else {
      return readable = false;
    }
    records.push_back(std::move(record));
    return true;
  });
  // Both tests are needed: the walk can end early by itself, or a member can have been refused.
  if (end != WalkEnd::kDone || !readable) return std::nullopt;
  if (pool) {
    DigestPool::Outcome outcome = pool->Finish();
    if (outcome.failure != DigestPool::Failure::kNone) return std::nullopt;
    for (const auto& [record, number] : hashed) {
      records[record].value = std::move(outcome.digests[number]);
    }
  }
  // Sorting by std::string's byte order gives the order ParseCodeResources demands, so the
  // formatted records read back, and SameRecords can compare by index.
  std::sort(records.begin(), records.end(),
            [](const ResourceRecord& a, const ResourceRecord& b) { return a.path < b.path; });
  return records;
}

// Whether the members present are exactly those sealed, in the same order.
bool SameRecords(const std::vector<ResourceRecord>& present,
                 const std::vector<ResourceRecord>& sealed) {
  // Both lists are sorted by path, so an extra, missing or changed member shows up as a size
  // difference or as a mismatch at some index.
  if (present.size() != sealed.size()) return false;
  for (std::size_t i = 0; i < present.size(); ++i) {
    const ResourceRecord& a = present[i];
    const ResourceRecord& b = sealed[i];
    if (a.path != b.path || a.type != b.type || a.mode != b.mode || a.value != b.value) {
      return false;
    }
  }
  return true;
}

const ResourceRecord* FindRecord(const std::vector<ResourceRecord>& records,
                                 std::string_view path) {
  // Binary search needs records sorted by path; CollectMembers sorts them and ParseCodeResources
  // refuses any other order.
  const auto it = std::lower_bound(
      records.begin(), records.end(), path,
      [](const ResourceRecord& record, std::string_view key) { return record.path < key; });
  return it != records.end() && it->path == path ? &*it : nullptr;
}

// ---- OpenSSL ----

template <typename T, void (*Free)(T*)>
struct Deleter {
  // Binds an OpenSSL free function into a unique_ptr deleter type, so each OpenSSL object below is
  // freed on every return path.
  void operator()(T* object) const { Free(object); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using Object = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;

// Frees each certificate in the stack and then the stack itself.
void FreeCertStack(STACK_OF(X509) * stack) { sk_X509_pop_free(stack, X509_free); }
using CertStack = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeCertStack>>;

Bio MemoryBio(std::string_view bytes) {
  // BIO_new_mem_buf reads the bytes in place without copying them, so the viewed text must outlive
  // the returned Bio.
  return Bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// Every certificate of a PEM text, in order.
CertStack ReadCertificates(std::string_view pem) {
  // Reading stops at the first block that is not a certificate; clearing the error queue drops the
  // error that this final, failed read leaves behind.
  CertStack certs(sk_X509_new_null());
  const Bio bio = MemoryBio(pem);
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    sk_X509_push(certs.get(), cert);
  }
  ERR_clear_error();
  return certs;
}

// The first organisational unit of the subject, as UTF-8.
std::optional<std::string> OrganisationalUnit(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  // Passing -1 starts the search before the first entry, so with several OU entries the one with
  // the lowest index is used.
  const int index = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
  if (index < 0) return std::nullopt;
  unsigned char* text = nullptr;
  // ASN1_STRING_to_UTF8 allocates the converted text, which is freed with OPENSSL_free once it has
  // been copied.
  const int length =
      ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
  if (length < 0) return std::nullopt;
  std::string unit(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
  OPENSSL_free(text);
  return unit;
}

bool HasField(X509* cert, const std::string& oid) {
  // OBJ_txt2obj with 1 accepts only dotted numbers, not names; only the presence of the extension
  // is tested, never its value.
  const Object object(OBJ_txt2obj(oid.c_str(), 1));
  return object != nullptr && X509_get_ext_by_OBJ(cert, object.get(), -1) >= 0;
}

bool HasCodeSigningUsage(X509* cert) {
  // The leaf must carry an extended key usage extension that lists code signing; without the flag
  // test, a leaf with no such extension would report every usage.
  return (X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) != 0 &&
         (X509_get_extended_key_usage(cert) & XKU_CODE_SIGN) != 0;
}

// The CMS over `code_directory` is intact, made by one signer whose chain ends at the
// anchor, and that signer and the code directory satisfy `requirement`.
bool CheckSignature(std::string_view code_directory, std::string_view cms_der,
                    const CodeDirectory& directory, const CodeRequirement& requirement,
                    std::string_view anchor_pem) {
  const Bio der = MemoryBio(cms_der);
  const Cms cms(d2i_CMS_bio(der.get(), nullptr));
  // Only SignedData is accepted; any other CMS content type refuses the signature.
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return false;
  ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
  if (content != nullptr && *content != nullptr) return false;  // must be detached
  // With exactly one signer, the leaf checked below is the one whose signature covers the code
  // directory.
  if (sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1) return false;
  const Bio data = MemoryBio(code_directory);
  // CMS_NO_SIGNER_CERT_VERIFY limits CMS_verify to the signature over the supplied code directory,
  // so the chain is built below against the single anchor only; CMS_BINARY keeps line endings in
  // the bytes unchanged.
  if (CMS_verify(cms.get(), nullptr, nullptr, data.get(), nullptr,
                 CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    return false;
  }
  const CertStack signers(CMS_get0_signers(cms.get()));
  if (!signers || sk_X509_num(signers.get()) != 1) return false;
  X509* leaf = sk_X509_value(signers.get(), 0);
  // CMS_get0_signers does not take references; keep the stack from freeing them.
  for (int i = 0; i < sk_X509_num(signers.get()); ++i) X509_up_ref(sk_X509_value(signers.get(), i));

  // The anchor text must hold exactly one certificate, and it is the only certificate the store
  // trusts.
  const CertStack anchors = ReadCertificates(anchor_pem);
  if (sk_X509_num(anchors.get()) != 1) return false;
  X509* anchor = sk_X509_value(anchors.get(), 0);
  const Store store(X509_STORE_new());
  if (!store || X509_STORE_add_cert(store.get(), anchor) != 1) return false;
  // Certificates carried in the CMS serve only as untrusted intermediates for building the chain.
  const CertStack untrusted(CMS_get1_certs(cms.get()));
  const StoreContext context(X509_STORE_CTX_new());
  if (!context || X509_STORE_CTX_init(context.get(), store.get(), leaf, untrusted.get()) != 1) {
    return false;
  }
  // With no other time set, X509_verify_cert also checks each certificate's validity period
  // against the current time.
  if (X509_verify_cert(context.get()) != 1) return false;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
  const int length = sk_X509_num(chain);
  // The chain must hold at least a leaf and one certificate above it and must end at the given
  // anchor; a leaf that is itself the anchor gives a chain of length 1 and fails.
  if (length < 2 || X509_cmp(sk_X509_value(chain, length - 1), anchor) != 0) return false;
  if (!HasCodeSigningUsage(leaf)) return false;

  const std::optional<std::string> unit = OrganisationalUnit(leaf);
  if (!unit || *unit != directory.team_id) return false;
  // Certificate 1 is the one directly above the leaf; in a two-certificate chain it is the anchor
  // itself.
  for (const std::string& oid : requirement.intermediate_fields) {
    if (!HasField(sk_X509_value(chain, 1), oid)) return false;
  }
  for (const std::string& oid : requirement.leaf_fields) {
    if (!HasField(leaf, oid)) return false;
  }
  // Each required unit must equal the leaf's first OU, which by now also equals the team id in the
  // code directory.
  for (const std::string& wanted : requirement.leaf_units) {
    if (*unit != wanted) return false;
  }
  // Likewise, each required identifier must equal the identifier in the signed code directory.
  for (const std::string& wanted : requirement.identifiers) {
    if (directory.identifier != wanted) return false;
  }
  return true;
}

// The first certificate of the chain is shifted off as the leaf, and the rest go into the CMS as
// extra certificates the validator uses to build the chain.
std::string CmsDer(std::string_view code_directory, const SigningIdentity& signer) {
  const Bio key_bio = MemoryBio(signer.key_pem);
  const Key key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  CertStack chain = ReadCertificates(signer.chain_pem);
  if (!key || sk_X509_num(chain.get()) < 1) throw std::runtime_error("unreadable signing identity");
  const Cert leaf(sk_X509_shift(chain.get()));
  // The key is checked against the leaf before signing, so a mismatched identity fails here with a
  // clear message.
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    throw std::runtime_error("the key does not belong to the leaf certificate");
  }
  const Bio data = MemoryBio(code_directory);
  // CMS_DETACHED keeps the code directory out of the CMS, as CheckSignature demands; CMS_BINARY
  // matches the verification flags, and CMS_NOSMIMECAP omits the S/MIME capabilities attribute.
  const Cms cms(CMS_sign(leaf.get(), key.get(), chain.get(), data.get(),
                         CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP));
  if (!cms) throw std::runtime_error("CMS signing failed");
  const Bio out(BIO_new(BIO_s_mem()));
  if (i2d_CMS_bio(out.get(), cms.get()) != 1) throw std::runtime_error("CMS encoding failed");
  char* bytes = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied into the string
  // before the BIO is freed.
  const long size = BIO_get_mem_data(out.get(), &bytes);
  return std::string(bytes, static_cast<std::size_t>(size));
}

// The team id of a signer: its leaf's organisational unit.
std::string TeamOf(const SigningIdentity& signer) {
  // TeamOf and CheckSignature both read the first OU of the leaf, so a directory signed here
  // carries the team id the check expects.
  const CertStack chain = ReadCertificates(signer.chain_pem);
  if (sk_X509_num(chain.get()) < 1) throw std::runtime_error("unreadable certificate chain");
  const std::optional<std::string> unit = OrganisationalUnit(sk_X509_value(chain.get(), 0));
  if (!unit) throw std::runtime_error("the leaf certificate names no team");
  return *unit;
}

std::string Nonce() {
  // 16 random bytes give the 32 hex digits ParseCodeDirectory requires.
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
  return Hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// A code directory of `identifier` for the signer's team, signed now with a fresh nonce.
CodeDirectory NewCodeDirectory(bool bundle, const std::string& identifier,
                               const SigningIdentity& signer) {
  CodeDirectory directory;
  directory.bundle = bundle;
  directory.identifier = identifier;
  directory.team_id = TeamOf(signer);
  // std::time gives whole seconds since the epoch, which is never negative here, as the parser
  // requires.
  directory.signing_time = static_cast<std::int64_t>(std::time(nullptr));
  directory.nonce = Nonce();
  return directory;
}

// The blob of `directory`: its text and the CMS over it.
std::string SignedBlob(const CodeDirectory& directory, const SigningIdentity& signer) {
  // The CMS is made over exactly the formatted text that goes into the blob, so the validator
  // verifies the same bytes it parses.
  const std::string text = FormatCodeDirectory(directory);
  return FormatSignatureBlob(text, CmsDer(text, signer));
}

void WriteFile(const fs::path& path, std::string_view bytes, mode_t mode) {
  // A false result from DurableReplace becomes a system_error carrying the current errno.
  if (!DurableReplace(path, bytes, mode)) {
    throw std::system_error(errno, std::generic_category(), "cannot write " + path.native());
  }
}

// ---- validation ----

bool CheckCode(int fd, const CodeRequirement& requirement, std::string_view anchor_pem, int depth);

// The blob at the end of the open file; nothing when there is none.
std::optional<SignatureBlob> ReadBlob(int fd, std::uint64_t size) {
  // Reads at most the largest possible blob from the end, 4096 + 262144 + 16 = 266256 bytes, or
  // the whole file when it is smaller; ParseSignatureTail then finds the exact blob inside that
  // tail.
  const std::uint64_t tail_size =
      std::min<std::uint64_t>(size, kCodeDirectoryLimit + kCmsLimit + kTrailerSize);
  std::string tail(static_cast<std::size_t>(tail_size), '\0');
  // size - tail_size cannot underflow, because tail_size is at most size.
  if (!ReadAt(fd, size - tail_size, tail.data(), tail.size())) return std::nullopt;
  return ParseSignatureTail(tail, size);
}

// The code directory of a single executable's blob whose signature satisfies `requirement`;
// what remains is to compare the executable's digest with it.
std::optional<CodeDirectory> SignedExecutableDirectory(const std::optional<SignatureBlob>& blob,
                                                       const CodeRequirement& requirement,
                                                       std::string_view anchor_pem) {
  // A directory of kind bundle is refused here, so a bundle's blob never validates a single
  // executable.
  if (!blob) return std::nullopt;
  std::optional<CodeDirectory> directory = ParseCodeDirectory(blob->code_directory);
  if (!directory || directory->bundle ||
      !CheckSignature(blob->code_directory, blob->cms, *directory, requirement, anchor_pem)) {
    return std::nullopt;
  }
  return directory;
}

bool CheckExecutable(int fd, const struct stat& status, const CodeRequirement& requirement,
                     std::string_view anchor_pem) {
  const std::optional<SignatureBlob> blob =
      ReadBlob(fd, static_cast<std::uint64_t>(status.st_size));
  const std::optional<CodeDirectory> directory =
      SignedExecutableDirectory(blob, requirement, anchor_pem);
  // The digest covers only the payload_size bytes before the blob, the same bytes SignExecutable
  // hashed after cutting off any earlier blob; a failed read gives nothing, which compares
  // unequal.
  return directory && DigestPrefix(fd, blob->payload_size) == directory->executable_sha256;
}

// Nested code directly inside the bundle's code folders: folders and executables.
bool CheckNestedCode(int bundle, const std::vector<ResourceRecord>& records,
                     std::string_view anchor_pem, int depth) {
  const CodeRequirement anchored;  // valid in its own right: anchored, nothing more
  for (const ResourceRecord& record : records) {
    // Only direct members qualify: the path must extend past the folder and hold no further '/',
    // so "Contents/Helpers/Tool" is checked, while "Contents/Helpers/Tool/x" is not.
    for (const std::string_view folder : kNestedCodeFolders) {
      if (record.path.size() <= folder.size() ||
          record.path.compare(0, folder.size(), folder) != 0 ||
          record.path.find('/', folder.size()) != std::string::npos) {
        continue;
      }
      // Folders are checked as bundles and regular files with any execute bit as executables;
      // links and other files are left to the seal alone.
      const bool code = record.type == 'd' || (record.type == 'f' && (record.mode & 0111) != 0);
      if (!code) continue;
      // The nested code is opened through the held bundle descriptor, on the tree whose seal was
      // just compared.
      const UniqueFd nested(OpenBelow(bundle, record.path, O_RDONLY | O_NONBLOCK));
      // Nested code only has to chain to the same anchor; the outer requirement is not passed on.
      if (!nested.valid() || !CheckCode(nested.get(), anchored, anchor_pem, depth + 1)) {
        return false;
      }
    }
  }
  return true;
}

bool CheckBundle(int bundle, const CodeRequirement& requirement, std::string_view anchor_pem,
                 int depth) {
  // The bundle's signature file holds nothing but the blob, so it can be no larger than the
  // largest blob.
  const std::optional<std::string> signature =
      ReadSmallFileBelow(bundle, kSignaturePath, kCodeDirectoryLimit + kCmsLimit + kTrailerSize);
  if (!signature) return false;
  const std::optional<SignatureBlob> blob = ParseSignatureTail(*signature, signature->size());
  // A payload size of 0 means the file is exactly the blob, with nothing before it.
  if (!blob || blob->payload_size != 0) return false;
  const std::optional<CodeDirectory> directory = ParseCodeDirectory(blob->code_directory);
  if (!directory || !directory->bundle) return false;
  // The signature is checked before CodeResources is read, so nothing in the seal is relied on
  // until the directory that names its digest is verified.
  if (!CheckSignature(blob->code_directory, blob->cms, *directory, requirement, anchor_pem)) {
    return false;
  }
  const std::optional<std::string> resources =
      ReadSmallFileBelow(bundle, kResourcesPath, kCodeResourcesLimit);
  // The digest of CodeResources must match the signed directory before its records are parsed.
  if (!resources || Hex(RawSha256(*resources)) != directory->resources_sha256) return false;
  const std::optional<std::vector<ResourceRecord>> sealed = ParseCodeResources(*resources);
  if (!sealed) return false;
  const std::optional<std::vector<ResourceRecord>> present = CollectMembers(bundle);
  // Any member added, removed or changed since signing, including its mode or link target, makes
  // the two lists differ.
  if (!present || !SameRecords(*present, *sealed)) return false;
  const ResourceRecord* info = FindRecord(*sealed, kInfoPath);
  const ResourceRecord* main = FindRecord(*sealed, "Contents/MacOS/" + directory->executable);
  // Info.plist and the main executable must be sealed regular files with exactly the digests the
  // signed directory names, which ties the directory to this seal.
  if (info == nullptr || info->type != 'f' || info->value != directory->info_sha256) return false;
  if (main == nullptr || main->type != 'f' || main->value != directory->executable_sha256) {
    return false;
  }
  // Nested code is found in the sealed records, which at this point equal the ones present.
  return CheckNestedCode(bundle, *sealed, anchor_pem, depth);
}

// The code held open as `fd`: a bundle folder or a signed executable.
bool CheckCode(int fd, const CodeRequirement& requirement, std::string_view anchor_pem, int depth) {
  if (depth > kNestingLimit) return false;
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  // The descriptor's type decides the format: a folder is read as a bundle, a regular file as an
  // executable with a blob appended; any other type fails.
  if (S_ISDIR(status.st_mode)) return CheckBundle(fd, requirement, anchor_pem, depth);
  if (S_ISREG(status.st_mode)) return CheckExecutable(fd, status, requirement, anchor_pem);
  return false;
}

// Opens code at `path`: a folder or a regular file, not followed when a link; anything else is
// never opened.
UniqueFd OpenCode(const fs::path& path) {
  // lstat examines the path itself, so a link is refused before open; if the entry is replaced
  // between the two calls, O_NOFOLLOW still refuses a link and O_NONBLOCK keeps a FIFO from
  // blocking.
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 ||
      !(S_ISDIR(status.st_mode) || S_ISREG(status.st_mode))) {
    return {};
  }
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// Quoted text of a requirement: no quote, no control character.
std::optional<std::string> TakeQuoted(std::string_view& text) {
  // The value ends at the next quote, with no escapes, and may hold at most kTextFieldLimit bytes:
  // "abc" in quotes gives abc and consumes five characters.
  if (text.empty() || text.front() != '"') return std::nullopt;
  const std::size_t end = text.find('"', 1);
  if (end == std::string_view::npos || end - 1 > kTextFieldLimit) return std::nullopt;
  std::string value(text.substr(1, end - 1));
  for (const char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  text.remove_prefix(end + 1);
  return value;
}

// Digits separated by single dots, beginning and ending with a digit: "1.2.840" passes, while
// ".1", "1..2" and "1." fail.
bool ValidOid(std::string_view oid) {
  if (oid.empty() || oid.size() > 64) return false;
  bool digit_before = false;
  for (const char c : oid) {
    if (c >= '0' && c <= '9') {
      digit_before = true;
    } else if (c == '.' && digit_before) {
      digit_before = false;
    } else {
      return false;
    }
  }
  return digit_before;
}

bool TakePrefix(std::string_view& text, std::string_view prefix) {
  // The text is consumed only on a match, so a failed attempt leaves it intact for the next
  // alternative.
  if (text.substr(0, prefix.size()) != prefix) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// "[field.OID] exists" after "certificate 1" or "certificate leaf".
bool TakeFieldClause(std::string_view& text, std::vector<std::string>& fields) {
  // The OID is everything before the first "] exists", so any stray text inside the brackets fails
  // ValidOid; 8 is the length of "] exists".
  const std::size_t close = text.find("] exists");
  if (close == std::string_view::npos) return false;
  const std::string_view oid = text.substr(0, close);
  if (!ValidOid(oid)) return false;
  fields.emplace_back(oid);
  text.remove_prefix(close + 8);
  return true;
}

}  // namespace

// ---- formats ----

std::string FormatCodeResources(const std::vector<ResourceRecord>& records) {
  // Records are written in the order given; callers pass them sorted, because the parser refuses
  // any other order.
  std::string text(kResourcesHeader);
  for (const ResourceRecord& record : records) {
    char mode[8];
    // The mode is written as four octal digits, 0755 for rwxr-xr-x, the width ParseCodeResources
    // requires; the mask keeps it within 7777.
    std::snprintf(mode, sizeof mode, "%04o", record.mode & 07777);
    text += record.type;
    text += ' ';
    text += mode;
    text += ' ';
    // Folders get "-", while link targets and every path are hex-encoded, so a blank or newline in
    // a name cannot split a line; file values are already hex digests.
    text += record.type == 'd' ? "-" : record.type == 'l' ? Hex(record.value) : record.value;
    text += ' ';
    text += Hex(record.path);
    text += '\n';
  }
  return text;
}

std::optional<std::vector<ResourceRecord>> ParseCodeResources(std::string_view text) {
  // The size limit is checked on the raw text before any parsing.
  if (text.size() > kCodeResourcesLimit || !TakePrefix(text, kResourcesHeader)) return std::nullopt;
  std::vector<ResourceRecord> records;
  while (!text.empty()) {
    const std::optional<std::string_view> line = NextLine(text);
    // A final line without '\n' refuses the text, as does any record past the limit.
    if (!line || records.size() >= kResourceRecordLimit) return std::nullopt;
    const auto fields = Fields(*line);
    // Exactly four fields, a one-character type and a four-character mode; parsing the mode as
    // octal then refuses digits 8 and 9.
    if (!fields || fields->size() != 4 || (*fields)[0].size() != 1 || (*fields)[1].size() != 4) {
      return std::nullopt;
    }
    ResourceRecord record;
    record.type = (*fields)[0][0];
    const auto mode = ParseNumber<std::uint32_t>((*fields)[1], 8);
    std::optional<std::string> path = Unhex((*fields)[3], kMemberPathLimit);
    if (!mode || !path || !ValidMemberPath(*path)) return std::nullopt;
    record.mode = *mode;
    record.path = std::move(*path);
    const std::string_view value = (*fields)[2];
    if (record.type == 'd') {
      if (value != "-") return std::nullopt;
    } else if (record.type == 'f') {
      if (!IsDigest(value)) return std::nullopt;
      record.value = value;
    } else if (record.type == 'l') {
      std::optional<std::string> target = Unhex(value, kMemberPathLimit);
      // A link target must decode and hold no NUL, matching what CollectMembers reads with
      // readlinkat.
      if (!target || target->find('\0') != std::string::npos) return std::nullopt;
      record.value = std::move(*target);
    } else {
      return std::nullopt;
    }
    // Paths must strictly increase, which refuses duplicates and misordered lines alike: "a" then
    // "a" fails, and so does "b" then "a".
    if (!records.empty() && !(records.back().path < record.path)) return std::nullopt;
    records.push_back(std::move(record));
  }
  return records;
}

std::string FormatCodeDirectory(const CodeDirectory& d) {
  std::string text(kDirectoryHeader);
  // The text is eight lines in a fixed key order; text fields are hex, so they hold no blank or
  // newline, and an executable writes "-" in every bundle-only place.
  text += std::string("kind ") + (d.bundle ? "bundle" : "executable") + "\n";
  text += "identifier " + Hex(d.identifier) + "\n";
  text += "team " + Hex(d.team_id) + "\n";
  text += "signing-time " + std::to_string(d.signing_time) + "\n";
  text += "nonce " + d.nonce + "\n";
  text += "resources " + (d.bundle ? d.resources_sha256 : "-") + "\n";
  text += "info " + (d.bundle ? d.info_sha256 : "-") + "\n";
  // The executable line carries two values: the hex name, or "-", and then the digest.
  text += "executable " + (d.bundle ? Hex(d.executable) : "-") + " " + d.executable_sha256 + "\n";
  return text;
}

std::optional<CodeDirectory> ParseCodeDirectory(std::string_view text) {
  // Every key must appear once, in this order, with nothing after the eighth line, so a directory
  // has one spelling and its SHA-256 serves as a stable identity.
  if (text.size() > kCodeDirectoryLimit || !TakePrefix(text, kDirectoryHeader)) return std::nullopt;
  static constexpr const char* kKeys[] = {"kind",  "identifier", "team", "signing-time",
                                          "nonce", "resources",  "info", "executable"};
  // values[i] holds the fields that follow key i on its line.
  std::vector<std::string_view> values[std::size(kKeys)];
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    const std::optional<std::string_view> line = NextLine(text);
    if (!line) return std::nullopt;
    const auto fields = Fields(*line);
    if (!fields || (*fields)[0] != kKeys[i]) return std::nullopt;
    values[i].assign(fields->begin() + 1, fields->end());
    // Only the executable line (index 7) takes two values; every other line takes exactly one.
    if (values[i].size() != (i == 7 ? 2u : 1u)) return std::nullopt;
  }
  if (!text.empty()) return std::nullopt;
  CodeDirectory d;
  if (values[0][0] != "bundle" && values[0][0] != "executable") return std::nullopt;
  d.bundle = values[0][0] == "bundle";
  std::optional<std::string> identifier = Unhex(values[1][0], kTextFieldLimit);
  std::optional<std::string> team = Unhex(values[2][0], kTextFieldLimit);
  const auto time = ParseNumber<std::int64_t>(values[3][0], 10);
  // Leading zeros are refused so that each time has one spelling: "0" passes and "007" fails; the
  // sign test below refuses negative times.
  const bool one_spelling = values[3][0].size() == 1 || values[3][0][0] != '0';
  if (!identifier || !team || !time || *time < 0 || !one_spelling) return std::nullopt;
  d.identifier = std::move(*identifier);
  d.team_id = std::move(*team);
  d.signing_time = *time;
  d.nonce = values[4][0];
  // The nonce must be exactly 32 lower-case digits that decode to 16 bytes.
  if (d.nonce.size() != 32 || !Unhex(d.nonce, 16)) return std::nullopt;
  if (!IsDigest(values[7][1])) return std::nullopt;
  d.executable_sha256 = values[7][1];
  if (d.bundle) {
    std::optional<std::string> executable = Unhex(values[7][0], kTextFieldLimit);
    // A bundle's main executable name must be one valid path component, the same rule SignBundle
    // enforces when signing.
    if (!IsDigest(values[5][0]) || !IsDigest(values[6][0]) || !executable ||
        !ValidMemberPath(*executable) || executable->find('/') != std::string::npos) {
      return std::nullopt;
    }
    d.resources_sha256 = values[5][0];
    d.info_sha256 = values[6][0];
    d.executable = std::move(*executable);
  } else if (values[5][0] != "-" || values[6][0] != "-" || values[7][0] != "-") {
    return std::nullopt;
  }
  return d;
}

std::optional<SignatureBlob> ParseSignatureTail(std::string_view tail, std::uint64_t file_size) {
  // The tail can be no longer than the file it came from, which keeps payload_size below from
  // underflowing.
  if (tail.size() < kTrailerSize || tail.size() > file_size) return std::nullopt;
  const std::string_view trailer = tail.substr(tail.size() - kTrailerSize);
  // Only the first eight trailer bytes are the magic; bytes 8-11 and 12-15 are the two big-endian
  // lengths.
  if (trailer.substr(0, kSignatureMagic.size()) != kSignatureMagic) return std::nullopt;
  auto be32 = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
      value = value << 8 | static_cast<unsigned char>(trailer[at + i]);
    return value;
  };
  const std::uint32_t directory_size = be32(8);
  const std::uint32_t cms_size = be32(12);
  // Both parts must be non-empty and within their limits, so their sum stays small and cannot
  // overflow.
  if (directory_size == 0 || directory_size > kCodeDirectoryLimit || cms_size == 0 ||
      cms_size > kCmsLimit) {
    return std::nullopt;
  }
  const std::size_t blob_size = std::size_t{directory_size} + cms_size + kTrailerSize;
  // A tail too short for the blob it announces is refused rather than read past.
  if (blob_size > tail.size()) return std::nullopt;
  SignatureBlob blob;
  // Everything before the blob is payload: a 10000-byte file with a 3000-byte directory and a
  // 2000-byte CMS has 10000 - 5016 = 4984 payload bytes.
  blob.payload_size = file_size - blob_size;
  const std::string_view body = tail.substr(tail.size() - blob_size);
  blob.code_directory = body.substr(0, directory_size);
  blob.cms = body.substr(directory_size, cms_size);
  return blob;
}

std::string FormatSignatureBlob(std::string_view code_directory, std::string_view cms) {
  std::string blob;
  blob.append(code_directory);
  blob.append(cms);
  blob.append(kSignatureMagic);
  // Each length is written as four big-endian bytes, the layout ParseSignatureTail reads back.
  for (const std::size_t size : {code_directory.size(), cms.size()}) {
    for (int shift = 24; shift >= 0; shift -= 8) blob += static_cast<char>(size >> shift & 0xff);
  }
  return blob;
}

std::optional<CodeRequirement> ParseCodeRequirement(std::string_view text) {
  // With nothing after this literal, the requirement has no clauses and demands only a chain to
  // the anchor, like the default one CheckNestedCode uses.
  if (text.size() > kRequirementLimit || !TakePrefix(text, "anchor apple generic")) {
    return std::nullopt;
  }
  CodeRequirement requirement;
  while (!text.empty()) {
    // Each clause must be introduced by exactly " and ", so a doubled or trailing separator
    // refuses the whole text.
    if (!TakePrefix(text, " and ")) return std::nullopt;
    bool taken = false;
    // The alternatives are tried in order, and a clause that matches none leaves taken false,
    // which refuses the text.
    if (TakePrefix(text, "certificate 1[field.")) {
      taken = TakeFieldClause(text, requirement.intermediate_fields);
    } else if (TakePrefix(text, "certificate leaf[field.")) {
      taken = TakeFieldClause(text, requirement.leaf_fields);
    } else if (TakePrefix(text, "certificate leaf[subject.OU] = ")) {
      std::optional<std::string> unit = TakeQuoted(text);
      if (unit) requirement.leaf_units.push_back(std::move(*unit));
      taken = unit.has_value();
    } else if (TakePrefix(text, "identifier ")) {
      std::optional<std::string> identifier = TakeQuoted(text);
      if (identifier) requirement.identifiers.push_back(std::move(*identifier));
      taken = identifier.has_value();
    }
    if (!taken) return std::nullopt;
  }
  return requirement;
}

// ---- signing ----

void SignBundle(const fs::path& bundle, const std::string& executable,
                const std::string& identifier, const SigningIdentity& signer) {
  // The name is joined under Contents/MacOS and written into the directory, so it must be one
  // component that ParseCodeDirectory accepts.
  if (!ValidMemberPath(executable) || executable.find('/') != std::string::npos) {
    throw std::runtime_error("the executable name must be one path component");
  }
  const fs::path folder = bundle / "Contents/_CodeSignature";
  // The _CodeSignature folder is itself a sealed member, so it is created and given mode 0755
  // before the walk records it.
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  // Any earlier signature files are removed before a new seal is made.
  fs::remove(bundle / kResourcesPath);
  fs::remove(bundle / kSignaturePath);
  // O_DIRECTORY and O_NOFOLLOW refuse a bundle path that is a link or not a folder.
  const UniqueFd held(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const std::optional<std::vector<ResourceRecord>> records =
      held.valid() ? CollectMembers(held.get()) : std::nullopt;
  if (!records) throw std::runtime_error("cannot read every member of " + bundle.native());
  const ResourceRecord* info = FindRecord(*records, kInfoPath);
  const ResourceRecord* main = FindRecord(*records, "Contents/MacOS/" + executable);
  // Both must be sealed regular files, because their digests go into the directory.
  if (info == nullptr || info->type != 'f' || main == nullptr || main->type != 'f') {
    throw std::runtime_error("the bundle needs Contents/Info.plist and its executable");
  }
  const std::string resources = FormatCodeResources(*records);
  CodeDirectory directory = NewCodeDirectory(true, identifier, signer);
  directory.resources_sha256 = Hex(RawSha256(resources));
  directory.info_sha256 = info->value;
  directory.executable = executable;
  directory.executable_sha256 = main->value;
  // Every step that can throw in signing runs before the first write.
  const std::string blob = SignedBlob(directory, signer);
  // CodeResources is written before the signature that names its digest.
  WriteFile(bundle / kResourcesPath, resources, 0644);
  WriteFile(bundle / kSignaturePath, blob, 0644);
}

void SignExecutable(const fs::path& path, const std::string& identifier,
                    const SigningIdentity& signer) {
  struct stat status {};
  const UniqueFd fd = OpenRegular(path, status);
  if (!fd.valid()) throw std::runtime_error("cannot open " + path.native());
  // The whole file is read into memory, sized by fstat of the opened descriptor.
  std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
  if (!ReadAt(fd.get(), 0, bytes.data(), bytes.size())) {
    throw std::runtime_error("cannot read " + path.native());
  }
  // Signing again replaces the earlier signature.
  if (const auto earlier = ParseSignatureTail(bytes, bytes.size())) {
    // Cutting at payload_size drops the old blob, so the new digest covers the bytes the validator
    // will hash.
    bytes.resize(static_cast<std::size_t>(earlier->payload_size));
  }
  CodeDirectory directory = NewCodeDirectory(false, identifier, signer);
  directory.executable_sha256 = Hex(RawSha256(bytes));
  bytes += SignedBlob(directory, signer);
  // The file keeps its own permission bits.
  WriteFile(path, bytes, status.st_mode & 07777);
}

// ---- validation entry points ----

bool CheckCodeValidity(const fs::path& path, std::string_view requirement,
                       std::string_view anchor_pem) {
  // OpenCode refuses a link, or anything other than a folder or regular file, before any check
  // runs.
  const UniqueFd code = OpenCode(path);
  return code.valid() && CheckCodeValidityAt(code.get(), requirement, anchor_pem);
}

bool CheckCodeValidityAt(int fd, std::string_view requirement, std::string_view anchor_pem) {
  // A requirement that cannot be parsed fails validation rather than matching anything.
  const std::optional<CodeRequirement> parsed = ParseCodeRequirement(requirement);
  if (!parsed) return false;
  try {
    return CheckCode(fd, *parsed, anchor_pem, 0);
  } catch (const std::exception&) {
    return false;  // allocation or a file-system error while walking
  }
}

bool CheckExecutableValidity(std::string_view bytes, std::string_view requirement,
                             std::string_view anchor_pem) {
  const std::optional<CodeRequirement> parsed = ParseCodeRequirement(requirement);
  if (!parsed) return false;
  try {
    // The same tail window as ReadBlob, applied to the bytes in memory, so no file is read and
    // exactly the given bytes are checked.
    const std::size_t tail_size =
        std::min<std::size_t>(bytes.size(), kCodeDirectoryLimit + kCmsLimit + kTrailerSize);
    const std::optional<SignatureBlob> blob =
        ParseSignatureTail(bytes.substr(bytes.size() - tail_size), bytes.size());
    const std::optional<CodeDirectory> directory =
        SignedExecutableDirectory(blob, *parsed, anchor_pem);
    // payload_size is at most bytes.size(), so the prefix taken is always in range.
    return directory &&
           Hex(RawSha256(bytes.substr(0, blob->payload_size))) == directory->executable_sha256;
  } catch (const std::exception&) {
    return false;  // allocation
  }
}

std::optional<std::string> SealedResourcesOfCopyAt(int bundle, const FileDigests& written) {
  try {
    // Only CodeResources is read here, because its digest is the result; every other regular file
    // is checked only against `written`.
    const std::optional<std::string> resources =
        ReadSmallFileBelow(bundle, kResourcesPath, kCodeResourcesLimit);
    if (!resources) return std::nullopt;
    // The seal read back is the one written.
    std::string digest = Hex(RawSha256(*resources));
    // A copy without a recorded digest for CodeResources is refused.
    const auto copied = written.find(kResourcesPath);
    if (copied == written.end() || copied->second != digest) return std::nullopt;
    const std::optional<std::vector<ResourceRecord>> sealed = ParseCodeResources(*resources);
    if (!sealed) return std::nullopt;
    // Digests come from `written`, so file contents are not read again, while types, modes and
    // link targets are still taken from the tree.
    const std::optional<std::vector<ResourceRecord>> present = CollectMembers(bundle, &written);
    if (!present || !SameRecords(*present, *sealed)) return std::nullopt;
    // The result is hex, the same form as resources_sha256 in a code directory, ready for the
    // caller's comparison.
    return digest;
  } catch (const std::exception&) {
    return std::nullopt;  // allocation or a file-system error while walking
  }
}

std::optional<std::string> ReadUniqueCodeIdentity(const fs::path& path) {
  const UniqueFd code = OpenCode(path);
  if (!code.valid()) return std::nullopt;
  return ReadUniqueCodeIdentityAt(code.get());
}

std::optional<std::string> ReadUniqueCodeIdentityAt(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  std::optional<SignatureBlob> blob;
  // The descriptor's type decides where the blob is read, as in CheckCode; the CMS and the digests
  // are never checked.
  if (S_ISDIR(status.st_mode)) {
    const std::optional<std::string> signature =
        ReadSmallFileBelow(fd, kSignaturePath, kCodeDirectoryLimit + kCmsLimit + kTrailerSize);
    if (signature) blob = ParseSignatureTail(*signature, signature->size());
  } else if (S_ISREG(status.st_mode)) {
    blob = ReadBlob(fd, static_cast<std::uint64_t>(status.st_size));
  }
  // The code directory must still parse, so a blob with a malformed directory has no identity.
  if (!blob || !ParseCodeDirectory(blob->code_directory)) return std::nullopt;
  // The identity is the raw 32 bytes, not hex like the digests inside the formats.
  return RawSha256(blob->code_directory);
}

}  // namespace installer::host

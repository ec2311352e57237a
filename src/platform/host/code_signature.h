#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Code signatures on OpenSSL CMS and X.509.
//
// A bundle is sealed by two files in Contents/_CodeSignature:
//   CodeResources  every other member of the bundle, one line each, sorted by path:
//                  "<type> <mode> <value> <path-hex>" with type d (folder, value "-"),
//                  f (regular file, value its SHA-256) or l (link, value its target in hex);
//   CodeSignature  a signature blob with an empty payload.
// A single executable carries the blob after its own bytes. A blob is
//   code directory | DER CMS SignedData (detached, over the code directory) | trailer,
// the trailer being the magic "VLMCSIG1" and the two lengths as 32-bit big-endian numbers.
// The code directory binds identifier, team id, signing time, a random nonce and the
// digests of CodeResources, Info.plist and the main executable. Its SHA-256 is the unique
// code identity, so signing unchanged content again gives a new identity.
namespace installer::host {

inline constexpr std::string_view kSignatureMagic = "VLMCSIG1";
inline constexpr std::size_t kTrailerSize = 16;
inline constexpr std::size_t kCodeDirectoryLimit = 4096;
inline constexpr std::size_t kCmsLimit = 256 * 1024;
inline constexpr std::uint64_t kCodeResourcesLimit = 64ull * 1024 * 1024;
inline constexpr std::size_t kResourceRecordLimit = 1000000;
inline constexpr std::size_t kMemberPathLimit = 4096;

// One sealed member of a bundle.
struct ResourceRecord {
  char type = 'f';         // 'd', 'f' or 'l'
  std::uint32_t mode = 0;  // permission bits (07777)
  std::string value;       // hex SHA-256 of a file, target text of a link, empty for a folder
  std::string path;        // relative to the bundle, '/' separated
};

// CodeResources text of sorted records, and its strict reader (nothing on any defect:
// unknown type, bad mode, unsorted or duplicate path, a path that is absolute, empty or
// climbs, text beyond the limits).
std::string FormatCodeResources(const std::vector<ResourceRecord>& records);
std::optional<std::vector<ResourceRecord>> ParseCodeResources(std::string_view text);

struct CodeDirectory {
  bool bundle = true;  // a bundle, or a single executable
  std::string identifier;
  std::string team_id;
  std::int64_t signing_time = 0;  // seconds since the epoch
  std::string nonce;              // 32 hex digits
  std::string resources_sha256;   // bundle only
  std::string info_sha256;        // bundle only
  std::string executable;         // bundle only: path of the main executable in the bundle
  std::string executable_sha256;
};

std::string FormatCodeDirectory(const CodeDirectory& directory);
std::optional<CodeDirectory> ParseCodeDirectory(std::string_view text);

// A blob split into its parts. `payload_size` is the number of bytes before the blob.
struct SignatureBlob {
  std::uint64_t payload_size = 0;
  std::string code_directory;
  std::string cms;
};

// Splits `tail`, the last bytes of a file of `file_size` bytes (at least the whole blob, or
// the whole file), into payload size, code directory and CMS. Nothing when the trailer is
// missing, a length exceeds its limit or the file.
std::optional<SignatureBlob> ParseSignatureTail(std::string_view tail, std::uint64_t file_size);
std::string FormatSignatureBlob(std::string_view code_directory, std::string_view cms);

// A code requirement, in exactly the grammar the product policy writes:
// "anchor apple generic" followed by clauses joined with " and ":
//   certificate 1[field.OID] exists | certificate leaf[field.OID] exists |
//   certificate leaf[subject.OU] = "TEXT" | identifier "TEXT"
struct CodeRequirement {
  std::vector<std::string> intermediate_fields;  // OIDs certificate 1 must carry
  std::vector<std::string> leaf_fields;          // OIDs the leaf must carry
  std::vector<std::string> leaf_units;           // organisational units the leaf must have
  std::vector<std::string> identifiers;          // identifiers the code must have
};
std::optional<CodeRequirement> ParseCodeRequirement(std::string_view text);

// The signer: a private key and its chain (leaf first), both PEM.
struct SigningIdentity {
  std::string key_pem;
  std::string chain_pem;
};

// Seals and signs the bundle at `bundle` whose main executable is Contents/MacOS/`executable`,
// replacing an earlier signature. The team id is the leaf's organisational unit. Throws
// std::runtime_error.
void SignBundle(const std::filesystem::path& bundle, const std::string& executable,
                const std::string& identifier, const SigningIdentity& signer);
// Appends a signature blob to the executable at `path`, replacing an earlier one.
void SignExecutable(const std::filesystem::path& path, const std::string& identifier,
                    const SigningIdentity& signer);

// Strict validation of the code at `path` (a bundle folder or a signed executable) against
// `requirement`, trusting only `anchor_pem`: signature, chain, code-signing usage, every
// member sealed and unchanged, nothing unsealed, and nested code valid in its own right.
// False on any failure.
bool CheckCodeValidity(const std::filesystem::path& path, std::string_view requirement,
                       std::string_view anchor_pem);
// The same for the code held open as `fd` (a bundle folder or an executable): everything is
// read through that descriptor.
bool CheckCodeValidityAt(int fd, std::string_view requirement, std::string_view anchor_pem);

// The same validation for a signed executable held in memory: exactly these bytes are
// checked, so a caller that goes on to use them uses what was checked.
bool CheckExecutableValidity(std::string_view bytes, std::string_view requirement,
                             std::string_view anchor_pem);

// Digests (hex SHA-256) of a bundle's regular files by path below the bundle, '/' separated,
// taken as the files were written.
using FileDigests = std::map<std::string, std::string>;

// The hex SHA-256 of the CodeResources of the held bundle folder, when every other member but
// the code signature is sealed there exactly as it is and `written` gives each regular file's
// digest, CodeResources' own included: a copy whose files were hashed as they were written is
// checked against its seal without reading its contents again. Nothing on any difference, a
// file `written` does not name, or a member that cannot be examined. The signature itself is
// not validated: the caller compares the result with the seal of the bundle it copied.
std::optional<std::string> SealedResourcesOfCopyAt(int bundle, const FileDigests& written);

// The unique code identity (SHA-256 of the code directory, raw bytes) of the signature at
// `path`, without validating it; nothing when there is no readable signature.
std::optional<std::string> ReadUniqueCodeIdentity(const std::filesystem::path& path);
std::optional<std::string> ReadUniqueCodeIdentityAt(int fd);

}  // namespace installer::host

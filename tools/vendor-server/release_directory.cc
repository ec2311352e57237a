/*
 * Reads the release the vendor server offers from "stable.json" in one directory. Load re-reads
 * the file on every call, replaces the origin placeholder, hashes the resulting bytes and, when
 * the text parses, collects the version and one artifact per packages[].files[] entry. Release
 * answers lookups by URL path, by platform, arch and name, or by a package's main file.
 * ArtifactFile maps an artifact's name to a file in the directory only when the name is a plain
 * file name.
 */
#include "release_directory.h"

#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace installer::vendor_server {

namespace {

// 64 MiB: a larger manifest makes Load report nothing.
constexpr std::uintmax_t kManifestReadLimit = 64ull * 1024 * 1024;

std::string UrlPath(const std::string& url) {
  const auto scheme = url.find("://");
  const auto start = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (start == std::string::npos) return "/";
  const auto end = url.find_first_of("?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // expanded again.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// An absent or non-string member reads as an empty string.
std::string StringMember(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Lowercase hex of the digest: 64 characters for SHA-256.
std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// Manifest order decides; a later artifact with the same path is never found here.
const ReleaseArtifact* Release::FindByPath(const std::string& path) const {
  for (const auto& artifact : artifacts) {
    if (artifact.path == path) return &artifact;
  }
  return nullptr;
}

const ReleaseArtifact* Release::Find(const std::string& platform, const std::string& arch,
                                     const std::string& name) const {
  for (const auto& artifact : artifacts) {
    if (artifact.platform == platform && artifact.arch == arch && artifact.name == name) {
      return &artifact;
    }
  }
  return nullptr;
}

// The first artifact of the platform and arch whose role is "installer" or "image" wins at once.
// Otherwise a package with exactly one file yields that file, and one with none or several
// unlabelled files yields nullptr.
const ReleaseArtifact* Release::MainArtifact(const std::string& platform,
                                             const std::string& arch) const {
  const ReleaseArtifact* only = nullptr;
  int count = 0;
  for (const auto& artifact : artifacts) {
    if (artifact.platform != platform || artifact.arch != arch) continue;
    if (artifact.role == "installer" || artifact.role == "image") return &artifact;
    only = &artifact;
    ++count;
  }
  return count == 1 ? only : nullptr;
}

ReleaseDirectory::ReleaseDirectory(std::filesystem::path root, std::string origin)
    : root_(std::move(root)), origin_(std::move(origin)) {}

// Nothing is cached: each call re-reads the file, so a manifest replaced while the server runs
// takes effect on the next request.
std::optional<Release> ReleaseDirectory::Load() const {
  const auto file = root_ / "stable.json";
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
  // A failed size query also fails the limit test, since it reports the largest possible size.
  if (std::filesystem::file_size(file, error) > kManifestReadLimit || error) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  Release release;
  // The placeholder is replaced before hashing, so manifest_sha256 is the hash of exactly the
  // bytes served, the value clients send back to the authorization endpoint.
  release.manifest_text = ReplaceAll(std::move(text), kOriginPlaceholder, origin_);
  release.manifest_sha256 = Sha256Hex(release.manifest_text);
  const auto document = nlohmann::json::parse(release.manifest_text, nullptr, false);
  // Text that does not parse, or is not an object, still yields a Release with its text and hash
  // but no version and no artifacts.
  if (!document.is_object()) return release;
  if (const auto version = document.find("version");
      version != document.end() && version->is_string()) {
    release.version = version->get<std::string>();
  }
  const auto packages = document.find("packages");
  if (packages == document.end() || !packages->is_array()) return release;
  for (const auto& package : *packages) {
    if (!package.is_object()) continue;
    const auto files = package.find("files");
    if (files == package.end() || !files->is_array()) continue;
    for (const auto& entry : *files) {
      if (!entry.is_object()) continue;
      ReleaseArtifact artifact;
      // Platform and arch come from the package, the rest from each file entry; an entry without a
      // url or name is skipped, while missing platform, arch or role become empty strings.
      artifact.platform = StringMember(package, "platform");
      artifact.arch = StringMember(package, "arch");
      artifact.name = StringMember(entry, "name");
      artifact.role = StringMember(entry, "role");
      artifact.url = StringMember(entry, "url");
      if (artifact.url.empty() || artifact.name.empty()) continue;
      artifact.path = UrlPath(artifact.url);
      release.artifacts.push_back(std::move(artifact));
    }
  }
  return release;
}

std::optional<std::filesystem::path> ReleaseDirectory::ArtifactFile(
    const ReleaseArtifact& artifact) const {
  const std::string& name = artifact.name;
  // Refuses any name that could leave the root or serve the manifest itself. The file is looked up
  // by name alone, independent of the path in the artifact's URL.
  if (name.empty() || name == "." || name == ".." || name == "stable.json" ||
      name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return root_ / name;
}

}  // namespace installer::vendor_server

#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace installer::vendor_server {

// One artifact named by the manifest.
struct ReleaseArtifact {
  std::string platform;
  std::string arch;
  std::string name;
  std::string role;
  std::string url;   // as served (origin placeholder replaced)
  std::string path;  // the URL's path, where the artifact is served
};

// The release as the server currently sees it: stable.json is read on every request, so a
// test or the release tool may replace it while the server runs.
struct Release {
  std::string manifest_text;  // exactly the bytes served
  std::string manifest_sha256;
  // Filled when the manifest parses; an unparsable manifest is still served verbatim.
  std::optional<std::string> version;
  std::vector<ReleaseArtifact> artifacts;

  const ReleaseArtifact* FindByPath(const std::string& path) const;
  const ReleaseArtifact* Find(const std::string& platform, const std::string& arch,
                              const std::string& name) const;
  // The file a package is installed from: its "installer" or "image" artifact, or its
  // only one.
  const ReleaseArtifact* MainArtifact(const std::string& platform, const std::string& arch) const;
};

// The manifest text may write the placeholder below for the server's own origin
// ("http://127.0.0.1:PORT"), so a release can be laid out before the port is known.
inline constexpr const char* kOriginPlaceholder = "${ORIGIN}";

class ReleaseDirectory {
 public:
  ReleaseDirectory(std::filesystem::path root, std::string origin);

  // Nothing when stable.json is missing or unreadable.
  std::optional<Release> Load() const;

  // The file of an artifact, when its name is a plain file name inside the directory.
  std::optional<std::filesystem::path> ArtifactFile(const ReleaseArtifact& artifact) const;

  const std::string& origin() const { return origin_; }

 private:
  std::filesystem::path root_;
  std::string origin_;
};

std::string Sha256Hex(const std::string& bytes);

}  // namespace installer::vendor_server

/*
 * Maintains one channel's release manifest in a folder, adding one macOS package at a time.
 * ReadManifest loads "<channel>.json" under a size limit and a strict parse that refuses deep
 * nesting and repeated keys, and returns a null document when the file does not exist.
 * CheckManifest runs only that read, so a bad manifest is refused before any artifact is copied
 * in. WriteManifestEntry reads the file the same way, merges the entry into it and durably
 * replaces the file with the result.
 */
#include "release/release_folder.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "common/durable_file.h"
#include "common/strict_json.h"

namespace installer::release {

namespace fs = std::filesystem;

// Plain concatenation with no checks on the inputs: version "1.2.0" and arch "arm64" give
// "Velmora-1.2.0-arm64.dmg".
std::string ArtifactName(const std::string& version, const std::string& arch) {
  return "Velmora-" + version + "-" + arch + ".dmg";
}

namespace {

// Values inside 17 containers are refused, as the installer refuses them.
constexpr int kRefusedDepth = 17;

// A missing file is not an error but a null document, so the first write for a channel starts from
// nothing; any other stat failure throws.
nlohmann::json ReadManifest(const fs::path& path) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return nlohmann::json();
    throw std::runtime_error("cannot read " + path.string());
  }
  // The size is checked before the buffer is allocated, so at most kManifestLimit (1 MiB) is ever
  // read into memory.
  if (size > kManifestLimit) throw std::runtime_error(path.string() + " is too large");
  std::ifstream in(path, std::ios::binary);
  std::string text(static_cast<std::size_t>(size), '\0');
  // Exactly the stat'd size is read, so a file that shrank since the stat fails the read and
  // throws.
  if (!in.read(text.data(), static_cast<std::streamsize>(size))) {
    throw std::runtime_error("cannot read " + path.string());
  }
  const std::string not_manifest = path.string() + " is not a release manifest";
  nlohmann::json document;
  try {
    // The callbacks throw std::runtime_error, which the catch below does not take, so their
    // specific messages reach the caller; only the library's own parse errors collapse into the
    // plain message.
    document = ParseStrictJson(
        text, kRefusedDepth,
        [&] { throw std::runtime_error(not_manifest + ": nested too deeply"); },
        [&] { throw std::runtime_error(not_manifest + ": a key is repeated"); });
  } catch (const nlohmann::json::exception&) {
    throw std::runtime_error(not_manifest);
  }
  // Only the outer shape is checked: an object with an array "packages"; the package entries
  // themselves are not validated here.
  if (!document.is_object() || !document.contains("packages") || !document["packages"].is_array()) {
    throw std::runtime_error(not_manifest);
  }
  return document;
}

}  // namespace

// The parsed document is discarded; the call exists only for the exceptions it throws.
void CheckManifest(const fs::path& folder, const std::string& channel) {
  ReadManifest(folder / (channel + ".json"));
}

std::string WriteManifestEntry(const fs::path& folder, const PackageEntry& entry) {
  const fs::path path = folder / (entry.channel + ".json");
  nlohmann::json manifest = ReadManifest(path);
  // A manifest for another version or product restarts from an empty package list. For example, a
  // 1.1 manifest with an x86_64 package, given a 1.2 arm64 entry, ends with only the arm64
  // package.
  if (manifest.is_null() || manifest.value("version", "") != entry.version ||
      manifest.value("product", "") != entry.product) {
    manifest = {{"packages", nlohmann::json::array()}};
  }
  // Rebuilds the list keeping every package except macOS ones of the entry's arch, so all such
  // duplicates go; non-object entries are kept unchanged.
  nlohmann::json packages = nlohmann::json::array();
  for (const nlohmann::json& package : manifest["packages"]) {
    if (package.is_object() && package.value("platform", "") == "macos" &&
        package.value("arch", "") == entry.arch) {
      continue;
    }
    packages.push_back(package);
  }
  // The URL keeps the "${ORIGIN}" placeholder, which the vendor server replaces with its own
  // origin when it serves the manifest; role "image" is what the server's MainArtifact selects.
  packages.push_back(
      {{"platform", "macos"},
       {"arch", entry.arch},
       {"minimum_os_version", entry.minimum_os_version},
       {"format", "dmg"},
       {"installed_bytes", entry.installed_bytes},
       {"staging_bytes", entry.staging_bytes},
       {"files",
        {{{"name", entry.artifact_name},
          {"role", "image"},
          {"url", "${ORIGIN}/installer/releases/" + entry.version + "/" + entry.artifact_name},
          {"bytes", entry.bytes},
          {"sha256", entry.sha256}}}}});
  // The top level is rebuilt from scratch, so any other members of the old manifest are dropped,
  // and the new package always comes last in the list.
  manifest = {{"schema_version", 1},
              {"product", entry.product},
              {"version", entry.version},
              {"minimum_installer_version", entry.minimum_installer_version},
              {"packages", packages}};
  // Compact dump; the returned text is exactly the bytes written.
  const std::string text = manifest.dump();
  if (!DurableReplace(path, text, 0644)) {
    // The error code is whatever errno holds after DurableReplace returned false.
    throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
  }
  return text;
}

}  // namespace installer::release

/*
 * Builds the valid sample manifest as nlohmann::json, so tests can edit one field before dumping
 * it to text. SampleFile yields one artifact with a fixed digest and a URL ending in
 * "/<version>/<name>". The package builders choose formats and roles that pass the one-main-file
 * rule. SampleManifest lists the packages in a fixed order that tests index into.
 */
#pragma once

// Well-formed manifests for tests and the benchmark; tests change one field at a time.
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace installer::test {

inline constexpr const char* kDigest =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

inline nlohmann::json SampleFile(const std::string& name, const std::string& role,
                                 const std::string& version = "1.4.0") {
  // The URL embeds the version argument. A manifest given another version must rebuild its files
  // with that version, or their URLs are refused.
  return {{"name", name},
          {"role", role},
          {"url", "https://downloads.example.com/releases/" + version + "/" + name},
          {"bytes", 52428800},
          {"sha256", kDigest}};
}

inline nlohmann::json SampleMacPackage(const std::string& arch) {
  // Each dmg package carries exactly one file, with role "image".
  return {{"platform", "macos"},
          {"arch", arch},
          {"minimum_os_version", "13.3"},
          {"format", "dmg"},
          {"installed_bytes", 209715200},
          {"staging_bytes", 104857600},
          {"files", {SampleFile("Velmora-" + arch + ".dmg", "image")}}};
}

inline nlohmann::json SampleWindowsPackage() {
  // The nsis package has one "installer" and one "data" file.
  return {{"platform", "windows"},
          {"arch", "x64"},
          {"minimum_os_version", "10.0.17763"},
          {"format", "nsis"},
          {"installed_bytes", 209715200},
          {"staging_bytes", 104857600},
          {"files", {SampleFile("Setup.exe", "installer"), SampleFile("payload.7z", "data")}}};
}

// Packages: [0] macos/x86_64, [1] macos/arm64, [2] windows/x64.
inline nlohmann::json SampleManifest() {
  return {{"schema_version", 1},
          {"product", "ordane-morvel"},
          {"version", "1.4.0"},
          {"minimum_installer_version", "0.4.0"},
          {"packages",
           {SampleMacPackage("x86_64"), SampleMacPackage("arm64"), SampleWindowsPackage()}}};
}

// A Windows package with `data_files` extra artifacts, for size limits and speed.
inline nlohmann::json ManifestWithDataFiles(std::size_t data_files) {
  // The names payload-0.7z, payload-1.7z and so on stay distinct from "payload.7z", so the
  // duplicate-name rule keeps them. The package ends up with data_files + 2 files.
  nlohmann::json manifest = SampleManifest();
  nlohmann::json& files = manifest["packages"][2]["files"];
  for (std::size_t i = 0; i < data_files; ++i) {
    files.push_back(SampleFile("payload-" + std::to_string(i) + ".7z", "data"));
  }
  return manifest;
}

}  // namespace installer::test

#pragma once

#include <string>

namespace installer {

// The running machine in the manifest's words.
struct Host {
  std::string platform;    // "macos"; "windows" is the manifest's other platform
  std::string arch;        // "arm64" or "x86_64" on macOS; "x64" on Windows
  std::string os_version;  // product version such as "14.5" or "13.3.1"
};

}  // namespace installer

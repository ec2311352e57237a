#pragma once

#include <optional>
#include <string>

namespace installer::host {

// The platform word of the packages this installer installs.
inline constexpr const char* kHostPlatform = "macos";

// The operating-system product version ("14.0"), or nothing when it cannot be read.
std::optional<std::string> OsProductVersion();

// The machine's architecture in the manifest's words: "arm64" or "x86_64"; another machine
// keeps its own name (so no package matches it), an unreadable one is "".
std::string MachineArch();

}  // namespace installer::host

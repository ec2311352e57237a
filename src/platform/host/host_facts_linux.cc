#include "platform/host/host_facts.h"

#include <sys/utsname.h>

#include <string_view>

namespace installer::host {

std::optional<std::string> OsProductVersion() {
  // The macOS release whose behaviour this host layer provides, fixed at build time.
  constexpr std::string_view kVersion = VELMORA_HOST_OS_VERSION;
  if (kVersion.empty()) return std::nullopt;
  return std::string(kVersion);
}

std::string MachineArch() {
  utsname name{};
  if (uname(&name) != 0) return {};
  const std::string_view machine = name.machine;
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  return std::string(machine);
}

}  // namespace installer::host

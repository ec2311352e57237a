#pragma once

#include <optional>
#include <string>

namespace installer {

// "fresh" without an installed version, "reinstall" for the same version, "upgrade" for an
// older one; raises "downgrade" when the installed version is newer.
std::string CheckInstalledVersion(const std::string& new_version,
                                  const std::optional<std::string>& installed_version);

}  // namespace installer

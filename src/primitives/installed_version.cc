/*
 * Classifies the install from the installed version: none gives "fresh", an equal version
 * "reinstall", an older one "upgrade", a newer one raises "downgrade".
 */
#include "primitives/installed_version.h"

#include "common/preflight_error.h"
#include "manifest/version_rules.h"

namespace installer {

std::string CheckInstalledVersion(const std::string& new_version,
                                  const std::optional<std::string>& installed_version) {
  if (!installed_version) return "fresh";
  // A malformed installed version raises here, before it is compared.
  ValidateVersion(*installed_version, false);
  const int order = CompareVersions(new_version, *installed_version);
  if (order < 0) throw PreflightError("downgrade", "已安装的版本更新，禁止自动降级。");
  return order == 0 ? "reinstall" : "upgrade";
}

}  // namespace installer

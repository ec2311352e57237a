/*
 * Resolves the running executable through the /proc/self/exe link, then derives the bundle's
 * Contents folder by dropping two path components and appends Resources to it; each call reads the
 * link again.
 */
#include "platform/host/bundle_paths.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace installer::host {

std::string ExecutablePath() {
  std::error_code error;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw std::runtime_error("cannot locate the running executable");
  return path.string();
}

std::string BundleContentsDirectory() {
  return std::filesystem::path(ExecutablePath()).parent_path().parent_path().string();
}

std::string BundleResourcesDirectory() { return BundleContentsDirectory() + "/Resources"; }

}  // namespace installer::host

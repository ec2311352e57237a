/*
 * Builds the preflight configuration from an entry and compiled-in vendor values, and locates the
 * file that remembers the user's download-cache directory. MakePreflightOptions reads that file
 * through CacheLocationFile and falls back to the default cache directory.
 */
#include "app/preflight_options.h"

#include <wx/app.h>

#include <cstdint>
#include <string>

#include "common/vendor.h"
#include "manifest/host_support.h"
#include "platform/host/user_directories.h"
#include "preflight/cache_directory.h"

namespace installer {

namespace {

// The manifest request times out after 15 s.
constexpr std::int32_t kManifestTimeoutMs = 15000;

}  // namespace

std::filesystem::path CacheLocationFile() {
  const std::string app_name =
      wxTheApp != nullptr ? std::string(wxTheApp->GetAppName().utf8_str()) : std::string();
  return std::filesystem::path(host::UserDataDirectory(app_name)) / "installer-cache-location.txt";
}

PreflightOptions MakePreflightOptions(const EntryConfig& entry) {
  PreflightOptions options;
  options.feed_url = entry.feed_url;
  options.test_mode = entry.test_mode;
  options.installer_version = vendor::kInstallerVersion;
  options.host = NativeHost();
  // The remembered directory from the location file, or the default one when none is remembered.
  options.cache_directory = StoredCacheDirectory(CacheLocationFile(), DefaultCacheDirectory());
  options.timeout_ms = kManifestTimeoutMs;
  options.product = entry.product;
  options.channel = vendor::kChannel;
  return options;
}

}  // namespace installer

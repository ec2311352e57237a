#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "net/vendor_server_process.h"
#include "primitives/preflight_records.h"
#include "support/scratch_folder.h"

namespace installer::test {

inline constexpr char kTestProduct[] = "ordane-morvel-installer-test";

// The preflight result for the release served at `origin`: the manifest exactly as served,
// its first package, the install target and download cache below `folder`.
std::shared_ptr<const PreflightResult> PreflightFor(const std::string& origin,
                                                    const std::filesystem::path& folder);

// A release laid out in a scratch folder and served by the real vendor server, and the
// preflight result the preflight service would hand over for it: the manifest exactly as
// served, its one macOS package, an install target and a download cache in the folder.
class ServedRelease {
 public:
  explicit ServedRelease(const std::vector<TestArtifact>& artifacts,
                         const std::string& version = "1.5.0",
                         const std::vector<std::string>& server_arguments = {});

  VendorServerProcess& server() { return *server_; }
  const std::filesystem::path& folder() const { return scratch_.path(); }
  std::filesystem::path cache_root() const { return scratch_ / "cache"; }
  // A new preflight result for the release now served.
  std::shared_ptr<const PreflightResult> Preflight() const;
  // The requests the server saw for `path` (a prefix when it ends in "*").
  std::vector<nlohmann::json> RequestsFor(const std::string& path) const;

 private:
  ScratchFolder scratch_{"velmora-download"};
  std::unique_ptr<VendorServerProcess> server_;
};

}  // namespace installer::test

/*
 * Test fixture that writes a release into a scratch folder, serves it from a vendor server
 * process, and builds a preflight result from the served manifest. The constructor must run first
 * so the server exists before Preflight or RequestsFor query it, and RequestsFor filters the
 * server's recorded requests by path.
 */
#include "download/served_release.h"

#include <stdexcept>

#include "manifest/release_manifest.h"

namespace installer::test {

ServedRelease::ServedRelease(const std::vector<TestArtifact>& artifacts, const std::string& version,
                             const std::vector<std::string>& server_arguments) {
  // The release is written before the server starts, so the server serves a complete folder.
  WriteRelease(scratch_ / "release", version, artifacts, kTestProduct);
  std::filesystem::create_directories(scratch_ / "OrdaneInstallerTest");
  server_ = std::make_unique<VendorServerProcess>(scratch_ / "release", server_arguments);
}

std::shared_ptr<const PreflightResult> ServedRelease::Preflight() const {
  return PreflightFor(server_->Origin(), scratch_.path());
}

std::shared_ptr<const PreflightResult> PreflightFor(const std::string& origin,
                                                    const std::filesystem::path& folder) {
  const HttpReply reply = Fetch("GET", origin + "/installer/prod/stable.json");
  // Any status other than 200 aborts with an exception rather than returning a partial result.
  if (reply.status != 200) throw std::runtime_error("manifest not served");
  auto preflight = std::make_shared<PreflightResult>();
  preflight->manifest = ParseManifest(reply.body, true, kTestProduct);
  // at(0) throws if the manifest lists no packages; only the first package is used.
  preflight->package = preflight->manifest.packages.at(0);
  preflight->manifest_text = reply.body;
  preflight->inspection.target = folder / "OrdaneInstallerTest" / "OrdaneInstallerTest.app";
  preflight->inspection.cache_directory = folder / "cache";
  preflight->install_kind = "fresh";
  return preflight;
}

std::vector<nlohmann::json> ServedRelease::RequestsFor(const std::string& path) const {
  const bool prefix = path.ends_with('*');
  const std::string wanted = prefix ? path.substr(0, path.size() - 1) : path;
  std::vector<nlohmann::json> found;
  for (const nlohmann::json& request : server_->Requests()) {
    const std::string seen = request["path"].get<std::string>();
    if (prefix ? seen.starts_with(wanted) : seen == wanted) found.push_back(request);
  }
  return found;
}

}  // namespace installer::test

// velmora-release: makes a release of a built product bundle for the vendor server.
//
//   velmora-release --bundle APP --version VERSION --channel CHANNEL --product PRODUCT
//                   --release DIR --key KEY --chain CHAIN [--arch ARCH]
//                   [--minimum-os VERSION] [--minimum-installer VERSION]
//
// Signs a copy of the bundle, packs it into a read-only disk image with the bundle at its
// root, puts the image into the release folder and writes the manifest entry for it.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "common/durable_file.h"
#include "common/option_reader.h"
#include "common/preflight_error.h"
#include "common/unique_fd.h"
#include "common/vendor.h"
#include "manifest/artifact_rules.h"
#include "manifest/release_manifest.h"
#include "manifest/version_rules.h"
#include "platform/host/host_facts.h"
#include "platform/host/process.h"
#include "platform/macos/bundle_verification.h"
#include "primitives/mac_policy.h"
#include "primitives/sha256.h"
#include "release/release_folder.h"

namespace {

namespace fs = std::filesystem;
using installer::release::PackageEntry;
using installer::tools::Options;
using installer::tools::UsageError;

constexpr int kUsage = 2;

// Every option at most once, none but these; the first seven must be given.
Options Parse(int argc, char** argv) {
  Options options(argc, argv, 1,
                  {.known = {"--bundle", "--version", "--channel", "--product", "--release",
                             "--key", "--chain", "--arch", "--minimum-os", "--minimum-installer"},
                   .positional = false,
                   .repeatable = false});
  options.Require(
      {"--bundle", "--version", "--channel", "--product", "--release", "--key", "--chain"});
  return options;
}

// The signing tool installed beside this one.
fs::path SigningTool() {
  return fs::read_symlink("/proc/self/exe").parent_path() / "velmora-codesign";
}

void Run(const std::string& tool, const std::vector<std::string>& arguments) {
  const installer::host::ProcessResult result =
      installer::host::RunProcessWithErrors(tool, arguments);
  if (result.status != 0) {
    throw std::runtime_error(fs::path(tool).filename().string() + " failed: " + result.errors);
  }
}

// A private folder in the release folder, removed when the release is written or abandoned.
class WorkFolder {
 public:
  explicit WorkFolder(const fs::path& release) {
    std::string name = (release / ".release-work-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("cannot make a work folder");
    path_ = name;
  }
  ~WorkFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

int Release(const Options& options) {
  PackageEntry entry;
  entry.product = options.One("--product");
  entry.version = options.One("--version");
  entry.channel = options.One("--channel");
  entry.arch = options.Optional("--arch", installer::host::MachineArch());
  entry.minimum_os_version = options.Optional("--minimum-os", "13.3");
  entry.minimum_installer_version =
      options.Optional("--minimum-installer", installer::vendor::kInstallerVersion);
  installer::ValidateVersion(entry.version, false);
  if (installer::VersionChannel(entry.version) != entry.channel) {
    throw UsageError("version " + entry.version + " does not belong to channel " + entry.channel);
  }
  if (entry.arch != "x86_64" && entry.arch != "arm64")
    throw UsageError("unknown arch " + entry.arch);
  const installer::MacPolicy policy{entry.product, installer::vendor::kTeamId};
  entry.artifact_name = installer::release::ArtifactName(entry.version, entry.arch);
  if (!installer::ValidArtifactName(entry.artifact_name, "dmg", "image")) {
    throw UsageError("version " + entry.version + " makes no valid artifact name");
  }

  const fs::path release = options.One("--release");
  fs::create_directories(release);
  installer::release::CheckManifest(release, entry.channel);
  const WorkFolder work(release);
  // The image holds exactly the product's bundle, under the name the installer looks for.
  const fs::path bundle = work.path() / "content" / policy.BundleName();
  fs::create_directories(bundle.parent_path());
  fs::copy(options.One("--bundle"), bundle, fs::copy_options::recursive);
  Run(SigningTool().string(),
      {"sign", "--key", options.One("--key"), "--chain", options.One("--chain"), "--identifier",
       policy.Identifier(), bundle.string()});
  entry.installed_bytes = installer::ScanBundleTree(bundle, false);

  const fs::path image = work.path() / entry.artifact_name;
  Run("/usr/bin/mksquashfs", {(work.path() / "content").string(), image.string(), "-noappend",
                              "-quiet", "-all-root", "-no-xattrs"});
  const std::atomic<bool> never(false);
  entry.sha256 = installer::FileSha256(image, never, {});
  entry.bytes = fs::file_size(image);
  entry.staging_bytes = installer::CheckedAdd(entry.installed_bytes, entry.bytes);
  ::chmod(image.c_str(), 0644);
  {
    const installer::UniqueFd file(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid() || ::fsync(file.get()) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot flush the image");
    }
  }
  if (!installer::DurableRename(image, release / entry.artifact_name)) {
    throw std::system_error(errno, std::generic_category(), "cannot place the image");
  }

  const std::string text = installer::release::WriteManifestEntry(release, entry);
  if (entry.product == installer::vendor::kTestProduct) {
    // What the local test entry will accept, with the server's origin in place.
    std::string served = text;
    for (std::size_t at; (at = served.find("${ORIGIN}")) != std::string::npos;) {
      served.replace(at, 9, "http://127.0.0.1:1");
    }
    installer::ParseManifest(served, true, entry.product);
  }
  std::printf("%s %s\n", entry.artifact_name.c_str(), entry.sha256.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Release(Parse(argc, argv));
  } catch (const UsageError& error) {
    std::fprintf(stderr,
                 "velmora-release: %s\n"
                 "usage: velmora-release --bundle APP --version VERSION --channel CHANNEL "
                 "--product PRODUCT --release DIR --key KEY --chain CHAIN [--arch ARCH] "
                 "[--minimum-os VERSION] [--minimum-installer VERSION]\n",
                 error.what());
    return kUsage;
  } catch (const installer::PreflightError& error) {
    std::fprintf(stderr, "velmora-release: %s (%s)\n", error.what(), error.code().c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "velmora-release: %s\n", error.what());
  }
  return 1;
}

#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "common/vendor.h"
#include "primitives/install_path.h"
#include "primitives/mac_policy.h"
#include "support/signed_bundle.h"
#include "support/test_helpers.h"

namespace installer::test {

inline constexpr const char* kTestAppIdentifier = "io.github.pellwick.installer.test-app";

// Everything about a tree that an install must keep: kind, mode bits, contents or link text.
using TreeSnapshot = std::map<std::string, std::string>;

inline TreeSnapshot Snapshot(const std::filesystem::path& root) {
  TreeSnapshot snapshot;
  if (!std::filesystem::exists(std::filesystem::symlink_status(root))) return snapshot;
  const auto describe = [](const std::filesystem::path& path) {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    const std::string mode = std::to_string(status.st_mode);
    if (S_ISLNK(status.st_mode))
      return mode + " -> " + std::filesystem::read_symlink(path).string();
    if (S_ISREG(status.st_mode)) return mode + " " + ReadFile(path);
    return mode;
  };
  snapshot["."] = describe(root);
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(root))) return snapshot;
  for (std::filesystem::recursive_directory_iterator it(root), end; it != end; ++it) {
    snapshot[std::filesystem::relative(it->path(), root).string()] = describe(it->path());
  }
  return snapshot;
}

// A scratch install location for the test product: <scratch>/OrdaneInstallerTest/Applications
// with the bundle path inside, and two neighbours an install must never touch.
class InstallScene {
 public:
  InstallScene()
      : policy_{vendor::kTestProduct, "H3N8W2R6TD"},
        parent_(scratch_ / "OrdaneInstallerTest" / "Applications"),
        target_(parent_ / policy_.BundleName()) {
    std::filesystem::create_directories(parent_);
    WriteFile(parent_ / "notes.txt", "the user's own file");
    std::filesystem::create_directory(parent_ / "Other.app");
    WriteFile(parent_ / "Other.app" / "data", "another application");
  }

  const MacPolicy& policy() const { return policy_; }
  const std::filesystem::path& parent() const { return parent_; }
  const std::filesystem::path& target() const { return target_; }
  std::filesystem::path workspace() const { return InstallWorkspace(target_, policy_.product_id); }
  std::filesystem::path Source(const std::string& name) const { return scratch_ / name; }

  // A signed product bundle of `version` with `files` further members, a nested folder and
  // an internal link; returns its path.
  std::filesystem::path MakeBundle(const std::string& name, const std::string& version,
                                   int files = 6) const {
    const std::filesystem::path bundle = scratch_ / "sources" / name / policy_.BundleName();
    SignedBundleOptions options;
    options.version = version;
    for (int i = 0; i < files; ++i) {
      options.files.emplace_back(
          "Contents/Resources/part" + std::to_string(i) + ".dat",
          version + " part " + std::to_string(i) + std::string(static_cast<size_t>(i) * 1000, 'x'));
    }
    options.files.emplace_back("Contents/Resources/nested/deep/leaf.txt", "leaf " + version);
    MakeSignedBundle(bundle, options);
    std::filesystem::create_directory_symlink("Resources/nested", bundle / "Contents" / "Nested");
    SignTestBundle(bundle, kTestAppIdentifier);
    return bundle;
  }

  // Everything in the parent folder but the target, with contents.
  TreeSnapshot Neighbours() const {
    TreeSnapshot all = Snapshot(parent_);
    std::erase_if(all, [&](const auto& entry) {
      return entry.first == "." || entry.first.starts_with(policy_.BundleName());
    });
    return all;
  }

 private:
  ScratchFolder scratch_{"velmora-install"};
  MacPolicy policy_;
  std::filesystem::path parent_;
  std::filesystem::path target_;
};

}  // namespace installer::test

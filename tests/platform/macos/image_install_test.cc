// Extended attributes stored in a release image: none reaches the installed bundle (none is
// sealed), and a member carrying one the system acts on is refused.
#include "platform/macos/image_install.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/macos/image_fixture.h"
#include "platform/macos/transaction_fixture.h"
#include "primitives/sha256.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using test::InstallScene;
using test::RaisedError;

std::vector<std::string> AttributeNames(const fs::path& path) {
  std::vector<char> list(65536);
  const ssize_t length = ::llistxattr(path.c_str(), list.data(), list.size());
  std::vector<std::string> names;
  for (ssize_t at = 0; at < length;) {
    names.emplace_back(list.data() + at);
    at += static_cast<ssize_t>(names.back().size()) + 1;
  }
  return names;
}

void SetAttribute(const fs::path& path, const std::string& name, const std::string& value) {
  ASSERT_EQ(::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0)
      << path << " " << name;
}

// A file capability (raising the network privilege) on `path`, set as the owner in a user
// namespace of its own, where it is allowed to; false when this machine has no such
// namespaces for ordinary users.
bool SetFileCapability(const fs::path& path) {
  const uid_t user = ::geteuid();
  const gid_t group = ::getegid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWUSER) != 0) ::_exit(2);
    // The file's owner and group must both have a name in the namespace.
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/gid_map") << "0 " << group << " 1\n";
    std::ofstream("/proc/self/uid_map") << "0 " << user << " 1\n";
    vfs_cap_data capability{};
    capability.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
    capability.data[0].permitted = 1u << CAP_NET_RAW;
    ::_exit(::setxattr(path.c_str(), "security.capability", &capability, sizeof capability, 0) == 0
                ? 0
                : 1);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

class ImageInstallTest : public testing::Test {
 protected:
  ImageInstallTest() : source_(scene_.MakeBundle("new", "2.0.0")) {}

  // Packs the source bundle into an image (attributes kept) and installs from it.
  void InstallFromImage() {
    const fs::path image = scene_.Source("Velmora.dmg");
    test::MakeDiskImage(source_.parent_path(), image);
    InstallMacImage(image, scene_.target(), scene_.policy(), "2.0.0", Sha256(test::ReadFile(image)),
                    {});
  }

  InstallScene scene_;
  fs::path source_;
};

TEST_F(ImageInstallTest, NoAttributeOfTheImageReachesTheInstalledBundle) {
  SetAttribute(source_ / "Contents/Resources/part0.dat", "user.origin", "image");
  SetAttribute(source_ / "Contents/Resources", "user.origin", "image folder");
  SetAttribute(source_, "user.origin", "image bundle");
  InstallFromImage();
  ASSERT_TRUE(fs::is_directory(scene_.target()));
  EXPECT_EQ(AttributeNames(scene_.target()), std::vector<std::string>());
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(scene_.target())) {
    EXPECT_EQ(AttributeNames(entry.path()), std::vector<std::string>()) << entry.path();
  }
}

TEST_F(ImageInstallTest, AMemberCarryingAFileCapabilityIsRefused) {
  if (!SetFileCapability(source_ / "Contents/MacOS/Velmora")) {
    if (std::getenv("VELMORA_TEST_MACHINE_PREPARED") != nullptr) {
      FAIL() << "no user namespace to set a file capability in";
    }
    GTEST_SKIP() << "ordinary users have no user namespaces here";
  }
  const PreflightError error = RaisedError([&] { InstallFromImage(); });
  EXPECT_EQ(error.code(), "bundle-copy");
  EXPECT_STREQ(error.what(), "应用包含特殊成员。");
  EXPECT_FALSE(fs::exists(fs::symlink_status(scene_.target())));
  EXPECT_FALSE(fs::exists(fs::symlink_status(scene_.workspace())));
}

}  // namespace
}  // namespace installer

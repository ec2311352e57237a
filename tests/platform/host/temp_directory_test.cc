#include "platform/host/temp_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "support/test_helpers.h"

namespace installer::host {
namespace {

namespace fs = std::filesystem;
using test::ScratchFolder;

const fs::path kFallback = "/tmp/ordane-morvel-user-" + std::to_string(::geteuid());

// Sets XDG_RUNTIME_DIR for one test (nullptr: unset) and removes the shared fallback folder
// again when this test made it.
class UserTemporaryDirectoryTest : public testing::Test {
 protected:
  UserTemporaryDirectoryTest() {
    if (const char* value = std::getenv("XDG_RUNTIME_DIR")) saved_ = value;
    fallback_existed_ = fs::exists(fs::symlink_status(kFallback));
  }
  ~UserTemporaryDirectoryTest() override {
    if (saved_) {
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::error_code error;
    if (!fallback_existed_ && fs::is_directory(fs::symlink_status(kFallback))) {
      fs::remove(kFallback, error);
    }
  }
  static void SetRuntime(const char* value) {
    if (value != nullptr) {
      ::setenv("XDG_RUNTIME_DIR", value, 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

  ScratchFolder scratch_;
  std::optional<std::string> saved_;
  bool fallback_existed_ = false;
};

TEST_F(UserTemporaryDirectoryTest, UsesAPrivateRuntimeFolder) {
  fs::create_directory(scratch_ / "run");
  ::chmod((scratch_ / "run").c_str(), 0700);
  SetRuntime((scratch_ / "run").c_str());
  EXPECT_EQ(UserTemporaryDirectory(), (scratch_ / "run").native() + "/");
}

TEST_F(UserTemporaryDirectoryTest, OtherwiseMakesAPrivateFolderInTmp) {
  fs::create_directory(scratch_ / "open");
  ::chmod((scratch_ / "open").c_str(), 0755);
  fs::create_directory(scratch_ / "private");
  ::chmod((scratch_ / "private").c_str(), 0700);
  fs::create_symlink(scratch_ / "private", scratch_ / "link");
  const std::string link = (scratch_ / "link").native();
  const std::string open = (scratch_ / "open").native();
  const mode_t previous_mask = ::umask(0777);
  for (const char* runtime : {open.c_str(), link.c_str(), "relative", "", (const char*)nullptr}) {
    SetRuntime(runtime);
    EXPECT_EQ(UserTemporaryDirectory(), kFallback.native() + "/")
        << (runtime ? runtime : "(unset)");
  }
  ::umask(previous_mask);
  struct stat status {};
  ASSERT_EQ(::lstat(kFallback.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  EXPECT_EQ(status.st_uid, ::geteuid());
}

TEST_F(UserTemporaryDirectoryTest, RefusesALinkOrAnOpenFolderInTmp) {
  if (fallback_existed_) {
    std::error_code error;
    if (!fs::remove(kFallback, error)) GTEST_SKIP() << kFallback << " is in use";
    fallback_existed_ = false;
  }
  SetRuntime(nullptr);
  fs::create_directory(scratch_ / "private");
  ::chmod((scratch_ / "private").c_str(), 0700);
  fs::create_symlink(scratch_ / "private", kFallback);
  EXPECT_EQ(UserTemporaryDirectory(), std::nullopt);
  EXPECT_TRUE(fs::is_symlink(kFallback));
  fs::remove(kFallback);

  fs::create_directory(kFallback);
  ::chmod(kFallback.c_str(), 0755);
  EXPECT_EQ(UserTemporaryDirectory(), std::nullopt);
  struct stat status {};
  ASSERT_EQ(::lstat(kFallback.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);  // left as it was found
}

}  // namespace
}  // namespace installer::host

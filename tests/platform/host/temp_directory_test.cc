#include "platform/host/temp_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "platform/host/process.h"
#include "support/test_helpers.h"

namespace installer::host {
namespace {

namespace fs = std::filesystem;
using test::ScratchFolder;

const fs::path kFallback = "/tmp/ordane-morvel-user-" + std::to_string(::geteuid());
constexpr const char* kOtherUser = "velmora-other";

// Folders of this user under the name nobody can take first, kFallback + "-XXXXXX".
std::set<fs::path> UnguessableFolders() {
  std::set<fs::path> folders;
  for (const fs::directory_entry& entry : fs::directory_iterator("/tmp")) {
    if (entry.path().string().starts_with(kFallback.string() + "-")) folders.insert(entry.path());
  }
  return folders;
}

// A folder (not a link) of this user with mode 0700.
bool IsPrivateFolderOfThisUser(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
         status.st_uid == ::geteuid() && (status.st_mode & 07777) == 0700;
}

int RunAsOtherUser(const std::vector<std::string>& command) {
  std::vector<std::string> arguments = {"-n", "-u", kOtherUser};
  arguments.insert(arguments.end(), command.begin(), command.end());
  return RunProcess("/usr/bin/sudo", arguments).status;
}

// Sets XDG_RUNTIME_DIR for one test (nullptr: unset) and removes the shared fallback folder,
// and any made in its stead, again when this test made them.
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
    if (planted_by_other_user_) RunAsOtherUser({"/bin/rm", "-rf", kFallback.string()});
    std::error_code error;
    if (!fallback_existed_ && fs::is_directory(fs::symlink_status(kFallback))) {
      fs::remove(kFallback, error);
    }
    for (const fs::path& folder : UnguessableFolders()) {
      if (!unguessable_before_.contains(folder)) fs::remove(folder, error);
    }
  }

  // Clears the fixed name for a test that plants something there.
  bool FreeFallback() {
    std::error_code error;
    if (fallback_existed_ && !fs::remove(kFallback, error)) return false;
    fallback_existed_ = false;
    return true;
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
  bool planted_by_other_user_ = false;
  const std::set<fs::path> unguessable_before_ = UnguessableFolders();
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

// Whatever else has the fixed name is left as it is, and never used: the user's folder is
// then one of its own under a name nobody can take first, the same one on every call.
TEST_F(UserTemporaryDirectoryTest, NeverUsesALinkOrAnOpenFolderInTmp) {
  if (!FreeFallback()) GTEST_SKIP() << kFallback << " is in use";
  SetRuntime(nullptr);
  fs::create_directory(scratch_ / "private");
  ::chmod((scratch_ / "private").c_str(), 0700);
  fs::create_symlink(scratch_ / "private", kFallback);
  const std::optional<std::string> beside_link = UserTemporaryDirectory();
  ASSERT_TRUE(beside_link);
  EXPECT_TRUE(beside_link->starts_with(kFallback.native() + "-")) << *beside_link;
  EXPECT_TRUE(IsPrivateFolderOfThisUser(*beside_link)) << *beside_link;
  EXPECT_EQ(UserTemporaryDirectory(), beside_link);
  EXPECT_TRUE(fs::is_symlink(kFallback));
  EXPECT_TRUE(fs::is_empty(scratch_ / "private"));
  fs::remove(kFallback);

  fs::create_directory(kFallback);
  ::chmod(kFallback.c_str(), 0755);
  EXPECT_EQ(UserTemporaryDirectory(), beside_link);
  struct stat status {};
  ASSERT_EQ(::lstat(kFallback.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);  // left as it was found
}

// Another local user makes the fixed name first, open to everyone: this user never works in
// it, and the other user's folder stays as it was.
TEST_F(UserTemporaryDirectoryTest, FolderAnotherUserMadeFirstIsNeverUsed) {
  VELMORA_REQUIRE_FACILITY(RunAsOtherUser({"/bin/true"}) == 0, "second user velmora-other");
  if (!FreeFallback()) GTEST_SKIP() << kFallback << " is in use";
  SetRuntime(nullptr);
  planted_by_other_user_ = true;
  ASSERT_EQ(RunAsOtherUser({"/bin/mkdir", "-m", "0777", kFallback.string()}), 0);
  struct stat squatted {};
  ASSERT_EQ(::lstat(kFallback.c_str(), &squatted), 0);
  ASSERT_NE(squatted.st_uid, ::geteuid());

  const std::optional<std::string> folder = UserTemporaryDirectory();
  ASSERT_TRUE(folder);
  EXPECT_NE(*folder, kFallback.native() + "/");
  EXPECT_TRUE(IsPrivateFolderOfThisUser(*folder)) << *folder;
  EXPECT_EQ(UserTemporaryDirectory(), folder);
  struct stat after {};
  ASSERT_EQ(::lstat(kFallback.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, squatted.st_uid);
  EXPECT_EQ(after.st_mode, squatted.st_mode);
  EXPECT_TRUE(fs::is_empty(kFallback));
}

}  // namespace
}  // namespace installer::host

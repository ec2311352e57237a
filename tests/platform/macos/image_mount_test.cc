/*
 * Tests MountImage, LocateImageBundle, DetachImage and TransferQuarantine against real squashfs
 * images. MountImage is given a downloaded image, its pinned digest and the install target. It
 * snapshots the image into a private 0700 folder in /tmp named with ImageFolderPrefix(target),
 * refuses a changed, growing or corrupt image, and mounts the snapshot read-only under
 * kImageVolumeName. It also sweeps leftovers of earlier runs: a private folder whose lock is free
 * is detached and removed, one whose lock is held is kept, and one with unknown content stops the
 * run. DetachImage unmounts and removes the folder, retrying while the volume is busy.
 */
#include "platform/macos/image_mount.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>

#include "platform/host/disk_image.h"
#include "platform/macos/image_fixture.h"
#include "primitives/sha256.h"
#include "support/child_process.h"
#include "support/test_helpers.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using test::ImageFoldersLeft;
using test::ImageMountsLeft;
using test::RaisedError;
using test::ScratchFolder;
using test::TestPolicy;
using test::WriteFile;

// A release image with the test product's bundle at its root, and the target it installs to.
class ImageMountTest : public testing::Test {
 protected:
  // The image holds only the bundle folder and a placeholder Info.plist, enough to mount the image
  // and locate the bundle.
  ImageMountTest() {
    fs::create_directories(scratch_ / "content" / TestPolicy().BundleName() / "Contents");
    WriteFile(scratch_ / "content" / TestPolicy().BundleName() / "Contents" / "Info.plist",
              "<plist/>");
    image_ = scratch_ / "Velmora.dmg";
    test::MakeDiskImage(scratch_ / "content", image_);
    // digest_ is pinned from this image; tests that rewrite the image compute their own.
    digest_ = Sha256(test::ReadFile(image_));
    fs::create_directories(scratch_ / "OrdaneInstallerTest");
    target_ = scratch_ / "OrdaneInstallerTest" / TestPolicy().BundleName();
  }
  ~ImageMountTest() override {
    // Whatever a failed test left behind must not reach the next one.
    for (const fs::directory_entry& entry : fs::directory_iterator("/tmp")) {
      if (!entry.path().filename().string().starts_with(ImageFolderPrefix(target_))) continue;
      // Detached first, since a mounted volume keeps the folder from being removed. chmod restores
      // owner access whatever mode a test set, and errors are collected rather than thrown from
      // the destructor.
      host::DetachDiskImage((entry.path() / kImageVolumeName).string());
      ::chmod(entry.path().c_str(), 0700);
      std::error_code error;
      fs::remove_all(entry.path(), error);
    }
  }

  void ExpectNothingLeft() {
    EXPECT_EQ(ImageMountsLeft(target_), 0);
    EXPECT_EQ(ImageFoldersLeft(target_), 0);
  }

  // A folder as an interrupted run leaves it: lock, snapshot and a mounted volume.
  fs::path MakeLeftover(bool mount) {
    // mkdtemp makes the folder 0700 with the same prefix MountImage uses, so the sweep treats it
    // as one of its own.
    std::string name = "/tmp/" + ImageFolderPrefix(target_) + "XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp");
    const fs::path folder = name;
    WriteFile(folder / kImageLockName, "");
    fs::copy_file(image_, folder / kImageSnapshotName);
    fs::create_directory(folder / kImageVolumeName);
    if (mount) {
      // Only a mounted leftover is attached; the other stays a folder with an empty volume
      // directory.
      EXPECT_EQ(host::AttachDiskImage((folder / kImageSnapshotName).string(),
                                      (folder / kImageVolumeName).string()),
                0);
    }
    return folder;
  }

  ScratchFolder scratch_{"velmora-image"};
  fs::path image_;
  std::string digest_;
  fs::path target_;
};

TEST_F(ImageMountTest, MountsTheSnapshotReadOnlyAndDetachRemovesIt) {
  ImageMount mount = MountImage(image_, digest_, target_);
  ASSERT_TRUE(mount.mounted);
  EXPECT_EQ(mount.dir.parent_path(), "/tmp");
  EXPECT_TRUE(mount.dir.filename().string().starts_with(ImageFolderPrefix(target_)));
  struct stat status {};
  ASSERT_EQ(::lstat(mount.dir.c_str(), &status), 0);
  // The working folder is private to the user: exactly 0700, with no other bits.
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  EXPECT_EQ(ImageMountsLeft(target_), 1);
  const auto report = host::ReadMountReport((mount.dir / kImageVolumeName).string());
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->read_only);

  const fs::path bundle = LocateImageBundle(mount, TestPolicy());
  EXPECT_EQ(bundle, mount.dir / kImageVolumeName / TestPolicy().BundleName());
  EXPECT_EQ(test::ReadFile(bundle / "Contents" / "Info.plist"), "<plist/>");
  // The image lock belongs to this run until the mount is gone.
  fs::path image_target = target_;
  // The image lock is a TargetLock on the target path with .macos-image appended, held while the
  // image is mounted, so taking it again raises instance-locked.
  image_target += ".macos-image";
  EXPECT_EQ(RaisedError([&] { TargetLock again(image_target); }).code(), "instance-locked");

  DetachImage(mount);
  // Detaching clears mounted and dir and leaves no folder or mount behind.
  EXPECT_FALSE(mount.mounted);
  EXPECT_TRUE(mount.dir.empty());
  ExpectNothingLeft();
}

TEST_F(ImageMountTest, SnapshotCarriesTheQuarantineAttribute) {
  const std::string mark = "0081;6575a9c1;Velmora;";
  // The quarantine attribute on the downloaded image must appear unchanged on the snapshot.
  ASSERT_EQ(::setxattr(image_.c_str(), host::kQuarantineAttribute, mark.data(), mark.size(), 0), 0);
  ImageMount mount = MountImage(image_, digest_, target_);
  char value[64] = {};
  const ssize_t length = ::getxattr((mount.dir / kImageSnapshotName).c_str(),
                                    host::kQuarantineAttribute, value, sizeof value);
  EXPECT_EQ(std::string(value, static_cast<std::size_t>(std::max<ssize_t>(length, 0))), mark);
}

TEST_F(ImageMountTest, ImageChangedAfterDownloadIsNeverMounted) {
  const std::string pinned = digest_;
  std::string bytes = test::ReadFile(image_);
  // Flipping the lowest bit of the last byte after pinning makes the digests differ, which is
  // raised as retryable artifact-changed with nothing left behind.
  bytes.back() ^= 1;
  WriteFile(image_, bytes);
  const PreflightError error = RaisedError([&] { MountImage(image_, pinned, target_); });
  EXPECT_EQ(error.code(), "artifact-changed");
  EXPECT_STREQ(error.what(), "镜像快照摘要与固定清单不符。");
  EXPECT_TRUE(error.retryable());
  ExpectNothingLeft();
}

// Another process of the user keeps appending to the image while it is snapshotted, as root
// snapshots it for the administrator's install: the snapshot takes the size seen on the
// opened image and is refused when more arrives, instead of copying on until the volume of
// the temporary folder is full.
TEST_F(ImageMountTest, ImageGrowingWhileSnapshottedIsRefused) {
  // At 64 MiB the copy takes long enough for the appender, heading for 1 GiB, to add data during
  // it.
  WriteFile(image_, std::string(64 << 20, 'v'));  // large enough for the copy to take a while
  const std::string pinned = Sha256(test::ReadFile(image_));
  ChildProcess appender({VELMORA_IMAGE_APPENDER, image_.string(), std::to_string(1 << 30)});
  ASSERT_TRUE(appender.WaitForStdout("appending\n", std::chrono::seconds(10)));

  const PreflightError error = RaisedError([&] { MountImage(image_, pinned, target_); });
  // The appender still running shows the refusal came while the file grew, not after it reached
  // its limit.
  EXPECT_FALSE(appender.Wait(std::chrono::milliseconds(0))) << "stopped growing too early";
  EXPECT_EQ(error.code(), "image-copy") << error.what();
  EXPECT_STREQ(error.what(), "无法快照已下载镜像。");
  ExpectNothingLeft();
}

TEST_F(ImageMountTest, CorruptImageIsNotMounted) {
  // Its digest matches, so the refusal comes from mounting and is reported as image-mount.
  WriteFile(image_, std::string(65536, 'x'));
  const PreflightError error =
      RaisedError([&] { MountImage(image_, Sha256(test::ReadFile(image_)), target_); });
  EXPECT_EQ(error.code(), "image-mount");
  EXPECT_STREQ(error.what(), "镜像损坏或未能只读挂载。");
  ExpectNothingLeft();
}

TEST_F(ImageMountTest, ImageWithoutTheProductBundleIsRefused) {
  fs::rename(scratch_ / "content" / TestPolicy().BundleName(), scratch_ / "content" / "Other.app");
  test::MakeDiskImage(scratch_ / "content", image_);
  // The mount goes out of scope inside the lambda when LocateImageBundle raises, and the test
  // still expects no folder or mount to be left.
  const PreflightError error = RaisedError([&] {
    ImageMount mount = MountImage(image_, Sha256(test::ReadFile(image_)), target_);
    LocateImageBundle(mount, TestPolicy());
  });
  EXPECT_EQ(error.code(), "bundle-missing");
  EXPECT_STREQ(error.what(), "镜像缺少本产品完整应用。");
  ExpectNothingLeft();
}

TEST_F(ImageMountTest, SweepDetachesAFreeLeftoverAndLeavesOneInUse) {
  const fs::path free_folder = MakeLeftover(true);
  const fs::path busy_folder = MakeLeftover(false);
  // The shell opens the lock file on descriptor 3, takes an exclusive flock and keeps it for 30
  // seconds, so the busy leftover's lock is held throughout the test.
  ChildProcess holder({"/bin/sh", "-c",
                       "exec 3<\"$0\"; /usr/bin/flock -x 3; echo locked; exec /bin/sleep 30",
                       (busy_folder / kImageLockName).string()});
  ASSERT_TRUE(holder.WaitForStdout("locked", std::chrono::seconds(5)));
  // Only the free leftover is mounted at this point.
  ASSERT_EQ(ImageMountsLeft(target_), 1);

  ImageMount mount = MountImage(image_, digest_, target_);
  EXPECT_FALSE(fs::exists(fs::symlink_status(free_folder)));
  EXPECT_TRUE(fs::exists(busy_folder / kImageSnapshotName));
  // The free leftover was unmounted and removed and the busy one kept, so the one mount left is
  // the new one.
  EXPECT_EQ(ImageMountsLeft(target_), 1);  // only the new mount
  DetachImage(mount);
  EXPECT_EQ(ImageFoldersLeft(target_), 1);  // the folder in use
}

// The image server of an interrupted run may be gone too: its volume answers nothing but is
// still mounted, and is detached all the same.
TEST_F(ImageMountTest, SweepDetachesALeftoverWhoseImageServerDied) {
  const fs::path folder = MakeLeftover(true);
  const std::string volume = (folder / kImageVolumeName).string();
  pid_t server = -1;
  // The server is found by a command line starting with squashfuse and naming this volume; killing
  // it leaves a mount that no longer answers.
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string command = test::ReadFile(entry.path() / "cmdline");
    if (command.find("squashfuse") == 0 || command.starts_with("/usr/bin/squashfuse")) {
      if (command.find(volume) == std::string::npos) continue;
      server = std::stoi(entry.path().filename().string());
    }
  }
  ASSERT_GT(server, 0);
  ASSERT_EQ(::kill(server, SIGKILL), 0);
  struct statvfs status {};
  // Waits up to 200 × 5 ms, one second in all, for statvfs to start failing, then asserts that it
  // did.
  for (int i = 0; i < 200 && ::statvfs(volume.c_str(), &status) == 0; ++i) ::usleep(5000);
  ASSERT_NE(::statvfs(volume.c_str(), &status), 0);

  ImageMount mount = MountImage(image_, digest_, target_);
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  DetachImage(mount);
  ExpectNothingLeft();
}

TEST_F(ImageMountTest, LeftoverWithAnUnknownNameStopsAndIsKept) {
  const fs::path folder = MakeLeftover(false);
  // A file the sweep does not know makes MountImage stop with image-temp and keep the folder as it
  // is.
  WriteFile(folder / "notes.txt", "");
  const PreflightError error = RaisedError([&] { MountImage(image_, digest_, target_); });
  EXPECT_EQ(error.code(), "image-temp");
  EXPECT_STREQ(error.what(), "镜像恢复目录包含未知内容，保留现场。");
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
  EXPECT_EQ(ImageFoldersLeft(target_), 1);
}

TEST_F(ImageMountTest, LeftoverThatIsNotPrivateIsIgnored) {
  const fs::path open_folder = MakeLeftover(false);
  WriteFile(open_folder / "notes.txt", "");  // would stop the sweep were it looked at
  ::chmod(open_folder.c_str(), 0755);
  // A symlink carrying the prefix and pointing at the scratch folder must be neither followed nor
  // removed.
  const fs::path link = "/tmp/" + ImageFolderPrefix(target_) + "link00";
  fs::create_directory_symlink(scratch_.path(), link);

  ImageMount mount = MountImage(image_, digest_, target_);
  DetachImage(mount);
  // Both survive, so the sweep skipped the folder that is not 0700 instead of stopping at its
  // unknown file.
  EXPECT_TRUE(fs::exists(open_folder / "notes.txt"));
  EXPECT_TRUE(fs::is_symlink(link));
  fs::remove(link);
}

TEST_F(ImageMountTest, BusyVolumeDetachesOnALaterAttempt) {
  ImageMount mount = MountImage(image_, digest_, target_);
  const fs::path plist = LocateImageBundle(mount, TestPolicy()) / "Contents" / "Info.plist";
  // The holder keeps Info.plist open for 0.3 s; DetachImage taking at least 200 ms shows it
  // retried until the file closed.
  ChildProcess holder(
      {"/bin/sh", "-c", "exec 3<\"$0\"; echo open; exec /bin/sleep 0.3", plist.string()});
  ASSERT_TRUE(holder.WaitForStdout("open", std::chrono::seconds(5)));

  const auto started = std::chrono::steady_clock::now();
  DetachImage(mount);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  ExpectNothingLeft();
}

TEST_F(ImageMountTest, VolumeBusyThroughoutIsReportedAndKept) {
  ImageMount mount = MountImage(image_, digest_, target_);
  const fs::path plist = LocateImageBundle(mount, TestPolicy()) / "Contents" / "Info.plist";
  {
    ChildProcess holder(
        {"/bin/sh", "-c", "exec 3<\"$0\"; echo open; exec /bin/sleep 30", plist.string()});
    ASSERT_TRUE(holder.WaitForStdout("open", std::chrono::seconds(5)));
    // Held for 30 s, the volume stays busy through every attempt: image-cleanup is raised and the
    // mount is left mounted for a later call.
    const PreflightError error = RaisedError([&] { DetachImage(mount); });
    EXPECT_EQ(error.code(), "image-cleanup");
    EXPECT_STREQ(error.what(), "镜像仍被占用，无法卸载；请关闭占用后重试。");
    EXPECT_TRUE(mount.mounted);
  }
  // Once the holder's scope has ended, detaching again succeeds and cleans up.
  DetachImage(mount);
  ExpectNothingLeft();
}

TEST(TransferQuarantine, CopiesTheMarkOrLeavesTheBundleUntouched) {
  ScratchFolder scratch("velmora-quarantine");
  const fs::path snapshot = scratch / "payload.dmg";
  const fs::path staged = scratch / "stage.app";
  WriteFile(snapshot, "image");
  fs::create_directory(staged);

  // Without the attribute on the snapshot, nothing is set on the staged bundle and getxattr
  // reports ENODATA.
  TransferQuarantine(snapshot, staged);
  EXPECT_LT(::getxattr(staged.c_str(), host::kQuarantineAttribute, nullptr, 0), 0);
  EXPECT_EQ(errno, ENODATA);

  const std::string mark = "0083;65a0b1c2;Browser;1F2E";
  ASSERT_EQ(::setxattr(snapshot.c_str(), host::kQuarantineAttribute, mark.data(), mark.size(), 0),
            0);
  // With the attribute, its value is copied byte for byte.
  TransferQuarantine(snapshot, staged);
  char value[64] = {};
  const ssize_t length =
      ::getxattr(staged.c_str(), host::kQuarantineAttribute, value, sizeof value);
  ASSERT_GT(length, 0);
  EXPECT_EQ(std::string(value, static_cast<std::size_t>(length)), mark);

  // A staged path that does not exist raises quarantine.
  const PreflightError error =
      RaisedError([&] { TransferQuarantine(snapshot, scratch / "missing.app"); });
  EXPECT_EQ(error.code(), "quarantine");
  EXPECT_STREQ(error.what(), "保留隔离标记失败。");
}

}  // namespace
}  // namespace installer

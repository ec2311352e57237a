/*
 * Tests how free space is formatted, checked and read. ByteSizeText turns byte counts into the
 * figures used in every shortfall message, and RequireVolumeSpace compares one need with one
 * volume. CheckSpace derives install, download and temporary needs from a ReleasePackage and a
 * PathInspection, adds the needs that land on the same volume id, and raises a PreflightError for
 * the first volume that falls short. InspectVolume is checked on the live system against statvfs,
 * stat and the coreutils mount point, and against a real read-only squashfs mount when FUSE is
 * present.
 */
#include "primitives/volume_space.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/host/volume.h"
#include "support/decimal_comma_locale.h"
#include "support/test_helpers.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using test::RaisedError;
using test::ScratchFolder;
using test::WriteFile;

// One mebibyte, 2^20 bytes; every MiB figure below is a multiple or a fraction of it.
constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kGiB = 1024 * kMiB;

// The toolkit sets the locale from the environment; the space messages keep a decimal point
// like every other number the user reads.
TEST(ByteSizeText, IgnoresTheProcessLocale) {
  const test::DecimalCommaLocale locale;
  ASSERT_TRUE(locale.active()) << "the locale did not take effect";
  // 1610612736 is exactly 1536 MiB and 1153433 bytes is about 1.1000 MiB, so both would show a
  // comma if the locale leaked into the text.
  EXPECT_EQ(ByteSizeText(1610612736), "1536.0 MiB");
  EXPECT_EQ(ByteSizeText(1153433), "1.1 MiB");
}

TEST(ByteSizeText, WritesBytesBelowOneMebibyteAndMebibytesAbove) {
  // kMiB - 1 is the last value written in bytes. kMiB + kMiB/20 + 1 is 1101005 bytes, about
  // 1.050001 MiB, just past the halfway point, and prints 1.1. The uint64 maximum is one byte
  // short of 2^44 MiB and rounds up to 17592186044416.0.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 字节"},
      {512, "512 字节"},
      {300000, "300000 字节"},
      {kMiB - 1, "1048575 字节"},
      {kMiB, "1.0 MiB"},
      {kMiB * 9 / 2, "4.5 MiB"},
      {1536 * kMiB, "1536.0 MiB"},
      {kMiB + kMiB / 20 + 1, "1.1 MiB"},
      {std::numeric_limits<std::uint64_t>::max(), "17592186044416.0 MiB"},
  };
  // The byte count is streamed on failure so the failing case is named.
  for (const auto& [bytes, text] : cases) EXPECT_EQ(ByteSizeText(bytes), text) << bytes;
}

TEST(RequireVolumeSpace, NamesTheShortfallExactly) {
  const VolumeSpace data{"16777220", 1024 * kMiB, true, "/Volumes/Data"};
  // Exactly 1024 MiB free for a 1024 MiB need passes; only a strictly larger need fails.
  RequireVolumeSpace(data, 1024 * kMiB, "安装", "space-insufficient");  // just enough
  PreflightError error = RaisedError(
      [&] { RequireVolumeSpace(data, 3072 * kMiB, "安装、下载缓存", "space-insufficient"); });
  // The shortfall is 3072 - 1024 = 2048 MiB, and the error carries the caller's code and is
  // retryable.
  EXPECT_EQ(error.code(), "space-insufficient");
  EXPECT_TRUE(error.retryable());
  EXPECT_STREQ(
      error.what(),
      "/Volumes/Data 用于安装、下载缓存，需要 3072.0 MiB，可用 1024.0 MiB，还差 2048.0 MiB。");

  // With an empty mount point the message names the volume by its id, and 301000 and 1000 bytes
  // stay below one MiB, so all three figures print in bytes.
  const VolumeSpace unnamed{"42", 1000, true, ""};
  error = RaisedError([&] { RequireVolumeSpace(unnamed, 301000, "系统临时文件", "temp-x"); });
  EXPECT_EQ(error.code(), "temp-x");
  EXPECT_STREQ(error.what(),
               "42 用于系统临时文件，需要 301000 字节，可用 1000 字节，还差 300000 字节。");
}

// The fixture is a macOS package with 100 MiB installed, 204 MiB staging and one 64 MiB file,
// spread over three distinct volumes of 100 GiB each, so nothing fails until a test shrinks or
// merges a volume.
class CheckSpaceTest : public testing::Test {
 protected:
  CheckSpaceTest() {
    package_.platform = "macos";
    package_.installed_bytes = 100 * kMiB;
    package_.staging_bytes = 204 * kMiB;
    package_.files = {ReleaseFile{"a.dmg", "image", "", "", 64 * kMiB}};
    inspection_.install_volume = {"1", 100 * kGiB, true, "/"};
    inspection_.cache_volume = {"2", 100 * kGiB, true, "/Volumes/Cache"};
    inspection_.temp_volume = {"3", 100 * kGiB, true, "/private/tmp"};
  }

  ReleasePackage package_;
  PathInspection inspection_;
};

// 204 MiB is exactly twice 100 MiB plus a 4 MiB reserve and counts as 104 MiB. 205 MiB breaks that
// pattern and counts in full. 10 MiB is below the installed size, so the installed size alone
// counts.
TEST_F(CheckSpaceTest, CountsStagingOfTwiceTheSizePlusReserveAsSizePlusReserve) {
  EXPECT_EQ(CheckSpace(package_, inspection_, std::nullopt).install_bytes, 104 * kMiB);
  package_.staging_bytes = 205 * kMiB;
  EXPECT_EQ(CheckSpace(package_, inspection_, std::nullopt).install_bytes, 205 * kMiB);
  package_.staging_bytes = 10 * kMiB;
  EXPECT_EQ(CheckSpace(package_, inspection_, std::nullopt).install_bytes, 100 * kMiB);
}

TEST_F(CheckSpaceTest, AddsNeedsThatShareAVolume) {
  // One byte of staging leaves the install need at 1536 MiB, and with no download count given the
  // 1 GiB file is the download. The shared volume therefore needs 1536 + 1024 = 2560 MiB against
  // the smaller reading of 2048 MiB, which is 512 MiB short.
  package_.installed_bytes = 1536 * kMiB;
  package_.staging_bytes = 1;
  package_.files = {ReleaseFile{"a.dmg", "image", "", "", 1 * kGiB}};
  // Copying the install volume gives the cache the same id, and that shared id is what makes
  // CheckSpace add the two needs.
  inspection_.cache_volume = inspection_.install_volume;
  inspection_.install_volume.available_bytes = 2 * kGiB;
  inspection_.cache_volume.available_bytes = 3 * kGiB;  // the smaller reading counts
  const PreflightError error =
      RaisedError([&] { CheckSpace(package_, inspection_, std::nullopt); });
  EXPECT_EQ(error.code(), "space-insufficient");
  EXPECT_TRUE(error.retryable());
  EXPECT_STREQ(error.what(),
               "/ 用于安装、下载缓存，需要 2560.0 MiB，可用 2048.0 MiB，还差 512.0 MiB。");
}

TEST_F(CheckSpaceTest, ReportsTheFirstNeedsCodeAndEveryLabel) {
  // All three needs share volume "1", and the merged reading is the install volume's 0 bytes. The
  // code comes from the install need, and the labels are joined in install, cache, temp order. The
  // 5 extra bytes disappear in the one-decimal MiB text.
  inspection_.cache_volume = inspection_.install_volume;
  inspection_.temp_volume = inspection_.install_volume;
  inspection_.install_volume.available_bytes = 0;
  const PreflightError error = RaisedError([&] { CheckSpace(package_, inspection_, 5); });
  EXPECT_EQ(error.code(), "space-insufficient");
  // 104 MiB install + 5 bytes download + 64 MiB files + 4 MiB reserve.
  EXPECT_STREQ(error.what(),
               "/ 用于安装、下载缓存、系统临时文件，需要 172.0 MiB，可用 0 字节，还差 172.0 MiB。");
}

TEST_F(CheckSpaceTest, SkipsTheCacheWhenEverythingIsDownloaded) {
  // A download of 0 bytes skips the cache volume, so its 0 free bytes pass. same_volume is false
  // because the install and cache ids differ. With one byte to download, the cache check runs and
  // fails with its own code.
  inspection_.cache_volume.available_bytes = 0;
  const SpaceNeeds space = CheckSpace(package_, inspection_, 0);
  EXPECT_EQ(space.download_bytes, 0u);
  EXPECT_EQ(space.install_bytes, 104 * kMiB);
  EXPECT_FALSE(space.same_volume);
  const PreflightError error = RaisedError([&] { CheckSpace(package_, inspection_, 1); });
  EXPECT_EQ(error.code(), "cache-space-insufficient");
  EXPECT_STREQ(error.what(),
               "/Volumes/Cache 用于下载缓存，需要 1 字节，可用 0 字节，还差 1 字节。");
}

TEST_F(CheckSpaceTest, NeedsFilesPlusReserveInTheTemporaryFolderOnMacOs) {
  // This is one byte short of the 64 MiB file plus the 4 MiB reserve. Both 68 MiB figures round to
  // 68.0, so only the shortfall shows the single byte.
  inspection_.temp_volume.available_bytes = 68 * kMiB - 1;
  PreflightError error = RaisedError([&] { CheckSpace(package_, inspection_, std::nullopt); });
  EXPECT_EQ(error.code(), "temp-space-insufficient");
  EXPECT_STREQ(error.what(),
               "/private/tmp 用于系统临时文件，需要 68.0 MiB，可用 68.0 MiB，还差 1 字节。");
  package_.platform = "windows";  // only the reserve
  // Off macOS the temporary need is just the reserve, which fits, so RaisedError reports no code.
  EXPECT_EQ(RaisedError([&] { CheckSpace(package_, inspection_, std::nullopt); }).code(), "");
  inspection_.temp_volume.available_bytes = 0;
  inspection_.temp_volume.id.clear();  // unknown: not checked
  package_.platform = "macos";
  EXPECT_EQ(RaisedError([&] { CheckSpace(package_, inspection_, std::nullopt); }).code(), "");
}

// "10" sorts before "9" byte by byte, so the cache volume is checked first even though both have 0
// bytes free.
TEST_F(CheckSpaceTest, ChecksVolumesInByteOrderOfTheirIds) {
  inspection_.install_volume = {"9", 0, true, "/nine"};
  inspection_.cache_volume = {"10", 0, true, "/ten"};
  EXPECT_EQ(RaisedError([&] { CheckSpace(package_, inspection_, std::nullopt); }).code(),
            "cache-space-insufficient");
}

TEST_F(CheckSpaceTest, RefusesUnknownVolumesAndOverflowingSums) {
  // A default-constructed inspection yields space-unknown, and that error is not retryable.
  PreflightError error = RaisedError([&] { CheckSpace(package_, PathInspection{}, 0); });
  EXPECT_EQ(error.code(), "space-unknown");
  EXPECT_STREQ(error.what(), "无法取得安装、缓存或临时磁盘的身份。");
  EXPECT_FALSE(error.retryable());

  // A second file of the uint64 maximum makes the sum of the file sizes overflow.
  package_.files.push_back(
      ReleaseFile{"b.dmg", "image", "", "", std::numeric_limits<std::uint64_t>::max()});
  error = RaisedError([&] { CheckSpace(package_, inspection_, 0); });
  EXPECT_EQ(error.code(), "space-overflow");
  EXPECT_STREQ(error.what(), "空间需求合计溢出，拒绝继续。");

  // With one file again and the cache on the install volume, a download of the uint64 maximum
  // overflows the sum of the two needs.
  package_.files.resize(1);
  inspection_.cache_volume = inspection_.install_volume;
  error = RaisedError(
      [&] { CheckSpace(package_, inspection_, std::numeric_limits<std::uint64_t>::max()); });
  EXPECT_EQ(error.code(), "space-overflow");
}

TEST(InspectVolume, DescribesTheVolumeOfAPath) {
  ScratchFolder scratch;
  // st_dev of the scratch folder is the identity that InspectVolume must report, written as a
  // decimal string.
  struct stat status {};
  ASSERT_EQ(::stat(scratch.path().c_str(), &status), 0);
  // Other processes write to the same volume: compare against a reading that did not move
  // while the volume was inspected.
  const auto available = [&] {
    struct statvfs figures {};
    EXPECT_EQ(::statvfs(scratch.path().c_str(), &figures), 0);
    // Free bytes for an unprivileged user are f_bavail blocks of f_frsize bytes each.
    return static_cast<std::uint64_t>(figures.f_bavail) * figures.f_frsize;
  };
  VolumeSpace volume;
  bool steady = false;
  // Up to 20 tries. A reading only counts when statvfs gives the same value before and after
  // InspectVolume, and InspectVolume agrees with it.
  for (int attempt = 0; attempt < 20 && !steady; ++attempt) {
    const std::uint64_t before = available();
    volume = InspectVolume(scratch.path());
    steady = available() == before && volume.available_bytes == before;
  }
  EXPECT_TRUE(steady) << "available bytes differ from statvfs";
  EXPECT_EQ(volume.id, std::to_string(status.st_dev));
  EXPECT_TRUE(volume.keeps_permissions);
  // The mount point as coreutils finds it, walking up to where the device changes.
  std::string expected_mount;
  // If the command cannot run or prints nothing, expected_mount stays empty.
  if (FILE* pipe = ::popen(("stat -c %m '" + scratch.path().native() + "'").c_str(), "r")) {
    char line[4096];
    if (std::fgets(line, sizeof line, pipe) != nullptr) expected_mount = line;
    ::pclose(pipe);
  }
  // fgets keeps the line's newline, so it is stripped before the comparison.
  if (!expected_mount.empty() && expected_mount.back() == '\n') expected_mount.pop_back();
  EXPECT_EQ(volume.mount_point, expected_mount);
  // /proc/self lives on the proc filesystem, whose mount point is /proc and whose device differs
  // from the scratch folder's.
  EXPECT_EQ(InspectVolume("/proc/self").mount_point, "/proc");
  EXPECT_NE(InspectVolume("/proc").id, volume.id);
}

TEST(InspectVolume, RefusesAPathThatCannotBeRead) {
  ScratchFolder scratch;
  // The path does not exist, so it cannot be stat-ed, and InspectVolume raises space-unknown,
  // which is not retryable.
  const PreflightError error = RaisedError([&] { InspectVolume(scratch / "missing"); });
  EXPECT_EQ(error.code(), "space-unknown");
  EXPECT_STREQ(error.what(), "无法读取磁盘空间或卷身份。");
  EXPECT_FALSE(error.retryable());
}

// Runs a command without a shell and returns its exit status, or -1 when the child did not exit
// normally, for example when a signal killed it.
int Run(const std::vector<std::string>& command) {
  const pid_t child = ::fork();
  // The child's copy of command keeps the argv strings alive until execvp replaces the process.
  // execvp searches PATH and returns only on failure, in which case the child exits with 127.
  if (child == 0) {
    std::vector<char*> argv;
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  // waitpid blocks until the child ends, and WIFEXITED separates a normal exit from a signal.
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A real read-only mount whose mount point holds a blank, as an ordinary user mounts one.
class ReadOnlyMount {
 public:
  // Builds an image from a folder holding one file, then mounts it read-only with squashfuse at a
  // path containing a blank. && skips the mount if mksquashfs fails, and mounted_ records whether
  // both steps succeeded. mount_point_ is declared before mounted_, so it is set before the body
  // uses it.
  explicit ReadOnlyMount(const ScratchFolder& scratch) : mount_point_(scratch / "read only") {
    fs::create_directories(scratch / "content");
    WriteFile(scratch / "content/file", "x");
    fs::create_directory(mount_point_);
    const std::string image = (scratch / "image.sqfs").native();
    mounted_ = Run({"mksquashfs", (scratch / "content").native(), image, "-quiet", "-noappend",
                    "-no-progress"}) == 0 &&
               Run({"squashfuse", "-o", "ro", image, mount_point_.native()}) == 0;
  }
  // Unmounts only what was mounted, so a failed setup leaves nothing to undo.
  ~ReadOnlyMount() {
    if (mounted_) Run({"fusermount3", "-u", mount_point_.native()});
  }
  bool mounted() const { return mounted_; }
  const fs::path& mount_point() const { return mount_point_; }

 private:
  fs::path mount_point_;
  bool mounted_ = false;
};

TEST(InspectVolume, RefusesAReadOnlyVolume) {
  ScratchFolder scratch;
  ReadOnlyMount mount(scratch);
  if (!mount.mounted()) GTEST_SKIP() << "squashfuse could not mount an image here (no FUSE)";
  // The file inside the image exists, so the refusal comes from the read-only volume and not from
  // a missing path.
  const PreflightError error = RaisedError([&] { InspectVolume(mount.mount_point() / "file"); });
  EXPECT_EQ(error.code(), "volume-readonly");
  EXPECT_STREQ(error.what(), "目标磁盘为只读。");
  EXPECT_FALSE(error.retryable());
  // The mount table escapes the blank; the report gives the mount point as it is.
  const std::optional<host::VolumeReport> report =
      host::ReadVolumeReport((mount.mount_point() / "file").native());
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->read_only);
  EXPECT_EQ(report->mount_point, mount.mount_point().native());
}

}  // namespace
}  // namespace installer

// Whole runs of the local test entry as a user meets failures: a full volume, a location only
// the administrator may write, a dismissed administrator prompt, a download cache moved in the
// recovery choices, and a close while the release is still being fetched.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include "common/unique_fd.h"
#include "installer_run_fixture.h"

namespace installer::e2e {
namespace {

// The location control's point while the window shows the install location.
constexpr int kLocationX = 357, kLocationY = 317;

// The small volume the suite's setup mounts for the test user.
constexpr char kSmallVolume[] = VELMORA_SMALL_VOLUME;

// The byte-size text of the installer's messages.
std::string SizeText(std::uint64_t bytes) {
  if (bytes < 1048576) return std::to_string(bytes) + " 字节";
  char text[64];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The size of the one partial download in `cache`, 0 when there is none.
std::uint64_t AvailableBytes(const fs::path& folder) {
  struct statvfs volume {};
  if (::statvfs(folder.c_str(), &volume) != 0) return 0;
  return static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
}

class InstallerFailureTest : public InstallerRunTest {
 protected:
  void TearDown() override {
    std::error_code error;
    for (const fs::path& item : small_volume_items_) fs::remove_all(item, error);
    for (const fs::path& folder : closed_folders_) {
      fs::permissions(folder, fs::perms::owner_all, error);
    }
    InstallerRunTest::TearDown();
  }

  // The folder of the verified download in the download cache, empty while there is none.
  fs::path PayloadFolder() const {
    std::error_code error;
    const fs::path cache = data() / "installer-cache";
    for (fs::recursive_directory_iterator it(cache, error), end; !error && it != end;
         it.increment(error)) {
      if (it->path().filename() == "payload" && it->is_directory(error)) return it->path();
    }
    return {};
  }

  // A folder of its own on the small volume, or skips the test when the volume is missing.
  fs::path SmallVolumeFolder(const std::string& name) {
    // A folder of the root file system is no small volume.
    const std::uint64_t available = AvailableBytes(kSmallVolume);
    if (::access(kSmallVolume, W_OK) != 0 || available == 0 || available > 64u * 1024 * 1024) {
      return {};
    }
    const fs::path folder = fs::path(kSmallVolume) / name;
    std::error_code error;
    fs::remove_all(folder, error);
    fs::create_directories(folder);
    small_volume_items_.push_back(folder);
    return folder;
  }

  // Types `location` into the location field and confirms it with Enter.
  void InstallAt(const std::string& location) {
    Click(kLocationX, kLocationY);
    Settle(300ms);
    ASSERT_TRUE(test::RunToEnd({"xdotool", "type", "--delay", "10", location}, 20s).has_value());
    Key("Return");
  }

  // Presses 重试 until the recovery choices show (the failure may still be on its way), then
  // takes choice `entry` (1 to 3) of the list.
  bool ChooseRecovery(int entry) {
    std::string dialog;
    for (int attempt = 0; attempt < 20 && dialog.empty(); ++attempt) {
      Click(kInstallX, kInstallY);
      dialog = test::FindWindow("选择下一步", 5);
    }
    if (dialog.empty()) return false;
    // The list takes the keys once it was clicked: its first entry is at the dialog's top.
    Settle(300ms);
    test::RunToEnd({"xdotool", "mousemove", "--window", dialog, "60", "14", "click", "1"}, 10s);
    for (int down = 1; down < entry; ++down) Key("Down");
    Key("Return");
    return WaitFor([&] { return test::FindWindow("选择下一步", 1).empty(); }, 10s);
  }

  // Picks `folder` in the open folder dialog by typing its path; a dialog that was not ready
  // for the keys gets them again. Each key also waits the time the dialog takes on a quiet
  // machine.
  void ChooseFolder(const fs::path& folder) {
    ASSERT_FALSE(test::FindWindow("选择有可用空间的下载目录").empty()) << "no folder dialog";
    const auto open = [] { return !test::FindWindow("选择有可用空间的下载目录", 1).empty(); };
    for (int attempt = 0; attempt < 5 && open(); ++attempt) {
      Settle(500ms);
      // Without a window manager the keys go where the input focus is, which the dialog may
      // not have taken when the dialog before it closed: give it the focus.
      const std::string dialog = test::FindWindow("选择有可用空间的下载目录", 1);
      if (!dialog.empty()) {
        test::RunToEnd({"xdotool", "windowfocus", "--sync", dialog}, 10s);
        Settle(100ms);
      }
      // Out of the recent files, where a typed folder is never taken, to the home folder.
      Key("alt+Home");
      Settle(300ms);
      Key("ctrl+l");
      Settle(200ms);
      Key("ctrl+a");
      // At once: the entry's completion, which runs when the keys stop, must not cut in.
      ASSERT_TRUE(
          test::RunToEnd({"xdotool", "type", "--delay", "0", folder.string()}, 20s).has_value());
      // The first Enter may only take the entry's completion ("/" added) or open the folder;
      // one of the next ones confirms it.
      for (int enter = 0; enter < 3 && open(); ++enter) {
        Settle(500ms);
        Key("Return");
        WaitFor([&] { return !open(); }, 3s);
      }
    }
    ASSERT_FALSE(open()) << "the folder dialog did not take " << folder;
  }

  // The published package's figures: what the install and the download need.
  std::uint64_t InstallNeed() const {
    const json package = json::parse(ReadFile(release() / "stable.json"))["packages"][0];
    std::uint64_t staging = package["staging_bytes"];
    const std::uint64_t installed = package["installed_bytes"];
    if (staging >= 4194304 && staging % 2 == 0 && (staging - 4194304) / 2 == installed) {
      staging = installed + 4194304;
    }
    return std::max(staging, installed);
  }
  std::uint64_t DownloadNeed() const {
    const json package = json::parse(ReadFile(release() / "stable.json"))["packages"][0];
    std::uint64_t total = 0;
    for (const json& file : package["files"]) total += file["bytes"].get<std::uint64_t>();
    return total;
  }

  std::string ShortfallMessage(const std::string& label, std::uint64_t needed,
                               std::uint64_t available) const {
    return std::string(kSmallVolume) + " 用于" + label + "，需要 " + SizeText(needed) + "，可用 " +
           SizeText(available) + "，还差 " + SizeText(needed - available) + "。";
  }

  std::vector<fs::path> small_volume_items_;
  // Folders closed to the installer by the test, opened again at the end.
  std::vector<fs::path> closed_folders_;
};

constexpr char kNoSmallVolume[] =
    "no small volume for the test user (the suite's setup mounts one when run as root)";

TEST_F(InstallerFailureTest, InstallLocationOnAFullVolumeShowsTheShortfall) {
  const fs::path small = SmallVolumeFolder("OrdaneInstallerTest");
  if (small.empty()) GTEST_SKIP() << kNoSmallVolume;
  Publish("1.0.0", DemoBundle("1.0.0", AvailableBytes(kSmallVolume) + 1024 * 1024));
  StartServer();
  const std::uint64_t available = AvailableBytes(kSmallVolume);
  StartInstaller();
  InstallAt(small.string() + "/");

  ASSERT_TRUE(WaitFor([&] { return !ErrorFile().empty(); }, 30s)) << installer_->err();
  const std::string text = ErrorFile();
  // No release is pinned for a preflight that failed: header, message and host only.
  const std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_EQ(lines[0], "小安装器 0.4.0  ·  错误 space-insufficient");
  EXPECT_EQ(lines[1], ShortfallMessage("安装", InstallNeed(), available));
  EXPECT_TRUE(lines[2].starts_with("macos ")) << lines[2];
  EXPECT_TRUE(ArtifactRequests().empty());
  EXPECT_TRUE(fs::is_empty(small));

  // The help, which offers the full package for another disk, opens over the error.
  ExpectHelpOpensAndCloses();

  // Retry asks how to go on; choosing another location returns to the location screen,
  // which closes at once with nothing installed: the failure still decides the exit code.
  ASSERT_TRUE(ChooseRecovery(2)) << "no recovery choices";  // 更换安装目录
  Settle(300ms);
  Click(kCloseX, kCloseY);
  EXPECT_EQ(ExitCode(20s), 2) << installer_->err();
}

TEST_F(InstallerFailureTest, CacheOnAFullVolumeRetriesInPlaceOnceSpaceIsFreed) {
  const fs::path cache = SmallVolumeFolder("cache");
  if (cache.empty()) GTEST_SKIP() << kNoSmallVolume;
  const fs::path filler = fs::path(kSmallVolume) / "filler";
  small_volume_items_.push_back(filler);
  Publish("1.0.0");
  StartServer();
  // The volume keeps less room than the download needs.
  const std::uint64_t download = DownloadNeed();
  test::WritePatternFile(filler, AvailableBytes(kSmallVolume) - download / 2);
  const std::uint64_t available = AvailableBytes(kSmallVolume);
  ASSERT_LT(available, download);
  fs::create_directories(data());
  std::ofstream(data() / "installer-cache-location.txt", std::ios::binary) << cache.string();
  StartInstaller();
  Click(kInstallX, kInstallY);

  ASSERT_TRUE(WaitFor([&] { return !ErrorFile().empty(); }, 30s)) << installer_->err();
  const std::string text = ErrorFile();
  const std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_EQ(lines[0], "小安装器 0.4.0  ·  错误 cache-space-insufficient");
  EXPECT_EQ(lines[1], ShortfallMessage("下载缓存", download, available));
  EXPECT_TRUE(ArtifactRequests().empty());

  fs::remove(filler);
  ASSERT_TRUE(ChooseRecovery(3)) << "no recovery choices";  // 已释放空间，在原位置重试

  EXPECT_EQ(ExitCode(60s), 0) << installer_->err();
  EXPECT_FALSE(ArtifactRequests().empty());
  EXPECT_TRUE(fs::exists(cache / "downloads-v1")) << "the download did not use the cache";
  EXPECT_TRUE(WaitFor([&] { return !ProcessesOf(AppExecutable()).empty(); }, 5s));
}

// The cache's volume fills up while the download runs: the write fails, and once space is
// freed, retrying in place resumes from the bytes already kept.
TEST_F(InstallerFailureTest, CacheVolumeFillingDuringTheDownloadResumesOnceSpaceIsFreed) {
  constexpr std::uint64_t kFirstBytes = 65536;
  const fs::path cache = SmallVolumeFolder("cache");
  if (cache.empty()) GTEST_SKIP() << kNoSmallVolume;
  const fs::path filler = fs::path(kSmallVolume) / "filler";
  small_volume_items_.push_back(filler);
  Publish("1.0.0", DemoBundle("1.0.0", 2 * 1024 * 1024));
  StartServer();
  server_->SetFaults(json::array({{{"path", "/installer/releases/*"},
                                   {"stall_after", kFirstBytes},
                                   {"stall_ms", 3000},
                                   {"times", 1}}}));
  fs::create_directories(data());
  std::ofstream(data() / "installer-cache-location.txt", std::ios::binary) << cache.string();
  StartInstaller();
  Click(kInstallX, kInstallY);
  ASSERT_TRUE(WaitFor([&] { return PartialBytes(cache) == kFirstBytes; }, 20s))
      << installer_->err();
  // Whatever room is left goes while the server holds the rest back.
  {
    const UniqueFd fd(::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::posix_fallocate(fd.get(), 0, static_cast<off_t>(AvailableBytes(kSmallVolume))), 0);
  }

  ASSERT_TRUE(WaitFor([&] { return !ErrorFile().empty(); }, 30s)) << installer_->err();
  const std::vector<std::string> lines = Lines(ErrorFile());
  ASSERT_EQ(lines.size(), 4u) << ErrorFile();
  EXPECT_EQ(lines[0], "小安装器 0.4.0  ·  错误 disk-write");
  EXPECT_EQ(lines[1], "写入下载文件失败，请检查磁盘空间和权限。");
  EXPECT_EQ(lines[2], "完整包 1.0.0");
  EXPECT_EQ(PartialBytes(cache), kFirstBytes);
  server_->ClearRequests();

  fs::remove(filler);
  ASSERT_TRUE(ChooseRecovery(3)) << "no recovery choices";  // 已释放空间，在原位置重试
  EXPECT_EQ(ExitCode(60s), 0) << installer_->err();
  const std::vector<json> requests = ArtifactRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(Header(requests.front(), "range"), "bytes=" + std::to_string(kFirstBytes) + "-")
      << requests.front().dump();
  EXPECT_TRUE(WaitFor([&] { return !ProcessesOf(AppExecutable()).empty(); }, 5s));
}

// The download cache cannot be written; the recovery choices move it. A folder that fails
// the preflight again is not remembered; the next, usable one is, and the download goes there.
TEST_F(InstallerFailureTest, NewCacheFolderIsUsedAndRememberedOnceThePreflightPasses) {
  Publish("1.0.0");
  StartServer();
  const fs::path old_cache = data() / "installer-cache";
  const fs::path blocked = scratch_.path() / "blocked";
  const fs::path roomy = scratch_.path() / "roomy";
  fs::create_directories(old_cache);
  fs::create_directories(blocked);
  fs::create_directories(roomy);
  fs::permissions(old_cache, fs::perms(0555));
  fs::permissions(blocked, fs::perms(0555));
  StartInstaller();
  Click(kInstallX, kInstallY);
  ASSERT_TRUE(WaitFor([&] { return !ErrorFile().empty(); }, 30s)) << installer_->err();
  EXPECT_NE(ErrorFile().find("错误 cache-unwritable"), std::string::npos) << ErrorFile();
  const fs::path location_file = data() / "installer-cache-location.txt";

  ASSERT_TRUE(ChooseRecovery(1)) << "no recovery choices";  // 更换下载缓存目录
  ChooseFolder(blocked);
  // The preflight fails again in the read-only folder: the choice is not remembered.
  ASSERT_TRUE(ChooseRecovery(1)) << "no recovery choices after the second failure; cache "
                                 << (fs::exists(location_file) ? ReadFile(location_file) : "")
                                 << "; error file: " << ErrorFile() << installer_->err();
  EXPECT_FALSE(fs::exists(location_file));
  EXPECT_TRUE(ArtifactRequests().empty());
  ChooseFolder(roomy);

  EXPECT_EQ(ExitCode(60s), 0) << installer_->err();
  const fs::path new_cache = roomy / "ordane-morvel-installer-cache";
  EXPECT_EQ(ReadFile(location_file), new_cache.string());
  EXPECT_TRUE(fs::exists(new_cache / "downloads-v1"));
  EXPECT_FALSE(ArtifactRequests().empty());
  EXPECT_TRUE(WaitFor([&] { return !ProcessesOf(AppExecutable()).empty(); }, 5s));
  fs::permissions(old_cache, fs::perms(0755));
  fs::permissions(blocked, fs::perms(0755));
}

// The install cannot look at the downloaded image (its folder was closed to the installer
// the moment the download put the image there): the failure offers the recovery choices on
// retry. The user puts them away and leaves: the run ends at once as cancelled, and the error
// file keeps the failure's diagnostics throughout.
TEST_F(InstallerFailureTest, LeavingAfterPuttingTheRecoveryChoicesAwayEndsTheRun) {
  constexpr std::uint64_t kFirstBytes = 65536;
  Publish("1.0.0", DemoBundle("1.0.0", 2 * 1024 * 1024));
  StartServer();
  server_->SetFaults(json::array({{{"path", "/installer/releases/*"},
                                   {"stall_after", kFirstBytes},
                                   {"stall_ms", 2000},
                                   {"times", 1}}}));
  StartInstaller();
  Click(kInstallX, kInstallY);
  ASSERT_TRUE(WaitFor([&] { return PartialBytes(data() / "installer-cache") == kFirstBytes; }, 20s))
      << installer_->err();
  // While the server holds the rest back: the installer is stopped as soon as the image is
  // moved into its folder, and the folder is closed before the install looks at it.
  const fs::path payload = PayloadFolder();
  ASSERT_FALSE(payload.empty());
  const UniqueFd watch(::inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(watch.valid());
  ASSERT_GE(::inotify_add_watch(watch.get(), payload.c_str(), IN_MOVED_TO | IN_CREATE), 0);
  pollfd ready{watch.get(), POLLIN, 0};
  const int arrived = ::poll(&ready, 1, 60000);
  ::kill(installer_->pid(), SIGSTOP);
  ASSERT_EQ(arrived, 1) << "the image never arrived";
  fs::permissions(payload, fs::perms::none);
  closed_folders_.push_back(payload);
  ::kill(installer_->pid(), SIGCONT);

  ASSERT_TRUE(WaitFor([&] { return !ErrorFile().empty(); }, 60s)) << installer_->err();
  const std::string failure = ErrorFile();
  const std::vector<std::string> lines = Lines(failure);
  ASSERT_EQ(lines.size(), 4u) << failure;
  EXPECT_EQ(lines[0], "小安装器 0.4.0  ·  错误 path-inaccessible");
  EXPECT_EQ(lines[1], "无法读取目录属性。");
  EXPECT_EQ(lines[2], "完整包 1.0.0");

  Move(20, 480);
  Settle(300ms);
  Click(kInstallX, kInstallY);  // 重试
  const std::string choices = test::FindWindow("选择下一步");
  ASSERT_FALSE(choices.empty()) << "no recovery choices";
  EXPECT_EQ(ErrorFile(), failure) << "the retry rewrote the diagnostics";
  Key("Escape");
  ASSERT_TRUE(WaitFor([&] { return test::FindWindow("选择下一步", 1).empty(); }, 10s));

  Click(kCloseX, kCloseY);
  Settle(300ms);
  Click(kConfirmExitX, kConfirmExitY);
  EXPECT_EQ(ExitCode(20s), 1) << installer_->err();
  EXPECT_EQ(ErrorFile(), failure);
  EXPECT_FALSE(fs::exists(AppExecutable()));
}

// Closing while the release is still being fetched at start-up: the close waits for the fetch
// to be cancelled, then the window closes without a failure.
TEST_F(InstallerFailureTest, CloseWhileFetchingCancelsTheFetchAndCloses) {
  Publish("1.0.0");
  StartServer();
  server_->SetFaults(json::array({{{"path", "/installer/prod/stable.json"}, {"delay_ms", 10000}}}));
  StartInstaller();
  ASSERT_TRUE(WaitFor([&] { return !server_->Requests().empty(); }, 10s)) << installer_->err();
  const auto asked = std::chrono::steady_clock::now();
  Click(kCloseX, kCloseY);

  EXPECT_EQ(ExitCode(8s), 0) << installer_->err();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 8s);
  EXPECT_TRUE(ArtifactRequests().empty());
  EXPECT_FALSE(fs::exists(data() / "installer-error.txt"));
}

// The administrator's route for real: the test entry's prompt grants through sudo, with the
// rule the suite's setup gives the test user, at a root-owned location it prepares.
class AdministratorRouteTest : public InstallerFailureTest {
 protected:
  void SetUp() override {
    InstallerFailureTest::SetUp();
    struct stat status {};
    if (::lstat(kLocation, &status) != 0 || status.st_uid != 0 || ::access(kLocation, W_OK) == 0 ||
        !Sudo("true")) {
      GTEST_SKIP() << "no sudo rule or root-owned location for the administrator route";
    }
    ClearLocation();
  }

  void TearDown() override {
    if (!IsSkipped()) {
      for (pid_t pid : ProcessesOf(InstalledExecutable())) ::kill(pid, SIGTERM);
      WaitFor([&] { return ProcessesOf(InstalledExecutable()).empty(); }, 5s);
      ClearLocation();
    }
    std::error_code error;
    fs::remove(VELMORA_PROMPT_ANSWER_FILE, error);
    InstallerFailureTest::TearDown();
  }

  static bool Sudo(const std::string& script) {
    const auto status =
        test::RunToEnd({"/usr/bin/sudo", "-n", "/bin/sh", "-c", script, "sh", kLocation}, 20s);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }
  static void ClearLocation() { Sudo("/bin/rm -rf -- \"$1\"/* \"$1\"/.[!.]*"); }

  // The next prompt is dismissed, or granted.
  static void AnswerPrompt(const std::string& answer) {
    std::ofstream(VELMORA_PROMPT_ANSWER_FILE, std::ios::trunc) << answer;
  }

  // Installs release 1.0.0 at the root-owned location, the prompt answered with `answer`.
  void InstallAtTheLocation(const std::string& answer) {
    Publish("1.0.0");
    StartServer();
    AnswerPrompt(answer);
    StartInstaller();
    InstallAt(std::string(kLocation) + "/");
  }

  fs::path InstalledExecutable() const {
    return fs::path(kLocation) / "OrdaneInstallerTest.app/Contents/MacOS/Velmora";
  }

  static constexpr char kLocation[] = "/opt/velmora-privileged/OrdaneInstallerTest";
};

TEST_F(AdministratorRouteTest, ReadOnlyLocationInstallsThroughTheAdministratorPrompt) {
  InstallAtTheLocation("grant");

  EXPECT_EQ(ExitCode(60s), 0) << installer_->err();
  struct stat status {};
  ASSERT_EQ(::lstat((fs::path(kLocation) / "OrdaneInstallerTest.app").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 0u) << "not installed by the administrator";
  EXPECT_TRUE(WaitFor([&] { return !ProcessesOf(InstalledExecutable()).empty(); }, 5s))
      << "the installed application is not running";
  EXPECT_FALSE(fs::exists(data() / "installer-error.txt"));
}

// The prompt dismissed: nothing is installed, the run says so and offers to ask again; asked
// again and granted, the install completes.
TEST_F(AdministratorRouteTest, DismissedPromptInstallsNothingAndRetryAsksAgain) {
  InstallAtTheLocation("dismiss");

  ASSERT_TRUE(WaitFor([&] { return !ErrorFile().empty(); }, 60s)) << installer_->err();
  EXPECT_TRUE(
      ErrorFile().starts_with("小安装器 0.4.0  ·  错误 authorization-cancelled\n"
                              "未完成系统授权，安装未开始。可点击重试重新授权。\n完整包 1.0.0\n"))
      << ErrorFile();
  EXPECT_FALSE(fs::exists(fs::path(kLocation) / "OrdaneInstallerTest.app"));
  EXPECT_FALSE(installer_->Wait(500ms).has_value()) << "the window left the error screen";

  AnswerPrompt("grant");
  Click(kInstallX, kInstallY);  // 重试
  EXPECT_EQ(ExitCode(60s), 0) << installer_->err();
  EXPECT_TRUE(fs::exists(fs::path(kLocation) / "OrdaneInstallerTest.app/Contents/Info.plist"));
}

// The same prompt dismissed, then the window closed: the run counts as cancelled.
TEST_F(AdministratorRouteTest, DismissedPromptThenCloseExitsWithOne) {
  InstallAtTheLocation("dismiss");
  ASSERT_TRUE(WaitFor([&] { return !ErrorFile().empty(); }, 60s)) << installer_->err();
  EXPECT_NE(ErrorFile().find("错误 authorization-cancelled"), std::string::npos) << ErrorFile();

  Click(kCloseX, kCloseY);
  EXPECT_EQ(ExitCode(20s), 1) << installer_->err();
  EXPECT_FALSE(fs::exists(fs::path(kLocation) / "OrdaneInstallerTest.app"));
}

}  // namespace
}  // namespace installer::e2e

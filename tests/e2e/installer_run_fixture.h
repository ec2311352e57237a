// The fixture of whole runs of the local test entry: the real installer and its helper against
// the vendor server serving releases made by the release tool, on the test's private display,
// driven with the mouse as a person would.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/vendor_server_process.h"
#include "support/child_process.h"
#include "support/scratch_folder.h"
#include "support/window_finder.h"

namespace installer::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Window points of the controls (logical pixels of the 744 x 504 window).
constexpr int kInstallX = 372, kInstallY = 404;          // 安装
constexpr int kCloseX = 716, kCloseY = 28;               // 关闭
constexpr int kConfirmExitX = 398, kConfirmExitY = 285;  // 取消安装 in the exit question
constexpr int kHelpX = 372, kHelpY = 450;                // the help link under the button

// A member large enough that the image's verification and the staging copy take a while, so
// that the holds below find each of them under way.
constexpr std::uint64_t kLongVerifiedBytes = 32 * 1024 * 1024;

constexpr char kAppRelative[] =
    "Applications/OrdaneInstallerTest/OrdaneInstallerTest.app/Contents/MacOS/Velmora";

inline std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

inline std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Processes of this user whose executable is `exe`.
inline std::vector<pid_t> ProcessesOf(const fs::path& exe) {
  std::vector<pid_t> pids;
  // Processes come and go while the folder is read: a walk that fails is made again.
  for (int walk = 0; walk < 5; ++walk) {
    pids.clear();
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename();
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      std::error_code link_error;
      const fs::path target = fs::read_symlink(it->path() / "exe", link_error);
      if (!link_error && target == exe) pids.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    if (!error) break;
  }
  return pids;
}

// Whether the process `pid` has a termination request pending (held stopped, it cannot act
// on it yet).
inline bool AskedToQuit(pid_t pid) {
  std::istringstream status(ReadFile(fs::path("/proc") / std::to_string(pid) / "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("ShdPnd:") || line.starts_with("SigPnd:")) {
      const unsigned long long pending = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
      if (pending & (1ull << (SIGTERM - 1))) return true;
    }
  }
  return false;
}

// The size of the partial download in the cache below `cache`, 0 while there is none.
inline std::uint64_t PartialBytes(const fs::path& cache) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(cache, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().parent_path().filename() == "partials" && it->is_regular_file(error)) {
      return it->file_size(error);
    }
  }
  return 0;
}

template <typename Condition>
inline bool WaitFor(Condition condition, std::chrono::milliseconds limit,
                    std::chrono::milliseconds every = 50ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

inline std::optional<std::string> Header(const json& request, const std::string& name) {
  for (const json& pair : request["headers"]) {
    if (Lower(pair[0].get<std::string>()) == name) return pair[1].get<std::string>();
  }
  return std::nullopt;
}

class InstallerRunTest : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(home()); }

  void TearDown() override {
    Release();
    // The installed application outlives the installer by design; end the copies this test
    // started, by their process ids.
    for (pid_t pid : ProcessesOf(AppExecutable())) ::kill(pid, SIGTERM);
    WaitFor([&] { return ProcessesOf(AppExecutable()).empty(); }, 5s);
  }

  fs::path home() const { return scratch_.path() / "home"; }
  fs::path release() const { return scratch_.path() / "release"; }
  fs::path data() const { return home() / "data" / "KestranaInstaller"; }
  fs::path AppExecutable() const { return home() / kAppRelative; }

  // Installs version 1.0.0, which the installer starts, and returns the started processes.
  std::vector<pid_t> InstallFirstVersion() {
    Publish("1.0.0");
    StartServer();
    StartInstaller();
    Click(kInstallX, kInstallY);
    EXPECT_EQ(ExitCode(60s), 0) << installer_->err();
    std::vector<pid_t> pids;
    EXPECT_TRUE(WaitFor(
        [&] {
          pids = ProcessesOf(AppExecutable());
          return !pids.empty();
        },
        5s));
    return pids;
  }

  // A release of `bundle` made by the release tool, signed by the test PKI's `identity`.
  void Publish(const std::string& version, const fs::path& bundle = VELMORA_DEMO_BUNDLE,
               const std::string& identity = "developer") {
    const std::string pki = VELMORA_TEST_PKI_DIR;
    std::string output;
    const auto status = test::RunToEnd(
        {VELMORA_RELEASE_EXE, "--bundle", bundle.string(), "--version", version, "--channel",
         "stable", "--product", "ordane-morvel-installer-test", "--release", release().string(),
         "--key", pki + "/" + identity + ".key", "--chain", pki + "/" + identity + ".chain.pem"},
        60s, &output);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << output;
  }

  // The demo application's bundle at another version, with a resource of `extra_bytes`
  // bytes when asked, carrying `executable` as its program.
  fs::path DemoBundle(const std::string& version, std::uint64_t extra_bytes = 0,
                      const fs::path& executable = VELMORA_DEMO_APP_EXE) {
    const std::string pki = VELMORA_TEST_PKI_DIR;
    const fs::path bundle = scratch_.path() / ("demo-" + version) / "OrdaneInstallerTest.app";
    std::vector<std::string> argv = {VELMORA_CODESIGN_EXE,
                                     "bundle",
                                     "--out",
                                     bundle.string(),
                                     "--executable",
                                     executable.string(),
                                     "--identifier",
                                     "io.github.pellwick.installer.test-app",
                                     "--version",
                                     version,
                                     "--key",
                                     pki + "/developer.key",
                                     "--chain",
                                     pki + "/developer.chain.pem"};
    if (extra_bytes > 0) {
      const fs::path extra = scratch_.path() / ("extra-" + version);
      test::WritePatternFile(extra, extra_bytes);
      argv.insert(argv.end(), {"--resource", extra.string() + "=extra.bin"});
    }
    std::string output;
    const auto status = test::RunToEnd(argv, 60s, &output);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << output;
    return bundle;
  }

  fs::path Artifact(const std::string& version) const {
    for (const fs::directory_entry& entry : fs::directory_iterator(release())) {
      const std::string name = entry.path().filename();
      if (name.starts_with("Velmora-" + version + "-")) return entry.path();
    }
    return {};
  }

  void StartServer() {
    server_ = std::make_unique<test::VendorServerProcess>(
        release(), std::vector<std::string>{"--port", VELMORA_TEST_PORT});
  }

  // Starts the installer (the test entry, or `executable`) and waits for its window.
  void StartInstaller(const fs::path& executable = VELMORA_INSTALLER_TEST_EXE) {
    installer_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{executable.string()},
        std::vector<std::string>{"HOME=" + home().string(),
                                 "XDG_DATA_HOME=" + (home() / "data").string(),
                                 "GDK_SCALE=" + std::to_string(scale_),
                                 // The folder dialog keeps its settings in memory.
                                 "GSETTINGS_BACKEND=memory"});
    std::string output;
    test::RunToEnd({"xdotool", "search", "--sync", "--onlyvisible", "--pid",
                    std::to_string(installer_->pid())},
                   20s, &output);
    window_ = output.substr(0, output.find('\n'));
    ASSERT_FALSE(window_.empty()) << installer_->err();
    // The manifest is fetched at start; the first frame is drawn before anything is clicked.
    WaitForIdleWindow();
  }

  void Move(int x, int y) {
    ASSERT_TRUE(test::RunToEnd({"xdotool", "mousemove", "--window", window_,
                                std::to_string(x * scale_), std::to_string(y * scale_)},
                               10s)
                    .has_value());
  }

  void Click(int x, int y) {
    ASSERT_TRUE(
        test::RunToEnd({"xdotool", "mousemove", "--window", window_, std::to_string(x * scale_),
                        std::to_string(y * scale_), "click", "1"},
                       10s)
            .has_value());
  }

  void Key(const std::string& key) {
    ASSERT_TRUE(test::RunToEnd({"xdotool", "key", key}, 10s).has_value());
  }

  // The installer's exit code once it ended within `limit`, -1 otherwise.
  int ExitCode(std::chrono::milliseconds limit) {
    const auto status = installer_->Wait(limit);
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
  }

  // The artifact requests the server saw.
  std::vector<json> ArtifactRequests() const {
    std::vector<json> found;
    for (const json& request : server_->Requests()) {
      if (request["path"].get<std::string>().ends_with(".dmg")) found.push_back(request);
    }
    return found;
  }

  std::string ErrorFile() const { return ReadFile(data() / "installer-error.txt"); }

  // The help link of the error screen offers its list over the window, and Escape puts it
  // away. The pointer leaves the retry button first, whose tip would cover the link.
  void ExpectHelpOpensAndCloses() {
    Move(20, 480);
    WaitForIdleWindow();
    Click(kHelpX, kHelpY);
    EXPECT_FALSE(test::FindWindow("安装帮助").empty()) << "no help dialog";
    Key("Escape");
    EXPECT_TRUE(
        WaitFor([&] { return test::FindWindow("安装帮助", 1).empty(); }, std::chrono::seconds(10)));
  }

  // The private folder of the disk image the installer has mounted, found through the lock
  // it holds there; empty while it has none.
  std::string ImageFolder() const {
    std::error_code error;
    const fs::path fds = fs::path("/proc") / std::to_string(installer_->pid()) / "fd";
    for (fs::directory_iterator it(fds, error), end; !error && it != end; it.increment(error)) {
      std::error_code link_error;
      const std::string target = fs::read_symlink(it->path(), link_error).string();
      if (!link_error && target.starts_with("/tmp/ordane-image-")) {
        return fs::path(target).parent_path().string();
      }
    }
    return {};
  }

  // The file-system processes serving the image in `folder`.
  static std::vector<pid_t> ImageServers(const std::string& folder) {
    std::vector<pid_t> found;
    for (pid_t pid : ProcessesOf("/usr/bin/squashfuse")) {
      const std::string command = ReadFile(fs::path("/proc") / std::to_string(pid) / "cmdline");
      if (command.find(folder + "/") != std::string::npos) found.push_back(pid);
    }
    return found;
  }

  // Holds the installer's work on the next image it mounts, other than `previous`, by
  // stopping the file system that serves it: every read of the image waits meanwhile.
  // Returns the image's folder.
  std::string HoldNextImage(const std::string& previous) {
    // Polled often: the image is held from the moment it is mounted.
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      const std::string folder = ImageFolder();
      if (!folder.empty() && folder != previous) {
        held_ = ImageServers(folder);
        for (pid_t pid : held_) ::kill(pid, SIGSTOP);
        if (!held_.empty()) return folder;
      }
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "no image mounted " << installer_->err();
        return {};
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  // Holds the install in its staging copy, past its commit point: the file system serving the
  // image in `folder` is stopped as soon as the install's workspace appears beside the target,
  // before the copy reads the image. False when the install got past the copy first.
  bool HoldTheStagingCopy(const std::string& folder) {
    const fs::path parent = home() / "Applications/OrdaneInstallerTest";
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      std::error_code error;
      for (fs::directory_iterator it(parent, error), last; !error && it != last;
           it.increment(error)) {
        if (!it->path().extension().string().ends_with("transaction")) continue;
        held_ = ImageServers(folder);
        for (pid_t pid : held_) ::kill(pid, SIGSTOP);
        return !held_.empty() &&
               !fs::exists(fs::symlink_status(parent / "OrdaneInstallerTest.app"));
      }
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "no install workspace " << installer_->err();
    return false;
  }

  void Release() {
    for (pid_t pid : held_) ::kill(pid, SIGCONT);
    held_.clear();
  }

  // Waits until the installer's main thread sleeps in its event loop, five looks in a row 10 ms
  // apart: every state change, pointer move and key so far has been handled and drawn. Polled
  // rather than slept for a fixed time, which a busy machine can outlast. Short looks, since a
  // window that animates a download wakes every few tens of milliseconds.
  void WaitForIdleWindow() {
    const fs::path stat = fs::path("/proc") / std::to_string(installer_->pid()) / "task" /
                          std::to_string(installer_->pid()) / "stat";
    int sleeping = 0;
    EXPECT_TRUE(WaitFor(
        [&] {
          const std::string text = ReadFile(stat);
          const std::size_t end = text.rfind(')');
          sleeping = end != std::string::npos && text.size() > end + 2 && text[end + 2] == 'S'
                         ? sleeping + 1
                         : 0;
          return sleeping >= 5;
        },
        20s, 10ms));
  }

  // At least `at_least`, and then an idle window: for the toolkit's own dialogs, which do part
  // of their work on threads of their own while the window's thread sleeps.
  void Settle(std::chrono::milliseconds at_least) {
    std::this_thread::sleep_for(at_least);
    WaitForIdleWindow();
  }

  test::ScratchFolder scratch_{"velmora-e2e"};
  std::unique_ptr<test::VendorServerProcess> server_;
  std::unique_ptr<test::ChildProcess> installer_;
  std::string window_;
  // Device pixels per window point.
  int scale_ = 1;
  // Processes stopped to hold the installer at a stage; continued at the end.
  std::vector<pid_t> held_;
};

}  // namespace installer::e2e

// The local test entry wired to its services, against the vendor server on the entry's
// compiled-in port, on the test's private display.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "net/vendor_server_process.h"
#include "primitives/sha256.h"
#include "support/child_process.h"
#include "support/scratch_folder.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The image name the release offers; FindPayload looks for exactly this file name, and the
// download count at the end matches request paths ending in it.
constexpr char kImage[] = "OrdaneInstallerTest-1.5.0.dmg";
// Three MiB plus five bytes, so the size is not a whole number of MiB; the same size writes the
// release and rebuilds the expected pattern for the hash comparison.
constexpr std::uint64_t kImageBytes = 3 * 1024 * 1024 + 5;

// The installer window's id on the display, found through its process.
std::string WindowOf(pid_t pid) {
  std::string output;
  // With --sync, xdotool waits until a visible window of the process exists, within the 20 s
  // limit; only the first id of its output is kept, and empty output yields an empty id.
  test::RunToEnd({"xdotool", "search", "--sync", "--onlyvisible", "--pid", std::to_string(pid)},
                 20s, &output);
  return output.substr(0, output.find('\n'));
}

void Click(const std::string& window, int x, int y) {
  ASSERT_TRUE(test::RunToEnd({"xdotool", "mousemove", "--window", window, std::to_string(x),
                              std::to_string(y), "click", "1"},
                             10s)
                  .has_value());
}

// Walks the whole home tree for the image lying directly in a folder named "payload"; a traversal
// error ends the walk, and the empty path means it is not there yet.
fs::path FindPayload(const fs::path& home) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(home, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename() == kImage && it->path().parent_path().filename() == "payload") {
      return it->path();
    }
  }
  return {};
}

class ServiceWiringTest : public testing::Test {
 protected:
  void SetUp() override {
    // The server is given the release folder written just before, holding one image of
    // kImageBytes.
    test::WriteRelease(scratch_ / "release", "1.5.0", {{kImage, kImageBytes}});
    fs::create_directories(scratch_ / "home");
    server_ = std::make_unique<test::VendorServerProcess>(
        scratch_ / "release", std::vector<std::string>{"--port", VELMORA_TEST_PORT});
  }

  // The installer's HOME and XDG_DATA_HOME both point into the scratch folder, so whatever it
  // stores under them is where FindPayload searches.
  std::unique_ptr<test::ChildProcess> StartInstaller() {
    return std::make_unique<test::ChildProcess>(
        std::vector<std::string>{VELMORA_INSTALLER_TEST_EXE},
        std::vector<std::string>{"HOME=" + (scratch_ / "home").string(),
                                 "XDG_DATA_HOME=" + (scratch_ / "home" / "data").string()});
  }

  test::ScratchFolder scratch_{"velmora-wiring"};
  std::unique_ptr<test::VendorServerProcess> server_;
};

TEST_F(ServiceWiringTest, InstallFetchesInspectsAuthorizesAndDownloads) {
  auto installer = StartInstaller();
  const std::string window = WindowOf(installer->pid());
  ASSERT_FALSE(window.empty()) << installer->err();
  Click(window, 372, 404);  // 安装

  fs::path payload;
  // Polls every 100 ms for at most 300 rounds, about 30 s, stopping as soon as a payload appears.
  for (int i = 0; i < 300 && payload.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    payload = FindPayload(scratch_ / "home");
  }
  ASSERT_FALSE(payload.empty()) << installer->err();
  const std::atomic<bool> cancel{false};
  // The payload's hash must equal what WritePatternFile returns for a separate file of the same
  // size.
  EXPECT_EQ(FileSha256(payload, cancel, {}),
            test::WritePatternFile(scratch_ / "copy", kImageBytes));

  std::size_t authorizations = 0;
  std::size_t downloads = 0;
  // Each logged request is counted by path: exactly one authorization call and exactly one fetch
  // of the image.
  for (const json& request : server_->Requests()) {
    const std::string path = request["path"];
    if (path == "/installer/v1/download-url") ++authorizations;
    if (path.ends_with(kImage)) ++downloads;
  }
  EXPECT_EQ(authorizations, 1u);
  EXPECT_EQ(downloads, 1u);
}

}  // namespace
}  // namespace installer

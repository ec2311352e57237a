#include "platform/macos/app_control.h"

#include <plist/plist.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/preflight_error.h"
#include "platform/host/app_launch.h"
#include "platform/host/running_process.h"
#include "platform/macos/bundle_verification.h"
#include "platform/macos/path_identity.h"

namespace installer {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::streamsize kInfoPlistLimit = 1048576;

[[noreturn]] void Fail(const char* code, const char* message) {
  throw PreflightError(code, message, true);
}

// The executable "CFBundleExecutable" names; the bundle was verified just before.
std::optional<std::filesystem::path> BundleExecutable(const std::filesystem::path& bundle) {
  std::ifstream file(bundle / "Contents" / "Info.plist", std::ios::binary);
  std::string bytes(static_cast<size_t>(kInfoPlistLimit), '\0');
  file.read(bytes.data(), kInfoPlistLimit);
  bytes.resize(static_cast<size_t>(file.gcount()));
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  const std::unique_ptr<void, decltype(&plist_free)> owner(root, &plist_free);
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  const plist_t node = plist_dict_get_item(root, "CFBundleExecutable");
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  const char* name = plist_get_string_ptr(node, &length);
  if (name == nullptr || length == 0) return std::nullopt;
  return bundle / "Contents" / "MacOS" / std::string(name, length);
}

bool IsInside(const std::string& identity, const std::string& folder) {
  return identity.size() > folder.size() && identity.starts_with(folder) &&
         identity[folder.size()] == '/';
}

}  // namespace

void QuitMacApplication(const std::filesystem::path& target, const MacPolicy& policy,
                        const AppWaitLimits& limits) {
  (void)policy;  // the bundle's place identifies the product here
  const std::string bundle = TargetLockIdentity(target);
  std::vector<host::HeldProcess> quitting;
  for (const host::ProcessImage& image : host::ListProcessImages()) {
    std::string identity;
    try {
      identity = TargetLockIdentity(image.executable);
    } catch (const std::exception&) {
      continue;  // a path that is no identity is no copy of ours
    }
    if (!IsInside(identity, bundle)) continue;
    std::optional<host::HeldProcess> held = host::HeldProcess::Hold(image);
    if (!held) continue;  // it ended meanwhile
    if (!held->AskToQuit()) Fail("app-running", "旧应用未同意正常退出，请保存工程并关闭后重试。");
    quitting.push_back(std::move(*held));
  }
  const Clock::time_point deadline = Clock::now() + limits.quit_timeout;
  for (;;) {
    std::erase_if(quitting, [](const host::HeldProcess& p) { return p.HasExited(); });
    if (quitting.empty()) return;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(limits.quit_slice);
  }
  Fail("app-running", "等待旧应用正常退出超时；未强制结束，请关闭后重试。");
}

void LaunchMacApplication(const std::filesystem::path& target, const MacPolicy& policy,
                          const std::string& version, const AppWaitLimits& limits) {
  if (::geteuid() == 0 || ::geteuid() != ::getuid()) {
    Fail("launch-privilege", "应用只能由原普通用户启动。");
  }
  VerifyMacBundle(target, policy, version);
  const std::optional<std::filesystem::path> executable = BundleExecutable(target);
  if (!executable) Fail("launch-failed", "安装已完成，但系统未能启动应用。");
  const Clock::time_point started = Clock::now();
  const Clock::time_point deadline = started + limits.launch_timeout;
  std::optional<host::StartedApplication> app = host::StartApplication(*executable);
  if (!app) Fail("launch-failed", "安装已完成，但系统未能启动应用。");
  for (;;) {
    // An exit is checked first: an application that reported and then quit did not launch.
    if (app->process.HasExited()) {
      ::waitpid(app->process.pid(), nullptr, WNOHANG);
      break;
    }
    if (host::ReportedReady(*app) || Clock::now() - started >= limits.launch_settle) return;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(limits.launch_slice);
  }
  Fail("launch-failed", "安装已完成，但应用未完成启动或已提前退出。");
}

}  // namespace installer

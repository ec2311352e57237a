#include "platform/macos/app_control.h"

#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <thread>
#include <vector>

#include "common/preflight_error.h"
#include "platform/host/app_launch.h"
#include "platform/host/running_process.h"
#include "platform/macos/bundle_verification.h"
#include "platform/macos/property_list.h"
#include "primitives/path_identity.h"

namespace installer {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const char* code, const char* message) {
  throw PreflightError(code, message, true);
}

// The executable "CFBundleExecutable" names; the bundle was verified just before.
std::optional<std::filesystem::path> BundleExecutable(const std::filesystem::path& bundle) {
  const std::optional<PlistDictionary> info =
      ReadPropertyListFile(bundle / "Contents" / "Info.plist");
  if (!info) return std::nullopt;
  const auto name = info->find("CFBundleExecutable");
  if (name == info->end() || !name->second || name->second->empty()) return std::nullopt;
  return bundle / "Contents" / "MacOS" / *name->second;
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

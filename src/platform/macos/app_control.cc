#include "platform/macos/app_control.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <thread>
#include <vector>

#include "common/preflight_error.h"
#include "common/unique_fd.h"
#include "platform/host/app_launch.h"
#include "platform/host/held_tree.h"
#include "platform/host/running_process.h"
#include "platform/macos/bundle_verification.h"
#include "platform/macos/property_list.h"
#include "primitives/inspection_io.h"

namespace installer {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const char* code, const char* message) {
  throw PreflightError(code, message, true);
}

[[noreturn]] void FailToStart() { Fail("launch-failed", "安装已完成，但系统未能启动应用。"); }

// Only this user and the system may change what is started as this user.
bool OursOrTheSystems(const struct stat& status) {
  return status.st_uid == ::geteuid() || status.st_uid == 0;
}

struct BundleExecutable {
  UniqueFd fd;
  std::string name;
};

// The executable "CFBundleExecutable" names, opened inside the held bundle without following
// a link on the way.
std::optional<BundleExecutable> OpenBundleExecutable(int bundle_fd) {
  const UniqueFd plist(host::OpenBelow(bundle_fd, "Contents/Info.plist", O_RDONLY | O_NONBLOCK));
  const std::optional<std::string> bytes =
      plist.valid() ? ReadBoundedOpenFile(plist.get(), kPropertyListByteLimit) : std::nullopt;
  const std::optional<PlistDictionary> info =
      bytes ? ParsePropertyList(*bytes) : std::optional<PlistDictionary>();
  if (!info) return std::nullopt;
  const auto entry = info->find("CFBundleExecutable");
  if (entry == info->end() || !entry->second || entry->second->find('/') != std::string::npos) {
    return std::nullopt;
  }
  const std::string& name = *entry->second;
  UniqueFd executable(host::OpenBelow(bundle_fd, "Contents/MacOS/" + name, O_RDONLY));
  struct stat status {};
  // Nobody else may write to it between its verification and its start.
  if (!executable.valid() || ::fstat(executable.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_nlink != 1 || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      !OursOrTheSystems(status)) {
    return std::nullopt;
  }
  return BundleExecutable{std::move(executable), name};
}

}  // namespace

void QuitMacApplication(const std::filesystem::path& target, const MacPolicy& policy,
                        const AppWaitLimits& limits, uid_t owner) {
  (void)policy;  // the bundle's folder identifies the product here
  struct stat status {};
  if (::lstat(target.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return;
  const host::FolderIdentity bundle{status.st_dev, status.st_ino};
  const Clock::time_point deadline = Clock::now() + limits.quit_timeout;
  std::vector<host::HeldProcess> quitting;
  for (;;) {
    std::erase_if(quitting, [](const host::HeldProcess& p) { return p.HasExited(); });
    if (quitting.empty()) {
      // Looked for again once the asked ones ended: a launcher's program may have started
      // using the bundle meanwhile.
      quitting = host::ProcessesUsingFolder(bundle, owner);
      if (quitting.empty()) return;
      for (const host::HeldProcess& process : quitting) {
        if (!process.AskToQuit()) {
          Fail("app-running", "旧应用未同意正常退出，请保存工程并关闭后重试。");
        }
      }
    }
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
  // Held from its verification to its start: what starts comes from this very folder, whatever
  // is renamed meanwhile.
  const UniqueFd bundle = OpenMacBundleAt(AT_FDCWD, target.c_str());
  struct stat held {};
  if (::fstat(bundle.get(), &held) != 0 || !OursOrTheSystems(held)) FailToStart();
  VerifyMacBundleAt(bundle.get(), policy, version);
  const std::optional<BundleExecutable> executable = OpenBundleExecutable(bundle.get());
  if (!executable) FailToStart();
  const Clock::time_point started = Clock::now();
  const Clock::time_point deadline = started + limits.launch_timeout;
  std::optional<host::StartedApplication> app = host::StartApplication(
      executable->fd.get(), target / "Contents" / "MacOS" / executable->name);
  if (!app) FailToStart();
  for (;;) {
    // An exit is checked first: an application that reported and then quit did not launch.
    if (app->process.HasExited()) break;
    if (host::ReportedReady(*app) || Clock::now() - started >= limits.launch_settle) return;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(limits.launch_slice);
  }
  Fail("launch-failed", "安装已完成，但应用未完成启动或已提前退出。");
}

}  // namespace installer

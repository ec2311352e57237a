/*
 * Pure decisions over the installer's status snapshot: which screen is shown, which buttons and
 * link the result screen carries, and what its texts say. Nothing is cached, so each call reflects
 * the state at that moment.
 */
#include "ui/presentation.h"

namespace installer {
namespace {

constexpr const char* kLaunchFailed = "launch-failed";

}  // namespace

bool ShowsProgressScreen(const InstallerState& state) {
  const InstallStatus& s = state.status();
  // Working always means the progress screen, whatever the other status fields hold.
  if (state.IsWorking()) return true;
  // A success needing a reboot, with cleanup pending or carrying any code goes to the result
  // screen instead, where ResultBody explains it.
  return s.stage == Stage::Success && !s.cleanup_pending && !s.reboot_required && s.code.empty();
}

bool ShowsActionButton(const InstallStatus& status) {
  switch (status.stage) {
    case Stage::Success:
      // Only a launch failure offers a button after success; any other success code shows none.
      return status.code == kLaunchFailed;
    case Stage::Error:
      return status.retryable;
    case Stage::Cancelled:
      return true;
    default:
      return false;
  }
}

wxString ActionLabel(const InstallStatus& status) {
  // A cancel that is not retryable falls through to the close label; anything else reaching the
  // last line gets the launch-retry label.
  if (status.stage == Stage::Error || (status.stage == Stage::Cancelled && status.retryable)) {
    return wxString::FromUTF8("重试");
  }
  if (status.stage == Stage::Cancelled) return wxString::FromUTF8("关闭");
  return wxString::FromUTF8("重试启动");
}

bool ShowsHelpLink(const LocationController& controller) {
  const InstallStatus& s = controller.state.status();
  // Without a help handler the link never shows, whatever the stage.
  if (!controller.on_help) return false;
  return s.stage == Stage::Error || (s.stage == Stage::Success && s.code == kLaunchFailed);
}

wxString ResultBody(const InstallStatus& status) {
  // A non-empty message replaces the standard text for every stage.
  if (!status.message.empty()) return status.message;
  switch (status.stage) {
    case Stage::Error:
      return wxString::FromUTF8("操作未完成，请检查后重试。");
    case Stage::Success:
      // Reboot is tested before cleanup, so a success with both flags shows only the reboot text.
      if (status.reboot_required) {
        return wxString::FromUTF8(
            "Microsoft Visual C++ 运行库的更新需要重启电脑后生效，请重启后再启动Velmora。");
      }
      if (status.cleanup_pending) {
        return wxString::FromUTF8(
            "Velmora已准备就绪。安装程序的临时文件未能清理，下次安装或卸载时会自动清理。");
      }
      return wxString::FromUTF8("Velmora已准备就绪。");
    case Stage::Cancelled:
      return wxString::FromUTF8("您可以关闭窗口，稍后重新运行安装器。");
    default:
      return {};
  }
}

}  // namespace installer

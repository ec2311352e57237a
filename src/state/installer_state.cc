/*
 * Keeps the installer's flow on the GUI thread: the latest stage snapshot, a progress value that
 * only rises, the carousel slide, and the exit and cancel flags. Every change is reported through
 * on_changed. Producers push snapshots through SetStatus, which validates them, derives or caps
 * the fraction, and ratchets progress_. The window reads texts and the display fraction, drives
 * slide rotation and progress creep from timers, and routes user choices through RequestClose,
 * ConfirmExit, Retry and Launch, which call on_cancel, on_retry and on_launch. After Abandon,
 * later snapshots are dropped.
 */
#include "state/installer_state.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace installer {
namespace {

constexpr const char* kSlideIds[kSlideCount] = {"skin", "blemish", "reshape", "color",
                                                "background"};

// Relies on the numeric order of the Stage values.
bool Between(Stage stage, Stage first, Stage last) {
  const auto value = static_cast<std::int32_t>(stage);
  return value >= static_cast<std::int32_t>(first) && value <= static_cast<std::int32_t>(last);
}

void Validate(const InstallStatus& s) {
  // A total of zero means the size is unknown, so any received count passes.
  const bool bad_bytes = s.total_bytes != 0 && s.received_bytes > s.total_bytes;
  // Negative zero compares equal to zero and passes.
  const bool bad_speed = !std::isfinite(s.speed) || s.speed < 0.0;
  // The default fraction of -1 passes; a negative fraction asks for derivation.
  const bool bad_fraction = !std::isfinite(s.fraction) || std::fabs(s.fraction) > 1.0;
  if (bad_bytes || bad_speed || bad_fraction) {
    throw std::invalid_argument("无效的下载字节快照");
  }
}

// Downloading spans 0.02 to 0.72; 250 of 1000 bytes gives 0.02 + 0.7 × 0.25 = 0.195. Unlisted
// stages give 0, which the max in SetStatus turns into "keep current progress".
double DerivedFraction(const InstallStatus& s) {
  switch (s.stage) {
    case Stage::PreflightReady:
      return 0.02;
    case Stage::Downloading:
      if (s.total_bytes == 0) return 0.02;
      return 0.02 +
             0.7 * static_cast<double>(s.received_bytes) / static_cast<double>(s.total_bytes);
    case Stage::Verifying:
      return 0.72;
    case Stage::DownloadReady:
      return 0.80;
    case Stage::Authorizing:
    case Stage::Installing:
      return 0.88;
    case Stage::Launching:
      return 0.99;
    case Stage::Success:
      return 1.0;
    default:
      return 0.0;
  }
}

wxString Utf8(const char* text) { return wxString::FromUTF8(text); }

// printf would follow the process locale (the toolkit sets it from the environment), and a
// decimal comma must never appear in these texts.
wxString Fixed(double value, int decimals) {
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  return wxString::FromAscii(buffer, static_cast<size_t>(result.ptr - buffer));
}

}  // namespace

bool IsWorkingStage(Stage stage) { return Between(stage, Stage::Preparing, Stage::Launching); }

bool IsCancellableStage(Stage stage) {
  return Between(stage, Stage::Preparing, Stage::DownloadReady);
}

const char* SlideId(int index) {
  if (index < 0 || index >= kSlideCount) throw std::out_of_range("轮播页超出范围");
  return kSlideIds[index];
}

void InstallerState::Changed() const {
  if (on_changed) on_changed();
}

void InstallerState::SetStatus(InstallStatus s) {
  // After Abandon every snapshot is dropped.
  if (abandoned_) return;
  // Validate throws before any member changes, so a rejected snapshot leaves the state untouched.
  Validate(s);
  // Returning to location selection restarts the bar from zero; otherwise the max below would keep
  // the old value.
  if (s.stage == Stage::Location) {
    progress_ = 0.0;
    display_progress_ = 0.0;
  }
  double x = s.fraction < 0.0 ? DerivedFraction(s) : s.fraction;
  // Only Success fills the bar. An explicit 1.0 during Installing shows as 0.99.
  x = std::min(x, s.stage == Stage::Success ? 1.0 : 0.99);
  progress_ = std::max(progress_, x);
  status_ = std::move(s);
  // Leaving the working stages closes the exit prompt and ends the cancelling text.
  if (!IsWorkingStage(status_.stage)) {
    exit_requested_ = false;
    cancelling_ = false;
  }
  Changed();
}

bool InstallerState::IsWorking() const { return IsWorkingStage(status_.stage); }

bool InstallerState::CanCancel() const { return IsCancellableStage(status_.stage) && !cancelling_; }

bool InstallerState::CanRotate() const { return IsWorking() && !exit_requested_ && !cancelling_; }

void InstallerState::SelectSlide(int index) {
  if (index < 0 || index >= kSlideCount) throw std::out_of_range("轮播页超出范围");
  slide_ = index;
  Changed();
}

void InstallerState::AdvanceSlide() {
  if (!CanRotate()) return;
  // Wraps from the last slide, index 4, back to 0.
  slide_ = (slide_ + 1) % kSlideCount;
  Changed();
}

void InstallerState::Abandon(InstallStatus failure) {
  if (abandoned_) return;
  // Decided before SetStatus, because the failure snapshot leaves the cancellable stages.
  // on_cancel runs after abandoned_ is set, so any status it reports synchronously is ignored.
  const bool cancel = IsCancellableStage(status_.stage) && !cancelling_;
  SetStatus(std::move(failure));
  abandoned_ = true;
  if (cancel && on_cancel) on_cancel();
}

bool InstallerState::RequestClose() {
  // Outside the working stages the window may close at once. Otherwise the exit prompt is raised
  // and the close is refused.
  if (!IsWorking()) return true;
  exit_requested_ = true;
  Changed();
  return false;
}

void InstallerState::DismissExit() {
  exit_requested_ = false;
  Changed();
}

bool InstallerState::ConfirmExit() {
  if (!exit_requested_ || !IsCancellableStage(status_.stage) || cancelling_) return false;
  // Set before on_cancel, so a re-entrant ConfirmExit returns false and the status text switches
  // to cancelling.
  cancelling_ = true;
  Changed();
  if (on_cancel) on_cancel();
  return true;
}

bool InstallerState::Retry() {
  const bool failed = status_.stage == Stage::Error || status_.stage == Stage::Cancelled;
  if (!failed || !status_.retryable) return false;
  // The previous failure code travels with the new Preparing snapshot. Progress is zeroed first,
  // because SetStatus only raises it.
  InstallStatus next;
  next.stage = Stage::Preparing;
  next.code = status_.code;
  progress_ = 0.0;
  display_progress_ = 0.0;
  SetStatus(std::move(next));
  if (on_retry) on_retry();
  return true;
}

bool InstallerState::Launch() {
  // No launch is offered while a reboot is pending.
  if (status_.stage != Stage::Success || status_.reboot_required) return false;
  if (on_launch) on_launch();
  return true;
}

double InstallerState::DisplayFraction() const { return std::max(display_progress_, progress_); }

// Creeps the shown bar during the two long stages without producer reports, approaching a target
// exponentially and always staying just below it. Example: Installing with progress 0.88 and a 16
// ms tick (tau 120) moves 0.88 to about 0.88001 toward 0.97.
void InstallerState::AdvanceDisplayProgress(double seconds) {
  if (!(std::isfinite(seconds) && seconds > 0.0) || cancelling_) return;
  double target = 0.0;
  double tau = 0.0;
  if (status_.stage == Stage::Verifying) {
    target = progress_ < 0.8 ? 0.8 : 0.88;
    tau = 20.0;
  } else if (status_.stage == Stage::Installing) {
    target = progress_ < 0.97 ? 0.97 : 0.995;
    tau = progress_ < 0.97 ? 120.0 : 20.0;
  } else {
    return;
  }
  const double current = DisplayFraction();
  if (current >= target) return;
  const double next = target - std::exp(-seconds / tau) * (target - current);
  display_progress_ = std::min(next, std::nextafter(target, 0.0));
}

wxString InstallerState::StatusText() const {
  if (cancelling_) return Utf8("正在取消，请稍后...");
  const InstallStatus& s = status_;
  switch (s.stage) {
    case Stage::Location:
      return Utf8("选择安装位置");
    case Stage::Preparing:
      return Utf8("正在准备，请稍后...");
    case Stage::Fetching:
      return Utf8("正在获取版本，请稍后...");
    case Stage::PreflightReady:
      return Utf8("预检完成，等待下载");
    case Stage::Downloading: {
      wxString text = Utf8("下载中，请稍后...");
      if (s.total_bytes != 0) {
        // Truncated, not rounded: 9999 of 10000 bytes must not read 100.00%.
        const double hundredths = std::floor(static_cast<double>(s.received_bytes) * 10000.0 /
                                             static_cast<double>(s.total_bytes));
        text += Fixed(hundredths / 100.0, 2) + "%";
      }
      return text;
    }
    case Stage::RetryWaiting:
      return s.message.empty() ? Utf8("连接中断，正在重试...") : s.message;
    case Stage::Verifying:
      return Utf8("正在校验安装包，请稍后...");
    case Stage::DownloadReady:
      return Utf8("下载校验完成，等待安装");
    case Stage::Authorizing:
      return Utf8("请完成系统授权...");
    case Stage::Installing:
      if (!s.message.empty()) return s.message;
      // A snapshot with an explicit fraction selects the result-checking text.
      return s.fraction < 0.0 ? Utf8("正在解压并安装，请稍后...") : Utf8("正在检查安装结果...");
    case Stage::Launching:
      return Utf8("正在启动Velmora...");
    case Stage::Success:
      return Utf8("安装完成");
    case Stage::Error:
      return Utf8("安装未完成");
    case Stage::Cancelled:
      return Utf8("已取消安装");
  }
  // Reached only for a value outside the enumerators.
  return wxString();
}

wxString InstallerState::SpeedText() const {
  if (status_.stage != Stage::Downloading || cancelling_) return wxString();
  const double s = status_.speed;
  // 1572864 B/s reads "1.50 MB/s"; anything under 1024 is shown in whole bytes.
  if (s >= 1048576.0) return Fixed(s / 1048576.0, 2) + " MB/s";
  if (s >= 1024.0) return Fixed(s / 1024.0, 2) + " KB/s";
  return Fixed(s, 0) + " B/s";
}

double SmoothProgress(double current, double target, double seconds) {
  // A lower target is taken at once, so the bar can jump back.
  if (current > target) return target;
  if (!(std::isfinite(seconds) && seconds > 0.0)) return current;
  const double eased = target - std::exp(-seconds / 0.12) * (target - current);
  // Snaps within 0.00001 of the target. From 0 toward 1, a 16 ms tick gives 1 − e^(−0.133) ≈
  // 0.125.
  if (target - eased < 0.00001) return target;
  return eased;
}

}  // namespace installer

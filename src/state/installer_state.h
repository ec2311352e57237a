#pragma once

#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace installer {

struct PreflightResult;
struct DownloadResult;

// Stored as a 32-bit integer; the window, the texts and the derived progress rely on the
// values.
enum class Stage : std::int32_t {
  Location = 0,
  Preparing = 1,
  Fetching = 2,
  PreflightReady = 3,
  Downloading = 4,
  RetryWaiting = 5,
  Verifying = 6,
  DownloadReady = 7,
  Authorizing = 8,
  Installing = 9,
  Launching = 10,
  Success = 11,
  Error = 12,
  Cancelled = 13,
};

// Stages 1 to 10.
bool IsWorkingStage(Stage stage);
// Stages 1 to 7.
bool IsCancellableStage(Stage stage);

// One complete snapshot handed over by a producer.
struct InstallStatus {
  Stage stage = Stage::Location;
  std::uint64_t received_bytes = 0;
  std::uint64_t total_bytes = 0;
  double speed = 0.0;
  wxString message;
  bool retryable = false;
  bool cleanup_pending = false;
  bool reboot_required = false;
  std::string code;
  std::shared_ptr<const PreflightResult> preflight;
  std::shared_ptr<const DownloadResult> download;
  // Negative asks SetStatus to derive the fraction from the stage.
  double fraction = -1.0;
};

inline constexpr int kSlideCount = 5;
// Carousel slide ids by index; the window builds its picture names from them.
const char* SlideId(int index);

// The flow state. GUI thread only; callbacks run synchronously and an empty one is skipped.
class InstallerState {
 public:
  std::function<void()> on_changed;
  std::function<void()> on_retry;
  std::function<void()> on_launch;
  std::function<void()> on_cancel;

  const InstallStatus& status() const { return status_; }
  int slide() const { return slide_; }
  bool exit_requested() const { return exit_requested_; }
  bool cancelling() const { return cancelling_; }
  double progress() const { return progress_; }
  double display_progress() const { return display_progress_; }

  // Throws std::invalid_argument("无效的下载字节快照") and keeps the state on a bad snapshot.
  void SetStatus(InstallStatus status);

  bool IsWorking() const;
  bool CanCancel() const;
  bool CanRotate() const;

  // Throws std::out_of_range("轮播页超出范围") for an index outside 0 to 4.
  void SelectSlide(int index);
  void AdvanceSlide();

  // Ends the run for good with `failure`, for a window that can no longer show it: a
  // service that can still be cancelled is, through on_cancel as after a confirmed exit,
  // and the snapshots still on their way are ignored from then on.
  void Abandon(InstallStatus failure);
  bool abandoned() const { return abandoned_; }

  bool RequestClose();
  void DismissExit();
  bool ConfirmExit();
  bool Retry();
  bool Launch();

  // Progress creep and texts.
  double DisplayFraction() const;
  void AdvanceDisplayProgress(double seconds);
  wxString StatusText() const;
  wxString SpeedText() const;

 private:
  void Changed() const;

  InstallStatus status_;
  int slide_ = 0;
  bool exit_requested_ = false;
  bool cancelling_ = false;
  bool abandoned_ = false;
  double progress_ = 0.0;
  double display_progress_ = 0.0;
};

// The next drawn value of the bar, easing towards target with a 0.12 s time constant.
double SmoothProgress(double current, double target, double seconds);

}  // namespace installer

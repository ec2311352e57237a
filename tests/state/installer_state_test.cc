/*
 * Tests InstallerState, which takes InstallStatus snapshots through SetStatus and derives
 * progress, exit confirmation, cancelling, retry, launch and carousel state from them. It calls
 * on_changed, on_retry, on_launch and on_cancel along the way. A refused snapshot throws and
 * leaves the state untouched. Progress follows the stage but never falls within a run, and
 * Location or Retry start a new run. An exit request only becomes a cancellation in stages that
 * allow one.
 */
#include "state/installer_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace installer {
namespace {

// The default fraction of -1 means no fraction was reported, and SetStatus accepts it; -1.5 or any
// value above 1 is refused.
InstallStatus Snapshot(Stage stage, double fraction = -1.0) {
  InstallStatus s;
  s.stage = stage;
  s.fraction = fraction;
  return s;
}

// A total of 0 means the size is unknown and accepts any received count; with a known total,
// received must not exceed it.
InstallStatus Download(std::uint64_t received, std::uint64_t total) {
  InstallStatus s = Snapshot(Stage::Downloading);
  s.received_bytes = received;
  s.total_bytes = total;
  return s;
}

// The results are opaque to the state; a non-null pointer that is never dereferenced.
template <typename T>
std::shared_ptr<const T> Opaque() {
  // The aliasing constructor with an empty owner gives a pointer that owns and deletes nothing,
  // and the static anchor gives it a stable, non-null address.
  static int anchor;
  return std::shared_ptr<const T>(std::shared_ptr<int>(), reinterpret_cast<const T*>(&anchor));
}

// Records callback order so tests can check that a callback sees the new state.
struct Recorder {
  std::vector<std::string> calls;
  // The lambdas capture this, so the recorder must stay alive for as long as the state can fire
  // them.
  void Attach(InstallerState& state) {
    state.on_changed = [this] { calls.push_back("changed"); };
    state.on_retry = [this] { calls.push_back("retry"); };
    state.on_launch = [this] { calls.push_back("launch"); };
    state.on_cancel = [this] { calls.push_back("cancel"); };
  }
};

TEST(InstallerState, StartsInLocationWithNothingShown) {
  InstallerState state;
  EXPECT_EQ(state.status().stage, Stage::Location);
  // fraction -1 and progress 0 mean nothing is shown yet. RequestClose returning true means
  // Location needs no confirmation.
  EXPECT_EQ(state.status().fraction, -1.0);
  EXPECT_EQ(state.slide(), 0);
  EXPECT_EQ(state.progress(), 0.0);
  EXPECT_FALSE(state.IsWorking());
  EXPECT_TRUE(state.RequestClose());
}

struct DerivedCase {
  InstallStatus status;
  double progress;
};

TEST(InstallerState, DerivesProgressFromStage) {
  const std::vector<DerivedCase> cases = {
      {Snapshot(Stage::Preparing), 0.0},
      {Snapshot(Stage::Fetching), 0.0},
      {Snapshot(Stage::PreflightReady), 0.02},
      {Download(500, 1000), 0.37},
      {Download(123456, 0), 0.02},  // unknown size is accepted
      {Snapshot(Stage::RetryWaiting), 0.0},
      {Snapshot(Stage::Verifying), 0.72},
      {Snapshot(Stage::DownloadReady), 0.80},
      {Snapshot(Stage::Authorizing), 0.88},
      {Snapshot(Stage::Installing), 0.88},
      {Snapshot(Stage::Launching), 0.99},
      {Snapshot(Stage::Success), 1.0},
      {Snapshot(Stage::Error), 0.0},
      {Snapshot(Stage::Cancelled), 0.0},
      {Snapshot(Stage::Downloading, 1.0), 0.99},  // only Success reaches 1
      {Snapshot(Stage::Installing, 0.5), 0.5},
  };
  // Each case uses a fresh state, so the rule that progress never moves back does not carry over
  // between cases. 500 of 1000 bytes gives 0.37, and an unknown total of 0 stays at 0.02. A
  // reported fraction replaces the stage value, as Installing at 0.5 shows, yet Downloading at 1.0
  // still stops at 0.99.
  for (const DerivedCase& c : cases) {
    InstallerState state;
    state.SetStatus(c.status);
    EXPECT_NEAR(state.progress(), c.progress, 1e-12)
        << "stage " << static_cast<int>(c.status.stage);
  }
}

TEST(InstallerState, ProgressNeverMovesBackwardsWithinARun) {
  InstallerState state;
  state.SetStatus(Download(500, 1000));
  // RetryWaiting, a lower fraction and Error all map below 0.37 and are held at 0.37. Only
  // Location resets both progress and display_progress.
  state.SetStatus(Snapshot(Stage::RetryWaiting));
  EXPECT_NEAR(state.progress(), 0.37, 1e-12);
  state.SetStatus(Snapshot(Stage::Downloading, 0.1));
  EXPECT_NEAR(state.progress(), 0.37, 1e-12);
  state.SetStatus(Snapshot(Stage::Error));
  EXPECT_NEAR(state.progress(), 0.37, 1e-12);
  // A new run starts from zero.
  state.SetStatus(Snapshot(Stage::Location));
  EXPECT_EQ(state.progress(), 0.0);
  EXPECT_EQ(state.display_progress(), 0.0);
}

TEST(InstallerState, RefusesBadSnapshotsAndKeepsTheState) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<InstallStatus> bad;
  // Every bad snapshot throws invalid_argument with the same message. The bad cases are received
  // above a known total, a negative, infinite or NaN speed, and a fraction below -1, above 1,
  // infinite or NaN.
  bad.push_back(Download(1001, 1000));
  for (double speed : {-1.0, inf, nan}) {
    InstallStatus s = Download(1, 2);
    s.speed = speed;
    bad.push_back(s);
  }
  for (double fraction : {-1.5, 1.0000001, inf, -inf, nan}) {
    bad.push_back(Snapshot(Stage::Downloading, fraction));
  }

  InstallerState state;
  int changes = 0;
  state.on_changed = [&] { ++changes; };
  InstallStatus before = Download(500, 1000);
  before.message = "kept";
  state.SetStatus(before);
  // The counter is reset after the valid snapshot, so only calls caused by bad snapshots count.
  changes = 0;
  for (const InstallStatus& s : bad) {
    try {
      state.SetStatus(s);
      ADD_FAILURE() << "accepted fraction " << s.fraction << " speed " << s.speed;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "无效的下载字节快照");
    }
  }
  // A refusal keeps on_changed silent and leaves the previous bytes, message and progress in
  // place.
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(state.status().received_bytes, 500u);
  EXPECT_EQ(state.status().message, "kept");
  EXPECT_NEAR(state.progress(), 0.37, 1e-12);
}

TEST(InstallerState, AcceptsNegativeZeroSpeedAndBoundaryFractions) {
  InstallerState state;
  InstallStatus s = Download(1000, 1000);
  // -0.0 is not below zero and is accepted. Received equal to total, a fraction of -1 and a
  // Success fraction of 1.0 are the accepted edges.
  s.speed = -0.0;
  EXPECT_NO_THROW(state.SetStatus(s));
  EXPECT_NO_THROW(state.SetStatus(Snapshot(Stage::Downloading, -1.0)));
  EXPECT_NO_THROW(state.SetStatus(Snapshot(Stage::Success, 1.0)));
  EXPECT_EQ(state.progress(), 1.0);
}

TEST(InstallerState, ExitConfirmationOnlyCancelsCancellableStages) {
  InstallerState state;
  Recorder recorder;
  recorder.Attach(state);

  // In Installing, RequestClose opens a confirmation and returns false, but ConfirmExit refuses to
  // cancel. DismissExit then closes the confirmation.
  state.SetStatus(Snapshot(Stage::Installing));
  EXPECT_FALSE(state.RequestClose());
  EXPECT_TRUE(state.exit_requested());
  EXPECT_FALSE(state.ConfirmExit());
  EXPECT_FALSE(state.cancelling());
  state.DismissExit();
  EXPECT_FALSE(state.exit_requested());

  state.SetStatus(Snapshot(Stage::Downloading));
  // ConfirmExit needs an open confirmation. After RequestClose in Downloading it cancels and fires
  // on_changed before on_cancel.
  EXPECT_FALSE(state.ConfirmExit()) << "no confirmation is showing";
  EXPECT_FALSE(state.RequestClose());
  recorder.calls.clear();
  EXPECT_TRUE(state.ConfirmExit());
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"changed", "cancel"}));
  EXPECT_TRUE(state.cancelling());
  // While cancelling, neither another cancel nor carousel rotation is allowed, and a second
  // ConfirmExit returns false.
  EXPECT_FALSE(state.CanCancel());
  EXPECT_FALSE(state.CanRotate());
  EXPECT_FALSE(state.ConfirmExit()) << "already cancelling";

  // Dismissing keeps the cancellation under way.
  state.DismissExit();
  EXPECT_TRUE(state.cancelling());

  // Reaching Cancelled clears both the pending request and the cancelling flag.
  state.SetStatus(Snapshot(Stage::Cancelled));
  EXPECT_FALSE(state.exit_requested());
  EXPECT_FALSE(state.cancelling());
}

TEST(InstallerState, RetryKeepsCodeAndClearsTheRest) {
  InstallerState state;
  Recorder recorder;
  recorder.Attach(state);
  // This gives progress above zero, which Retry must reset.
  state.SetStatus(Download(900, 1000));
  InstallStatus failed = Snapshot(Stage::Error);
  failed.code = "network-error";
  failed.message = "断开";
  failed.retryable = true;
  failed.received_bytes = 10;
  failed.preflight = Opaque<PreflightResult>();
  failed.download = Opaque<DownloadResult>();
  state.SetStatus(failed);
  recorder.calls.clear();

  Stage seen_stage = Stage::Location;
  // on_retry is replaced to read the stage at call time. Retry fires on_changed, then on_retry,
  // and by then the stage is already Preparing.
  state.on_retry = [&] {
    recorder.calls.push_back("retry");
    seen_stage = state.status().stage;
  };
  ASSERT_TRUE(state.Retry());
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"changed", "retry"}));
  EXPECT_EQ(seen_stage, Stage::Preparing);
  const InstallStatus& s = state.status();
  EXPECT_EQ(s.stage, Stage::Preparing);
  // Only the code survives Retry. The message, the retryable flag, the byte counts, both results
  // and the fraction are all reset, and progress restarts at 0 as in a new run.
  EXPECT_EQ(s.code, "network-error");
  EXPECT_TRUE(s.message.empty());
  EXPECT_FALSE(s.retryable);
  EXPECT_EQ(s.received_bytes, 0u);
  EXPECT_EQ(s.preflight, nullptr);
  EXPECT_EQ(s.download, nullptr);
  EXPECT_EQ(s.fraction, -1.0);
  EXPECT_EQ(state.progress(), 0.0);
}

TEST(InstallerState, RetryAndLaunchGuards) {
  InstallerState state;
  Recorder recorder;
  recorder.Attach(state);

  InstallStatus cancelled = Snapshot(Stage::Cancelled);
  cancelled.retryable = false;
  state.SetStatus(cancelled);
  recorder.calls.clear();
  // Cancelled without the retryable flag refuses both Retry and Launch.
  EXPECT_FALSE(state.Retry());
  EXPECT_FALSE(state.Launch());

  InstallStatus retryable_but_working = Snapshot(Stage::Downloading);
  retryable_but_working.retryable = true;
  state.SetStatus(retryable_but_working);
  // The retryable flag alone is not enough, because Retry also refuses while the stage is
  // Downloading.
  EXPECT_FALSE(state.Retry());

  InstallStatus rebooting = Snapshot(Stage::Success);
  rebooting.reboot_required = true;
  state.SetStatus(rebooting);
  recorder.calls.clear();
  // Success with reboot_required refuses Launch and fires nothing.
  EXPECT_FALSE(state.Launch());
  EXPECT_TRUE(recorder.calls.empty());

  state.SetStatus(Snapshot(Stage::Success));
  recorder.calls.clear();
  // Launch fires on_launch alone, without on_changed, and leaves the stage at Success.
  EXPECT_TRUE(state.Launch());
  EXPECT_EQ(recorder.calls, std::vector<std::string>{"launch"});
  EXPECT_EQ(state.status().stage, Stage::Success);
}

TEST(InstallerState, CarouselRotatesOnlyWhileWorking) {
  InstallerState state;
  int changes = 0;
  state.on_changed = [&] { ++changes; };

  // Slides 0 to 4 are valid, and SelectSlide works even in the idle Location stage. Out-of-range
  // values throw out_of_range and leave the slide at 4.
  state.SelectSlide(4);
  EXPECT_EQ(state.slide(), 4);
  // The inner catch checks the message and rethrows, so EXPECT_THROW still sees the exception
  // type.
  EXPECT_THROW(
      {
        try {
          state.SelectSlide(5);
        } catch (const std::out_of_range& error) {
          EXPECT_STREQ(error.what(), "轮播页超出范围");
          throw;
        }
      },
      std::out_of_range);
  EXPECT_THROW(state.SelectSlide(-1), std::out_of_range);
  EXPECT_EQ(state.slide(), 4);

  // Idle stages leave the slide where it is and fire no on_changed.
  for (Stage idle : {Stage::Location, Stage::Success, Stage::Error, Stage::Cancelled}) {
    state.SetStatus(Snapshot(idle));
    changes = 0;
    state.AdvanceSlide();
    EXPECT_EQ(state.slide(), 4);
    EXPECT_EQ(changes, 0);
  }

  state.SetStatus(Snapshot(Stage::Installing));
  // From slide 4, advancing wraps to 0. Once RequestClose in Installing opens a confirmation,
  // advancing stops.
  state.AdvanceSlide();
  EXPECT_EQ(state.slide(), 0) << "wraps from the last slide";
  state.RequestClose();
  state.AdvanceSlide();
  EXPECT_EQ(state.slide(), 0) << "stops while the confirmation shows";
}

}  // namespace
}  // namespace installer

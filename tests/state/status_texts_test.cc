/*
 * Tests the texts and animated progress that InstallerState provides: StatusText for each stage
 * with its message and download percentage, SpeedText in binary units, the creep of display
 * progress during Verifying and Installing, and the free function SmoothProgress. Each case builds
 * its state through SetStatus. Two tests switch to a decimal-comma locale to show that the numbers
 * keep a decimal point.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "state/installer_state.h"
#include "support/decimal_comma_locale.h"

namespace installer {
namespace {

// The texts are wxString; converting them to UTF-8 lets them be compared with the UTF-8 literals
// below.
std::string Utf8(const wxString& text) { return std::string(text.utf8_str()); }

// Builds the state through SetStatus, so the stage's derived progress is set as it is in real use.
InstallerState InStage(Stage stage, double fraction = -1.0) {
  InstallerState state;
  InstallStatus s;
  s.stage = stage;
  s.fraction = fraction;
  state.SetStatus(s);
  return state;
}

TEST(StatusText, EveryStageHasItsText) {
  struct Case {
    Stage stage;
    double fraction;
    const char* text;
  };
  // Installing with a fraction of 0.0 gets a different text than Installing with no fraction (-1),
  // so the fraction chooses between the two Installing texts.
  const std::vector<Case> cases = {
      {Stage::Location, -1, "选择安装位置"},
      {Stage::Preparing, -1, "正在准备，请稍后..."},
      {Stage::Fetching, -1, "正在获取版本，请稍后..."},
      {Stage::PreflightReady, -1, "预检完成，等待下载"},
      {Stage::Downloading, -1, "下载中，请稍后..."},
      {Stage::RetryWaiting, -1, "连接中断，正在重试..."},
      {Stage::Verifying, -1, "正在校验安装包，请稍后..."},
      {Stage::DownloadReady, -1, "下载校验完成，等待安装"},
      {Stage::Authorizing, -1, "请完成系统授权..."},
      {Stage::Installing, -1, "正在解压并安装，请稍后..."},
      {Stage::Installing, 0.0, "正在检查安装结果..."},
      {Stage::Launching, -1, "正在启动Velmora..."},
      {Stage::Success, -1, "安装完成"},
      {Stage::Error, -1, "安装未完成"},
      {Stage::Cancelled, -1, "已取消安装"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8(InStage(c.stage, c.fraction).StatusText()), c.text)
        << "stage " << static_cast<int>(c.stage);
  }
}

TEST(StatusText, MessageShowsOnlyWhileWaitingOrInstalling) {
  for (Stage stage : {Stage::RetryWaiting, Stage::Installing, Stage::Error, Stage::Verifying}) {
    InstallerState state;
    InstallStatus s;
    s.stage = stage;
    s.message = wxString::FromUTF8("第 2 次重试");
    state.SetStatus(s);
    // The message replaces the stage text only in RetryWaiting and Installing; Error and Verifying
    // keep their own text.
    const bool shown = stage == Stage::RetryWaiting || stage == Stage::Installing;
    EXPECT_EQ(Utf8(state.StatusText()) == "第 2 次重试", shown) << static_cast<int>(stage);
  }
}

TEST(StatusText, PercentageIsTruncatedNotRounded) {
  struct Case {
    std::uint64_t received, total;
    const char* suffix;
  };
  // The percentage is cut to two decimals, not rounded: 2 of 3 is 66.666... and prints 66.66, and
  // 1 of 2^62 prints 0.00.
  const std::vector<Case> cases = {
      {1381, 10000, "13.81%"}, {9999, 10000, "99.99%"},   {2, 3, "66.66%"},
      {0, 7, "0.00%"},         {10000, 10000, "100.00%"}, {1, 1ull << 62, "0.00%"},
  };
  for (const Case& c : cases) {
    InstallerState state;
    InstallStatus s;
    s.stage = Stage::Downloading;
    s.received_bytes = c.received;
    s.total_bytes = c.total;
    state.SetStatus(s);
    EXPECT_EQ(Utf8(state.StatusText()), std::string("下载中，请稍后...") + c.suffix);
  }
}

TEST(SpeedText, UsesBinaryUnitsAndRounds) {
  struct Case {
    double speed;
    const char* text;
  };
  // The unit is chosen before rounding. 1023.6 stays in B/s and rounds to 1024, and 1048575 B/s is
  // 1023.999 KB/s, printed as 1024.00 KB/s. 2088.96 / 1024 is exactly 2.04.
  const std::vector<Case> cases = {
      {0, "0 B/s"},           {1023.4, "1023 B/s"},         {1023.6, "1024 B/s"},
      {1024, "1.00 KB/s"},    {2088.96, "2.04 KB/s"},       {1048575, "1024.00 KB/s"},
      {1048576, "1.00 MB/s"}, {5.5 * 1048576, "5.50 MB/s"},
  };
  for (const Case& c : cases) {
    InstallerState state;
    InstallStatus s;
    s.stage = Stage::Downloading;
    s.speed = c.speed;
    state.SetStatus(s);
    EXPECT_EQ(Utf8(state.SpeedText()), c.text) << c.speed;
  }
  // Outside Downloading the speed text is empty.
  EXPECT_TRUE(InStage(Stage::Verifying).SpeedText().empty());
}

TEST(SpeedText, TextsIgnoreTheProcessLocale) {
  // The toolkit adopts the user's locale; a decimal comma must not leak into the texts.
  const test::DecimalCommaLocale locale;
  ASSERT_TRUE(locale.active()) << "the locale did not take effect";
  InstallerState state;
  InstallStatus s;
  s.stage = Stage::Downloading;
  s.speed = 2088.96;
  s.received_bytes = 1381;
  s.total_bytes = 10000;
  state.SetStatus(s);
  EXPECT_EQ(Utf8(state.SpeedText()), "2.04 KB/s");
  EXPECT_EQ(Utf8(state.StatusText()), "下载中，请稍后...13.81%");
}

TEST(StatusText, CancellingOverridesStageAndHidesSpeed) {
  InstallerState state;
  InstallStatus s;
  s.stage = Stage::Downloading;
  s.speed = 4096;
  state.SetStatus(s);
  state.RequestClose();
  // Confirming the exit in Downloading starts cancelling. The cancel text then replaces the stage
  // text, and the speed is hidden.
  ASSERT_TRUE(state.ConfirmExit());
  EXPECT_EQ(Utf8(state.StatusText()), "正在取消，请稍后...");
  EXPECT_TRUE(state.SpeedText().empty());
}

TEST(DisplayProgress, VerifyingCreepsTowardsButNeverReachesItsTarget) {
  InstallerState state = InStage(Stage::Verifying);
  ASSERT_NEAR(state.progress(), 0.72, 1e-12);
  // 1250 ticks of 0.016 s add up to 20 s. Going from 0.72 toward 0.8, that leaves 0.08·e^-1 of the
  // gap, so the time constant is 20 s, and DisplayFraction reads about 0.7706.
  for (int tick = 0; tick < 1250; ++tick) state.AdvanceDisplayProgress(0.016);
  EXPECT_NEAR(state.display_progress(), 0.8 - 0.08 * std::exp(-1.0), 1e-9);
  EXPECT_NEAR(state.DisplayFraction(), 0.7706, 1e-4);

  // Even huge steps stop one representable double below 0.8.
  for (int i = 0; i < 100; ++i) state.AdvanceDisplayProgress(1e6);
  EXPECT_LT(state.display_progress(), 0.8);
  EXPECT_EQ(state.display_progress(), std::nextafter(0.8, 0.0));
}

TEST(DisplayProgress, InstallingChoosesTargetByServiceProgress) {
  InstallerState state = InStage(Stage::Installing);
  ASSERT_NEAR(state.progress(), 0.88, 1e-12);
  // Going from 0.88 toward 0.97, 120 s leaves 0.09·e^-1 of the gap, a time constant of 120 s.
  state.AdvanceDisplayProgress(120);
  EXPECT_NEAR(state.display_progress(), 0.97 - 0.09 * std::exp(-1.0), 1e-9);

  // Once the service itself reports 0.97, the creep heads for 0.995 with tau 20 s.
  InstallerState late = InStage(Stage::Installing, 0.97);
  late.AdvanceDisplayProgress(20);
  EXPECT_NEAR(late.display_progress(), 0.995 - 0.025 * std::exp(-1.0), 1e-9);
}

TEST(DisplayProgress, IgnoresBadTimeOtherStagesAndCancelling) {
  InstallerState state = InStage(Stage::Verifying);
  // Zero, negative, NaN and infinite steps are ignored, and display_progress stays at its starting
  // value of 0.0.
  for (double seconds : {0.0, -1.0, double(NAN), double(INFINITY)})
    state.AdvanceDisplayProgress(seconds);
  EXPECT_EQ(state.display_progress(), 0.0);

  InstallerState downloading = InStage(Stage::Downloading);
  // Downloading has no creep, and a cancelling state stops the creep as well.
  downloading.AdvanceDisplayProgress(5);
  EXPECT_EQ(downloading.display_progress(), 0.0);

  state.RequestClose();
  ASSERT_TRUE(state.ConfirmExit());
  state.AdvanceDisplayProgress(5);
  EXPECT_EQ(state.display_progress(), 0.0);
}

TEST(SmoothProgress, EasesJumpsDownAndSnaps) {
  // The arguments are current, target and seconds. A drop snaps straight to the lower target, and
  // a zero or NaN step keeps the current value. A gap of 5e-6 snaps to the target. 0.12 s from 0
  // to 1 leaves e^-1 of the gap, a time constant of 0.12 s.
  EXPECT_EQ(SmoothProgress(0.5, 0.4, 0.016), 0.4);
  EXPECT_EQ(SmoothProgress(0.3, 0.4, 0.0), 0.3);
  EXPECT_EQ(SmoothProgress(0.3, 0.4, NAN), 0.3);
  EXPECT_EQ(SmoothProgress(0.399995, 0.4, 0.016), 0.4);
  EXPECT_NEAR(SmoothProgress(0.0, 1.0, 0.12), 1.0 - std::exp(-1.0), 1e-12);
}

}  // namespace
}  // namespace installer

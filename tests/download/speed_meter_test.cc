#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "download/download_service.h"

namespace installer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Feeds samples every 100 ms from `from` to `to` (exclusive) at `rate` bytes per second,
// starting from `bytes`; returns the bytes reached and the last speed measured.
struct Feed {
  std::uint64_t bytes;
  double speed;
};
Feed FeedAt(SpeedMeter& meter, Clock::time_point t0, int from_ms, int to_ms, std::uint64_t bytes,
            std::uint64_t rate) {
  double speed = 0;
  for (int ms = from_ms; ms < to_ms; ms += 100) {
    bytes += rate / 10;
    speed = meter.Measure(t0 + std::chrono::milliseconds(ms + 100), bytes);
  }
  return {bytes, speed};
}

TEST(SpeedMeter, MeasuresASteadyRate) {
  SpeedMeter meter;
  const auto t0 = Clock::now();
  meter.Reset(t0);
  EXPECT_DOUBLE_EQ(FeedAt(meter, t0, 0, 5000, 0, 1000000).speed, 1000000.0);
}

TEST(SpeedMeter, AveragesOverTheLastThreeSecondsOnly) {
  SpeedMeter meter;
  const auto t0 = Clock::now();
  meter.Reset(t0);
  const Feed slow = FeedAt(meter, t0, 0, 3000, 0, 1000);
  EXPECT_DOUBLE_EQ(slow.speed, 1000.0);
  // Speeds are computed at 0.1 s, 1.1 s, 2.1 s ... At 4.1 s the window [1.1 s, 4.1 s] holds
  // 1.9 slow seconds and 1.1 fast ones: (1900 + 4400) / 3.
  const Feed mixed = FeedAt(meter, t0, 3000, 4100, slow.bytes, 4000);
  EXPECT_NEAR(mixed.speed, 2100.0, 1e-6);
  // Three more fast seconds leave only fast bytes in the window.
  EXPECT_NEAR(FeedAt(meter, t0, 4100, 7100, mixed.bytes, 4000).speed, 4000.0, 1e-6);
}

TEST(SpeedMeter, RecomputesAtMostOnceASecond) {
  SpeedMeter meter;
  const auto t0 = Clock::now();
  meter.Reset(t0);
  EXPECT_DOUBLE_EQ(meter.Measure(t0 + 1s, 1000), 1000.0);
  EXPECT_DOUBLE_EQ(meter.Measure(t0 + 1500ms, 100000), 1000.0);
  EXPECT_DOUBLE_EQ(meter.Measure(t0 + 1500ms, 200000), 1000.0);  // no newer sample
  EXPECT_DOUBLE_EQ(meter.Measure(t0 + 2s, 2000), 1000.0);
}

}  // namespace
}  // namespace installer

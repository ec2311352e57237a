/*
 * Checks that RunEventLoopUntil delivers a one-shot timer, an event queued from another thread and
 * a CallAfter call, and that it returns false once its limit passes.
 */
#include "support/event_loop.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/event.h>
#include <wx/timer.h>

#include <atomic>
#include <thread>

namespace installer::test {
namespace {

using namespace std::chrono_literals;

TEST(EventLoop, DeliversTimersThreadEventsAndQueuedCalls) {
  wxEvtHandler handler;
  int timer_ticks = 0;
  int thread_events = 0;
  bool called = false;

  wxTimer timer(&handler);
  handler.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { ++timer_ticks; });
  handler.Bind(wxEVT_THREAD, [&](wxThreadEvent& event) { thread_events += event.GetInt(); });
  timer.StartOnce(30);
  std::thread worker([&] {
    // wxQueueEvent takes ownership of the heap-allocated event, so it is not deleted here.
    auto* event = new wxThreadEvent();
    event->SetInt(7);
    wxQueueEvent(&handler, event);
  });
  handler.CallAfter([&] { called = true; });

  EXPECT_TRUE(
      RunEventLoopUntil([&] { return timer_ticks == 1 && thread_events == 7 && called; }, 5s));
  worker.join();
}

TEST(EventLoop, GivesUpAfterTheLimit) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(RunEventLoopUntil([] { return false; }, 100ms));
  // The loop returns only after the deadline, so at least the limit must have elapsed.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

}  // namespace
}  // namespace installer::test

#pragma once

#include <chrono>
#include <functional>

namespace installer::test {

// Runs the toolkit's event loop (console or GUI, whichever the test main set up) so that
// timers, thread events and queued calls are delivered, until `done` holds or `limit`
// passes. Returns the final value of `done`.
bool RunEventLoopUntil(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs the loop for `duration`, for checks that something does not happen.
void RunEventLoopFor(std::chrono::milliseconds duration);

}  // namespace installer::test

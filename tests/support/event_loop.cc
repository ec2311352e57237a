#include "support/event_loop.h"

#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/evtloop.h>

#include <memory>
#include <optional>

namespace installer::test {

bool RunEventLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // Reuse a running loop (a test called from inside an event handler); otherwise make one
  // active for the duration, as the application's main loop would be.
  std::unique_ptr<wxEventLoopBase> own;
  std::optional<wxEventLoopActivator> activate;
  wxEventLoopBase* loop = wxEventLoopBase::GetActive();
  if (loop == nullptr) {
    own.reset(wxTheApp->GetTraits()->CreateEventLoop());
    activate.emplace(own.get());
    loop = own.get();
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    wxTheApp->ProcessPendingEvents();
    if (done()) break;
    // Short slices keep timer latency low; a wake-up (queued event) returns at once.
    loop->DispatchTimeout(5);
    wxTheApp->ProcessPendingEvents();
  }
  return true;
}

void RunEventLoopFor(std::chrono::milliseconds duration) {
  RunEventLoopUntil([] { return false; }, duration);
}

}  // namespace installer::test

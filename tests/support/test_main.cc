// Test entry for services: the toolkit's console application, no display needed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/evtloop.h>
#include <wx/init.h>

#include <memory>

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  wxInitializer toolkit(argc, argv);
  if (!toolkit.IsOk()) return 1;
  // One loop stays active for the whole run, as the application's main loop would: worker
  // threads wake the active loop when they post, and a loop made and destroyed per wait could
  // be woken while it is being torn down.
  const std::unique_ptr<wxEventLoopBase> loop(wxTheApp->GetTraits()->CreateEventLoop());
  const wxEventLoopActivator activate(loop.get());
  return RUN_ALL_TESTS();
}

// Test entry for window tests: a real GUI application object on the display the test
// runner provides (Xvfb).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/image.h>
#include <wx/log.h>

#include <cstdio>

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  // Test discovery runs without a display.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  wxApp::SetInstance(new wxApp());
  if (!wxEntryStart(argc, argv)) {
    std::fputs("cannot initialise the GUI toolkit (no display?)\n", stderr);
    return 1;
  }
  // The default GUI log target shows errors in modal boxes, which would stall a test.
  delete wxLog::SetActiveTarget(new wxLogStderr());
  wxInitAllImageHandlers();
  const int result = RUN_ALL_TESTS();
  wxEntryCleanup();
  return result;
}

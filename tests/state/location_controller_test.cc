/*
 * Tests LocationController: RequestInstall passes install_path to on_install unchanged, refuses
 * empty or whitespace-only text, and still succeeds when no callback is set.
 */
#include "state/location_controller.h"

#include <gtest/gtest.h>

#include <vector>

namespace installer {
namespace {

TEST(LocationController, RequestsInstallWithTheUntrimmedText) {
  LocationController controller(wxString::FromUTF8("/Applications/"));
  std::vector<wxString> requested;
  controller.on_install = [&](const wxString& path) { requested.push_back(path); };

  // Empty, spaces-only and mixed-whitespace texts make both CanRequestInstall and RequestInstall
  // refuse, and on_install is never called.
  for (const char* blank : {"", "   ", "\t \n"}) {
    controller.install_path = blank;
    EXPECT_FALSE(controller.CanRequestInstall());
    EXPECT_FALSE(controller.RequestInstall());
  }
  EXPECT_TRUE(requested.empty());

  controller.install_path = wxString::FromUTF8("  /用户/Apps ");
  EXPECT_TRUE(controller.RequestInstall());
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(requested[0], wxString::FromUTF8("  /用户/Apps "));
}

TEST(LocationController, EmptyCallbackIsSkipped) {
  LocationController controller(wxString::FromUTF8("/Applications/"));
  EXPECT_TRUE(controller.RequestInstall());
}

}  // namespace
}  // namespace installer

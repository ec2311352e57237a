// Test entry for services: the toolkit's console application, no display needed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <wx/init.h>

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  wxInitializer toolkit(argc, argv);
  if (!toolkit.IsOk()) return 1;
  return RUN_ALL_TESTS();
}

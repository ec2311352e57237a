#include "app/preflight_options.h"

#include <gtest/gtest.h>
#include <wx/app.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/vendor.h"
#include "manifest/host_support.h"
#include "platform/host/administrator.h"
#include "preflight/cache_directory.h"
#include "support/test_helpers.h"

namespace installer {
namespace {

namespace fs = std::filesystem;

// Points the per-user data folder into a scratch folder for one test.
class DataHome {
 public:
  explicit DataHome(const fs::path& folder) {
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_ = old;
    ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
  }
  ~DataHome() {
    if (old_) {
      ::setenv("XDG_DATA_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(PreflightOptions, EntriesDifferOnlyInFeedModeAndProduct) {
  test::ScratchFolder scratch;
  DataHome home(scratch.path());
  const std::string app_name(wxTheApp->GetAppName().utf8_str());
  EXPECT_EQ(CacheLocationFile(), scratch / app_name / "installer-cache-location.txt");

  // Nothing remembered yet: the default cache directory.
  const PreflightOptions production = MakePreflightOptions(ProductionEntry());
  EXPECT_EQ(production.feed_url, "https://downloads.kestrana.com/installer/prod/stable.json");
  EXPECT_FALSE(production.test_mode);
  EXPECT_EQ(production.product, "ordane-morvel");
  EXPECT_EQ(production.installer_version, "0.4.0");
  EXPECT_EQ(production.channel, "stable");
  EXPECT_EQ(production.timeout_ms, 15000);
  EXPECT_EQ(production.host.platform, NativeHost().platform);
  EXPECT_EQ(production.host.arch, NativeHost().arch);
  EXPECT_EQ(production.host.os_version, NativeHost().os_version);
  EXPECT_EQ(production.cache_directory, DefaultCacheDirectory());

  // A remembered choice is used as written.
  StoreCacheDirectory(CacheLocationFile(), "/tmp/remembered-cache");
  const PreflightOptions local = MakePreflightOptions(LocalTestEntry());
  EXPECT_EQ(local.feed_url,
            std::string("http://127.0.0.1:") + VELMORA_TEST_PORT + "/installer/prod/stable.json");
  EXPECT_TRUE(local.test_mode);
  EXPECT_EQ(local.product, "ordane-morvel-installer-test");
  EXPECT_EQ(local.installer_version, "0.4.0");
  EXPECT_EQ(local.channel, "stable");
  EXPECT_EQ(local.timeout_ms, 15000);
  EXPECT_EQ(local.cache_directory, fs::path("/tmp/remembered-cache"));
}

// Only the local test entry has an administrator prompt of its own; the production entry
// asks through the build's runner and takes none from its surroundings.
TEST(EntryConfig, OnlyTheTestEntryReplacesTheAdministratorRunner) {
  EXPECT_TRUE(ProductionEntry().privilege_runner.empty());
  const std::vector<std::string> runner = LocalTestEntry().privilege_runner;
  ASSERT_FALSE(runner.empty());
  EXPECT_EQ(runner, host::RunnerWords(VELMORA_TEST_PRIVILEGE_RUNNER));
  EXPECT_NE(runner, host::AdministratorRunner());
}

}  // namespace
}  // namespace installer

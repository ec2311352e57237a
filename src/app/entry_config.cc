#include "app/entry_config.h"

#include "common/vendor.h"
#include "platform/host/administrator.h"

namespace installer {

EntryConfig ProductionEntry() {
  EntryConfig config;
  config.product = vendor::kProduct;
  config.feed_url = vendor::kFeedUrl;
  config.api_origin = vendor::kApiOrigin;
  return config;
}

EntryConfig LocalTestEntry() {
  const std::string origin = std::string("http://127.0.0.1:") + VELMORA_TEST_PORT;
  EntryConfig config;
  config.test_mode = true;
  config.product = vendor::kTestProduct;
  config.feed_url = origin + "/installer/prod/stable.json";
  config.api_origin = origin;
  // The test product may only be installed below a folder named exactly so.
  config.install_subdirectory = "OrdaneInstallerTest/";
  // Tests grant administrator rights without a person at the prompt (a build setting).
  config.privilege_runner = host::RunnerWords(VELMORA_TEST_PRIVILEGE_RUNNER);
  return config;
}

}  // namespace installer

#include "app/entry_config.h"

#include "common/vendor.h"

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
  return config;
}

}  // namespace installer

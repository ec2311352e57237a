#pragma once

#include <string>

namespace installer {

// What distinguishes the production entry from the local test entry. Everything is compiled
// in; the installer reads no command line and no configuration file.
struct EntryConfig {
  bool test_mode = false;
  std::string product;
  std::string feed_url;
  std::string api_origin;
  // Appended to the default install directory ("" or "OrdaneInstallerTest/").
  std::string install_subdirectory;
};

EntryConfig ProductionEntry();
EntryConfig LocalTestEntry();

}  // namespace installer

#pragma once

#include <string>
#include <vector>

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
  // The administrator prompt, as program and leading arguments; empty: the build's runner.
  std::vector<std::string> privilege_runner;
};

EntryConfig ProductionEntry();
EntryConfig LocalTestEntry();

}  // namespace installer

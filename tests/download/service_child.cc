// A second process for the download service tests: downloads the release served at ORIGIN
// into the cache below FOLDER and waits to be killed.
//   download_service_child ORIGIN FOLDER
#include <wx/init.h>

#include <cstdio>
#include <memory>
#include <string>

#include "download/download_service.h"
#include "download/served_release.h"
#include "support/event_loop.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  wxInitializer toolkit;
  if (!toolkit.IsOk()) return 1;
  installer::InstallerState state;
  installer::DownloadOptions options;
  options.local_test = true;
  options.api_origin = argv[1];
  installer::DownloadService service(state, options);
  service.Start(installer::test::PreflightFor(argv[1], argv[2]));
  installer::test::RunEventLoopUntil([&] { return !service.running(); }, std::chrono::minutes(5));
  std::fprintf(stderr, "ended in stage %d\n", static_cast<int>(state.status().stage));
  return 3;
}

// A second process for the download service tests: downloads the release served at ORIGIN
// into the cache below FOLDER and waits to be killed, or ends once the service is idle.
//   download_service_child ORIGIN FOLDER [cancel|short-stall]
// cancel: cancels as soon as the first bytes have arrived; short-stall: a transfer without
// data for 300 ms counts as stalled.
#include <wx/init.h>

#include <cstdio>
#include <memory>
#include <string>

#include "download/download_service.h"
#include "download/served_release.h"
#include "support/event_loop.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  const std::string mode = argc == 4 ? argv[3] : "";
  if (!mode.empty() && mode != "cancel" && mode != "short-stall") return 2;
  wxInitializer toolkit;
  if (!toolkit.IsOk()) return 1;
  installer::InstallerState state;
  installer::DownloadOptions options;
  options.local_test = true;
  options.api_origin = argv[1];
  if (mode == "short-stall") options.stall_timeout_ms = 300;
  installer::DownloadService service(state, options);
  wxEvtHandler poster;
  bool cancelled = false;
  state.on_changed = [&] {
    const installer::InstallStatus& status = state.status();
    if (mode != "cancel" || cancelled || status.stage != installer::Stage::Downloading ||
        status.received_bytes == 0) {
      return;
    }
    cancelled = true;
    poster.CallAfter([&] { service.Cancel(); });
  };
  service.Start(installer::test::PreflightFor(argv[1], argv[2]));
  installer::test::RunEventLoopUntil([&] { return !service.running(); }, std::chrono::minutes(5));
  std::fprintf(stderr, "ended in stage %d\n", static_cast<int>(state.status().stage));
  return 3;
}

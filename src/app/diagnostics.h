#pragma once

#include <wx/string.h>

#include <filesystem>

#include "manifest/host.h"
#include "state/installer_state.h"

namespace installer {

// The plain-text summary of the current failure and the host that the help dialog shows and
// "installer-error.txt" holds: header with the code, message, the pinned release when the
// snapshot has a preflight result, and the host; joined by "\n", no trailing line feed.
wxString DiagnosticsText(const InstallStatus& status, const Host& host);

// True for a snapshot that reports a failure with its code: Error, Cancelled, or a Success
// whose product did not start ("launch-failed"). A retry's Preparing keeps the code of the
// failure it retries, but not its message: it is no failure of its own.
bool IsFailureSnapshot(const InstallStatus& status);

// Keeps "installer-error.txt" in the per-user data folder equal to the diagnostics text of
// the newest failure. Best-effort: failures leave no partial file and say nothing.
class ErrorFileWriter {
 public:
  ErrorFileWriter(std::filesystem::path data_directory, Host host);

  // Runs after every state change (GUI thread). Writes only for a failure snapshot whose
  // text differs from the text written last.
  void OnChanged(const InstallStatus& status);

  std::filesystem::path file() const { return data_directory_ / "installer-error.txt"; }

 private:
  std::filesystem::path data_directory_;
  Host host_;
  wxString last_;
};

}  // namespace installer

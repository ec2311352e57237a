#pragma once

#include <wx/string.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "manifest/host.h"

class wxSingleChoiceDialog;
class wxWindow;

namespace installer {

// The standard dialogs the help and recovery actions use, behind a seam so that tests can
// answer them; the defaults show the toolkit's own dialogs.
struct DialogToolkit {
  // Modal single-choice list; the chosen index, or -1 when cancelled.
  std::function<int(wxWindow* parent, const wxString& caption, const wxString& prompt,
                    const std::vector<wxString>& entries)>
      choose;
  // Folder dialog; the chosen folder, or none when cancelled.
  std::function<std::optional<std::filesystem::path>(wxWindow* parent, const wxString& message)>
      choose_folder;
  // Puts the text on the clipboard so that it outlives the process; failures are ignored.
  std::function<void(const wxString& text)> copy;
  // Opens the URL in the default browser; failures are ignored.
  std::function<void(const wxString& url)> browse;
};

DialogToolkit StandardDialogs();

// The standard single-choice list dialog, not yet shown: default position, a list of
// 200 x 150 (or the toolkit's best size when larger) that shows every entry, the first entry
// preselected, the prompt centred line by line, buttons 取消 and 确定.
std::unique_ptr<wxSingleChoiceDialog> MakeChoiceDialog(wxWindow* parent, const wxString& caption,
                                                       const wxString& prompt,
                                                       const std::vector<wxString>& entries);

// The full (offline) package of the current release for `host`, served by the vendor's API.
wxString FullPackageUrl(const std::string& api_origin, const Host& host);

// The help dialog: copy the diagnostics, get the full package, open the download page.
void ShowHelpDialog(const DialogToolkit& toolkit, wxWindow* parent, const wxString& diagnostics,
                    const std::string& api_origin, const Host& host,
                    const std::string& download_page_url);

// The user's answer to the recovery dialog.
struct RecoveryChoice {
  enum Kind { None, ChangeCacheDirectory, ChangeInstallDirectory, RetryInPlace } kind = None;
  // For ChangeCacheDirectory: the new cache directory (chosen folder + product cache folder).
  std::filesystem::path cache_directory;
};

// Asks how to recover from a failure of space or locations.
RecoveryChoice AskRecovery(const DialogToolkit& toolkit, wxWindow* parent);

}  // namespace installer

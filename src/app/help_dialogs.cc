/*
 * Implements the standard dialogs behind DialogToolkit, and the help and recovery lists built on
 * them. ChooseFromList, ChooseFolder, CopyText and Browse are bundled by StandardDialogs.
 * ShowHelpDialog and AskRecovery only call through the toolkit, so a test toolkit can answer them.
 * Each maps the chosen list index to an action, and -1 or any index outside its entries does
 * nothing.
 */
#include "app/help_dialogs.h"

#include <wx/button.h>
#include <wx/choicdlg.h>
#include <wx/clipbrd.h>
#include <wx/dirdlg.h>
#include <wx/listbox.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include <algorithm>

#include "common/vendor.h"

namespace installer {
namespace {

int ChooseFromList(wxWindow* parent, const wxString& caption, const wxString& prompt,
                   const std::vector<wxString>& entries) {
  const std::unique_ptr<wxSingleChoiceDialog> dialog =
      MakeChoiceDialog(parent, caption, prompt, entries);
  // Any way of closing the dialog other than OK gives -1, which the callers' default cases ignore.
  if (dialog->ShowModal() != wxID_OK) return -1;
  return dialog->GetSelection();
}

std::optional<std::filesystem::path> ChooseFolder(wxWindow* parent, const wxString& message) {
  // The default style has a resizable frame.
  wxDirDialog dialog(parent, message, wxEmptyString, wxDD_DEFAULT_STYLE);
  if (dialog.ShowModal() != wxID_OK) return std::nullopt;
  // The path goes through UTF-8 so that non-ASCII folder names reach std::filesystem intact.
  return std::filesystem::path(dialog.GetPath().utf8_string());
}

void CopyText(const wxString& text) {
  // When the clipboard cannot be opened, nothing is copied and the caller is not told.
  if (!wxTheClipboard->Open()) return;
  // The clipboard takes ownership of the data object, so it is not deleted here.
  wxTheClipboard->SetData(new wxTextDataObject(text));
  // Kept available after the installer has exited.
  wxTheClipboard->Flush();
  wxTheClipboard->Close();
}

void Browse(const wxString& url) { wxLaunchDefaultBrowser(url); }

}  // namespace

std::unique_ptr<wxSingleChoiceDialog> MakeChoiceDialog(wxWindow* parent, const wxString& caption,
                                                       const wxString& prompt,
                                                       const std::vector<wxString>& entries) {
  wxArrayString choices;
  for (const wxString& entry : entries) choices.Add(entry);
  // Default position; the first entry preselected.
  auto dialog = std::make_unique<wxSingleChoiceDialog>(parent, prompt, caption, choices);
  dialog->SetSelection(0);
  // The toolkit's stock labels follow its own translations, which are English here; the
  // installer speaks Chinese everywhere.
  if (auto* const ok = dynamic_cast<wxButton*>(dialog->FindWindow(wxID_OK))) {
    ok->SetLabel(wxString::FromUTF8("确定"));
  }
  if (auto* const cancel = dynamic_cast<wxButton*>(dialog->FindWindow(wxID_CANCEL))) {
    cancel->SetLabel(wxString::FromUTF8("取消"));
  }
  // The toolkit lays the prompt out flush left, one static text per line: centre each line.
  wxSizer* const sizer = dialog->GetSizer();
  for (wxWindow* child : dialog->GetChildren()) {
    auto* const line = dynamic_cast<wxStaticText*>(child);
    if (line == nullptr) continue;
    line->SetWindowStyleFlag(line->GetWindowStyleFlag() | wxALIGN_CENTRE_HORIZONTAL);
    // The search is recursive because a prompt line may sit in a nested sizer. The sizer item's
    // flag is what places the line in the middle of its row; the window style only aligns text
    // inside the control.
    if (wxSizerItem* const item = sizer ? sizer->GetItem(line, true) : nullptr) {
      item->SetFlag(item->GetFlag() | wxALIGN_CENTRE_HORIZONTAL);
    }
  }
  // The toolkit sizes the list by its own estimate of the rows, which shows two and a half
  // of three entries here; at 200 x 150 every entry is in view.
  for (wxWindow* child : dialog->GetChildren()) {
    if (auto* const list = dynamic_cast<wxListBox*>(child)) {
      const wxSize wanted = list->FromDIP(wxSize(200, 150));
      const wxSize best = list->GetBestSize();
      // Each dimension takes the larger value. For example, wanted 200 x 150 and best 180 x 170
      // give a minimum of 200 x 170.
      list->SetMinSize(wxSize(std::max(wanted.x, best.x), std::max(wanted.y, best.y)));
    }
  }
  // Recomputes the dialog's minimum size from the enlarged children, so the dialog grows to fit
  // the list and the centred lines.
  if (sizer) sizer->SetSizeHints(dialog.get());
  dialog->Layout();
  return dialog;
}

// The brace order must follow the member order of DialogToolkit: choose, choose_folder, copy,
// browse.
DialogToolkit StandardDialogs() { return {ChooseFromList, ChooseFolder, CopyText, Browse}; }

wxString FullPackageUrl(const std::string& api_origin, const Host& host) {
  // For an origin "O", platform "P" and arch "A", this gives "O/installer/v1/full/P/A".
  return wxString::FromUTF8(api_origin + "/installer/v1/full/" + host.platform + "/" + host.arch);
}

void ShowHelpDialog(const DialogToolkit& toolkit, wxWindow* parent, const wxString& diagnostics,
                    const std::string& api_origin, const Host& host,
                    const std::string& download_page_url) {
  const std::vector<wxString> entries = {
      wxString::FromUTF8("复制诊断信息"),
      wxString::FromUTF8("用浏览器获取完整包，可另存到其他磁盘"),
      wxString::FromUTF8("打开官网下载页"),
  };
  // The diagnostics text is shown as the prompt, so the user sees what option 0 copies. Case
  // numbers must match the order of `entries`.
  switch (toolkit.choose(parent, wxString::FromUTF8("安装帮助"), diagnostics, entries)) {
    case 0:
      toolkit.copy(diagnostics);
      break;
    case 1:
      toolkit.browse(FullPackageUrl(api_origin, host));
      break;
    case 2:
      toolkit.browse(wxString::FromUTF8(download_page_url));
      break;
    default:
      break;
  }
}

RecoveryChoice AskRecovery(const DialogToolkit& toolkit, wxWindow* parent) {
  const std::vector<wxString> entries = {
      wxString::FromUTF8("更换下载缓存目录"),
      wxString::FromUTF8("更换安装目录"),
      wxString::FromUTF8("已释放空间，在原位置重试"),
  };
  RecoveryChoice choice;
  // The prompt is empty; the caption and entries carry the question.
  switch (toolkit.choose(parent, wxString::FromUTF8("选择下一步"), wxEmptyString, entries)) {
    case 0: {
      const auto folder =
          toolkit.choose_folder(parent, wxString::FromUTF8("选择有可用空间的下载目录"));
      // Cancelling the folder dialog leaves kind at None, the same as cancelling the list.
      if (!folder) break;
      choice.kind = RecoveryChoice::ChangeCacheDirectory;
      // The cache goes into a product-named subfolder of the chosen folder, not into the folder
      // itself.
      choice.cache_directory = *folder / (std::string(vendor::kProduct) + "-installer-cache");
      break;
    }
    case 1:
      choice.kind = RecoveryChoice::ChangeInstallDirectory;
      break;
    case 2:
      choice.kind = RecoveryChoice::RetryInPlace;
      break;
    default:
      break;
  }
  return choice;
}

}  // namespace installer

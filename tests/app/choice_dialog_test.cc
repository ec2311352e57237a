// The standard list dialog of the help and recovery actions, built on the test's display.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <wx/button.h>
#include <wx/choicdlg.h>
#include <wx/listbox.h>
#include <wx/stattext.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/help_dialogs.h"
#include "support/child_process.h"
#include "support/event_loop.h"

namespace installer {
namespace {

std::vector<wxStaticText*> PromptLines(wxWindow& dialog) {
  std::vector<wxStaticText*> lines;
  for (wxWindow* child : dialog.GetChildren()) {
    if (auto* line = dynamic_cast<wxStaticText*>(child)) lines.push_back(line);
  }
  return lines;
}

// The help dialog's entries.
const std::vector<wxString>& HelpEntries() {
  static const std::vector<wxString> entries = {
      wxString::FromUTF8("复制诊断信息"),
      wxString::FromUTF8("用浏览器获取完整包，可另存到其他磁盘"),
      wxString::FromUTF8("打开官网下载页")};
  return entries;
}

// The help dialog over the diagnostics text `prompt`.
std::unique_ptr<wxSingleChoiceDialog> HelpDialog(const char* prompt) {
  return MakeChoiceDialog(nullptr, wxString::FromUTF8("安装帮助"), wxString::FromUTF8(prompt),
                          HelpEntries());
}

TEST(ChoiceDialog, CentresEveryLineOfThePrompt) {
  // Lines of very different widths, as the diagnostics text has them.
  const char* const prompt =
      "小安装器 0.4.0  ·  错误 space-insufficient\n安装位置可用空间不足。\n完整包 2.1.0\nmacos "
      "arm64 14.5";
  const auto dialog = HelpDialog(prompt);
  EXPECT_EQ(dialog->GetSelection(), 0);

  const std::vector<wxStaticText*> lines = PromptLines(*dialog);
  wxString shown;
  for (const wxStaticText* line : lines) shown += (shown.empty() ? "" : "\n") + line->GetLabel();
  EXPECT_EQ(shown.utf8_string(), prompt);

  const int width = dialog->GetClientSize().x;
  for (const wxStaticText* line : lines) {
    const wxRect rect = line->GetRect();
    EXPECT_TRUE(line->HasFlag(wxALIGN_CENTRE_HORIZONTAL)) << line->GetLabel();
    // Equal margins left and right, to the pixel the odd widths allow.
    EXPECT_NEAR(rect.x, width - rect.GetRight() - 1, 1)
        << line->GetLabel() << " at " << rect.x << " width " << rect.width << " of " << width;
  }
}

wxString Label(wxWindow& dialog, int id) {
  auto* const button = dynamic_cast<wxButton*>(dialog.FindWindow(id));
  return button != nullptr ? button->GetLabel() : wxString("(none)");
}

// The help dialog as the user meets it: its three choices all in view, and buttons in the
// language of the rest. A picture of it goes to the screenshots folder for review.
TEST(ChoiceDialog, ShowsEveryEntryAndChineseButtons) {
  const auto dialog = HelpDialog(
      "小安装器 0.4.0  ·  错误 download-hash\n下载文件 SHA-256 校验失败，请重试。\n完整包 "
      "1.0.1\nmacos x86_64 14.0");
  const std::vector<wxString>& entries = HelpEntries();
  EXPECT_EQ(Label(*dialog, wxID_OK).utf8_string(), "确定");
  EXPECT_EQ(Label(*dialog, wxID_CANCEL).utf8_string(), "取消");

  wxListBox* list = nullptr;
  for (wxWindow* child : dialog->GetChildren()) {
    if (auto* found = dynamic_cast<wxListBox*>(child)) list = found;
  }
  ASSERT_NE(list, nullptr);
  dialog->Show();
  ASSERT_TRUE(test::RunEventLoopUntil(
      [&] { return list->IsShownOnScreen() && list->HitTest(wxPoint(4, 4)) == 0; }));
  test::RunEventLoopFor(std::chrono::milliseconds(300));

  // Down the list row by row: every entry begins, and the last one ends, inside it.
  const wxSize area = list->GetClientSize();
  std::vector<int> first_row(entries.size(), -1);
  int last_entry_end = -1;
  for (int y = 0; y < area.y; ++y) {
    const int hit = list->HitTest(wxPoint(4, y));
    if (hit >= 0 && first_row[hit] < 0) first_row[hit] = y;
    if (hit < 0 && first_row.back() >= 0 && last_entry_end < 0) last_entry_end = y;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_GE(first_row[i], 0) << entries[i].utf8_string() << " is not in view";
  }
  EXPECT_GE(last_entry_end, 0) << "the last entry is cut off at the list's bottom (" << area.y
                               << " pixels)";

  const std::filesystem::path picture =
      std::filesystem::path(VELMORA_SCREENSHOT_DIR) / "help-dialog.png";
  const wxRect rect = dialog->GetScreenRect();
  const std::string crop = std::to_string(rect.width) + "x" + std::to_string(rect.height) + "+" +
                           std::to_string(rect.x) + "+" + std::to_string(rect.y);
  const auto shot = test::RunToEnd({"import", "-window", "root", "-crop", crop, picture.string()},
                                   std::chrono::seconds(20));
  EXPECT_TRUE(shot && WIFEXITED(*shot) && WEXITSTATUS(*shot) == 0);
  dialog->Hide();
}

TEST(ChoiceDialog, AnEmptyPromptShowsNoText) {
  const auto dialog = MakeChoiceDialog(nullptr, wxString::FromUTF8("选择下一步"), wxEmptyString,
                                       {wxString::FromUTF8("更换下载缓存目录")});
  for (const wxStaticText* line : PromptLines(*dialog)) EXPECT_TRUE(line->GetLabel().empty());
}

}  // namespace
}  // namespace installer

// The standard list dialog of the help and recovery actions, built on the test's display.
#include <gtest/gtest.h>
#include <wx/choicdlg.h>
#include <wx/stattext.h>

#include <vector>

#include "app/help_dialogs.h"

namespace installer {
namespace {

std::vector<wxStaticText*> PromptLines(wxWindow& dialog) {
  std::vector<wxStaticText*> lines;
  for (wxWindow* child : dialog.GetChildren()) {
    if (auto* line = dynamic_cast<wxStaticText*>(child)) lines.push_back(line);
  }
  return lines;
}

TEST(ChoiceDialog, CentresEveryLineOfThePrompt) {
  // Lines of very different widths, as the diagnostics text has them.
  const wxString prompt = wxString::FromUTF8(
      "小安装器 0.4.0  ·  错误 space-insufficient\n安装位置可用空间不足。\n完整包 2.1.0\nmacos "
      "arm64 14.5");
  const std::vector<wxString> entries = {wxString::FromUTF8("复制诊断信息"),
                                         wxString::FromUTF8("用浏览器获取完整包，可另存到其他磁盘"),
                                         wxString::FromUTF8("打开官网下载页")};
  const auto dialog = MakeChoiceDialog(nullptr, wxString::FromUTF8("安装帮助"), prompt, entries);
  EXPECT_EQ(dialog->GetSelection(), 0);

  const std::vector<wxStaticText*> lines = PromptLines(*dialog);
  wxString shown;
  for (const wxStaticText* line : lines) shown += (shown.empty() ? "" : "\n") + line->GetLabel();
  EXPECT_EQ(shown.utf8_string(), prompt.utf8_string());

  const int width = dialog->GetClientSize().x;
  for (const wxStaticText* line : lines) {
    const wxRect rect = line->GetRect();
    EXPECT_TRUE(line->HasFlag(wxALIGN_CENTRE_HORIZONTAL)) << line->GetLabel();
    // Equal margins left and right, to the pixel the odd widths allow.
    EXPECT_NEAR(rect.x, width - rect.GetRight() - 1, 1)
        << line->GetLabel() << " at " << rect.x << " width " << rect.width << " of " << width;
  }
}

TEST(ChoiceDialog, AnEmptyPromptShowsNoText) {
  const auto dialog = MakeChoiceDialog(nullptr, wxString::FromUTF8("选择下一步"), wxEmptyString,
                                       {wxString::FromUTF8("更换下载缓存目录")});
  for (const wxStaticText* line : PromptLines(*dialog)) EXPECT_TRUE(line->GetLabel().empty());
}

}  // namespace
}  // namespace installer

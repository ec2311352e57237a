// The controls' names as a screen reader finds them: through the accessibility bus.
#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/utils.h>

#include <set>
#include <sstream>
#include <string>

#include "support/child_process.h"
#include "support/event_loop.h"
#include "ui/window_layout.h"
#include "window_fixture.h"

namespace installer::test {
namespace {

class Accessibility : public WindowTest {
 protected:
  void SetUp() override {
    // Only their own run brings a session bus, on which the accessibility bus starts.
    if (!wxGetEnv("VELMORA_TEST_ACCESSIBILITY", nullptr)) {
      GTEST_SKIP() << "run with a session bus and VELMORA_TEST_ACCESSIBILITY=1";
    }
  }

  // "role<TAB>name" of each shown control, sorted. The window answers the reader's
  // questions from its event loop, so the loop runs while the reader walks the tree.
  std::set<std::string> ShowingControls() {
    ChildProcess reader(
        {"/usr/bin/python3", VELMORA_ACCESSIBLE_CONTROLS_SCRIPT, std::to_string(getpid())});
    std::optional<int> status;
    int checks = 0;
    // Checking the reader reads its pipes for a while, so only every tenth slice does.
    RunEventLoopUntil(
        [&] {
          if (++checks % 10 == 0) status = reader.Wait(std::chrono::milliseconds(1));
          return status.has_value();
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(status.has_value() && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << reader.err();
    std::set<std::string> lines;
    std::istringstream out(reader.out());
    for (std::string line; std::getline(out, line);) lines.insert(line);
    return lines;
  }
};

TEST_F(Accessibility, EveryShownControlIsNamed) {
  controller.on_help = [] {};
  Open();
  ASSERT_TRUE(RunEventLoopUntil([&] { return frame->IsShownOnScreen(); }));
  frame->FocusControl(kLocationControl);
  EXPECT_EQ(ShowingControls(), (std::set<std::string>{"text\t安装位置", "push button\t选择安装目录",
                                                      "push button\t安装", "push button\t关闭"}));

  Enter(Stage::Error, [](InstallStatus& s) { s.retryable = true; });
  EXPECT_EQ(ShowingControls(), (std::set<std::string>{"push button\t关闭", "push button\t重试",
                                                      "push button\t安装帮助与完整包"}));
}

}  // namespace
}  // namespace installer::test

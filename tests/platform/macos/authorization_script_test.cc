/*
 * Tests the macOS authorization pieces. The exact AppleScript text that MacAuthorizationScript
 * builds, and ShellSingleQuote's quoting, are compared with strings built by hand. Table cases
 * check how AuthorizationFailureMessage trims a result. Finally the helper script from
 * AdministratorHelperScript is really run through host::RunAsAdministrator, with /usr/bin/env as a
 * runner that stays the current user. The helper prints its folder and arguments, so the tests can
 * check that a verified copy ran from a temporary folder, arguments arrived intact, the folder was
 * removed, a changed helper was refused and its exit status was reported.
 */
#include "platform/macos/authorization_script.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/host/administrator.h"
#include "platform/macos/image_fixture.h"
#include "primitives/sha256.h"
#include "support/test_helpers.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using test::ScratchFolder;
using test::TestPolicy;
using test::WriteFile;

// The expected script goes to /, stops on any error, sets umask 077, makes a temporary folder
// removed on exit, copies the helper into it, sets mode 500, verifies the copy's signature against
// the requirement, and then runs it with every argument single-quoted.
TEST(MacAuthorizationScript, IsTheFixedAppleScriptAroundTheQuotedShellScript) {
  const std::string requirement = MacRequirement(TestPolicy(), true);
  const std::string script =
      MacAuthorizationScript("/Users/a'b/T/ordane-helper-stage-1/helper",
                             {"install", "/x/it's.dmg", "v\"1\\2"}, TestPolicy());
  std::string quoted_requirement;
  // Escapes only double quotes, as the AppleScript string literal needs for this requirement.
  for (const char c : requirement)
    quoted_requirement += c == '"' ? std::string("\\\"") : std::string(1, c);
  const std::string expected =
      "try\n"
      "return \"OK:\" & (do shell script \"cd /; set -eu; umask 077; "
      "task_tmp=$(/usr/bin/mktemp -d /private/tmp/ordane-helper-XXXXXX); "
      "trap '/bin/rm -rf \\\"$task_tmp\\\"' EXIT; "
      "/bin/cp '/Users/a'\\\\''b/T/ordane-helper-stage-1/helper' \\\"$task_tmp/helper\\\"; "
      "/bin/chmod 500 \\\"$task_tmp/helper\\\"; /usr/bin/codesign --verify --strict -R '=" +
      quoted_requirement +
      "' \\\"$task_tmp/helper\\\"; \\\"$task_tmp/helper\\\" 'install' '/x/it'\\\\''s.dmg' "
      "'v\\\"1\\\\2'\" with administrator privileges)\n"
      "on error messageText number errorNumber\n"
      "return \"ERROR:\" & (errorNumber as string) & \" \" & messageText\n"
      "end try";
  EXPECT_EQ(script, expected);
}

TEST(ShellSingleQuote, KeepsEveryCharacterLiteral) {
  // A quote closes the quoting, appears escaped and reopens it: a'b becomes 'a'\''b'.
  EXPECT_EQ(ShellSingleQuote("a'b"), "'a'\\''b'");
  // An empty argument stays one empty word.
  EXPECT_EQ(ShellSingleQuote(""), "''");
  // Dollar signs, backticks and backslashes need no escaping inside single quotes.
  EXPECT_EQ(ShellSingleQuote("$x `y` \\"), "'$x `y` \\'");
}

struct FailureCase {
  std::string text;
  std::string inside;  // between the full-width parentheses
};

class AuthorizationFailureMessageTest : public testing::TestWithParam<FailureCase> {};

TEST_P(AuthorizationFailureMessageTest, ShowsTheFirstWordAndTheLastLine) {
  EXPECT_EQ(AuthorizationFailureMessage(GetParam().text),
            "授权取消以外的 helper 错误（" + GetParam().inside + "）；安装未确认，请重试恢复。");
}

// Trimming rules by example: "ERROR:1 first line\rsecond line\r" keeps the first word and the last
// non-empty line. A lone carriage return counts as a line end, trailing blanks go, and 200 x's are
// cut to 160 bytes.
INSTANTIATE_TEST_SUITE_P(
    Results, AuthorizationFailureMessageTest,
    testing::Values(FailureCase{"ERROR:1 first line\rsecond line\r", "ERROR:1 second line"},
                    FailureCase{"ERROR:5", "ERROR:5"}, FailureCase{"ERROR:2 \r\n", "ERROR:2"},
                    FailureCase{"ERROR:3 one\nlast\n\n", "ERROR:3 last"},
                    FailureCase{"ERROR:4 " + std::string(200, 'x'),
                                "ERROR:4 " + std::string(160, 'x')},
                    // A cut never splits a character: 53 three-byte characters are 159 bytes.
                    FailureCase{"ERROR:6 " +
                                    [] {
                                      std::string text;
                                      // 60 characters of three bytes each make 180 bytes, over the
                                      // limit.
                                      for (int i = 0; i < 60; ++i) text += "错";
                                      return text;
                                    }(),
                                "ERROR:6 " +
                                    [] {
                                      std::string text;
                                      // 53 characters make 159 bytes; a 54th would make 162, over
                                      // 160.
                                      for (int i = 0; i < 53; ++i) text += "错";
                                      return text;
                                    }()}));

// The administrator script run for real, through a runner that stays this user.
class AdministratorScriptTest : public testing::Test {
 protected:
  // A folder name with a space and an apostrophe exercises quoting of the helper path.
  AdministratorScriptTest() {
    helper_ = scratch_ / "stage dir's" / "helper";
    fs::create_directories(helper_.parent_path());
    // "fail" makes the helper exit 3 with two lines on stderr, and "lost" makes it exit 127. Any
    // other first argument prints "installed".
    WriteHelper(
        "#!/bin/sh\n"
        "printf 'ran from %s\\n' \"$(dirname \"$0\")\"\n"
        "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n"
        "case \"$1\" in fail) echo first >&2; echo 'last words' >&2; exit 3;; "
        "lost) exit 127;; esac\n"
        "echo installed\n");
  }

  // Writes the helper and makes it executable.
  void WriteHelper(const std::string& text) {
    WriteFile(helper_, text);
    ::chmod(helper_.c_str(), 0755);
  }

  // The digest is the pinned value the script checks the helper copy against.
  std::string Run(const std::vector<std::string>& arguments, const std::string& digest) {
    return host::RunAsAdministrator({"/usr/bin/env"},
                                    AdministratorHelperScript(helper_, arguments, digest));
  }

  ScratchFolder scratch_{"velmora-admin"};
  fs::path helper_;
};

TEST_F(AdministratorScriptTest, RunsACheckedCopyWithTheArgumentsIntact) {
  const std::string text =
      Run({"install", "/a b/it's.dmg", "$HOME \"x\""}, Sha256(test::ReadFile(helper_)));
  ASSERT_TRUE(text.starts_with("OK:ran from /tmp/ordane-helper-")) << text;
  EXPECT_NE(text.find("\n[install]\n[/a b/it's.dmg]\n[$HOME \"x\"]\ninstalled\n"),
            std::string::npos)
      << text;
  // "OK:ran from " is 12 characters, so the rest of the first line is the temporary folder, which
  // the exit trap must have removed.
  const std::string copy_folder = text.substr(12, text.find('\n') - 12);
  EXPECT_FALSE(fs::exists(copy_folder));
}

TEST_F(AdministratorScriptTest, RefusesAHelperThatDiffersFromThePinnedDigest) {
  const std::string pinned = Sha256(test::ReadFile(helper_));
  WriteHelper("#!/bin/sh\necho installed\n");
  // The changed helper no longer matches the pinned digest and is refused with ERROR:1 before it
  // runs.
  EXPECT_EQ(Run({"install"}, pinned), "ERROR:1 helper digest differs from the verified helper\n");
}

TEST_F(AdministratorScriptTest, ReportsTheHelperStatusAndItsErrors) {
  const std::string digest = Sha256(test::ReadFile(helper_));
  // The helper's status 3 and its stderr lines are reported.
  EXPECT_EQ(Run({"fail"}, digest), "ERROR:3 first\nlast words\n");
  // The runner's own "dismissed" statuses never come from the helper.
  EXPECT_TRUE(Run({"lost"}, digest).starts_with("ERROR:125 ")) << Run({"lost"}, digest);
}

TEST_F(AdministratorScriptTest, DismissedPromptIsCancellation) {
  // A runner exiting 126 stands for a dismissed prompt and is reported as the cancellation result.
  const fs::path runner = scratch_ / "runner";
  WriteFile(runner, "#!/bin/sh\nexit 126\n");
  ::chmod(runner.c_str(), 0755);
  EXPECT_EQ(host::RunAsAdministrator({runner.string()}, "true"), "ERROR:-128 User canceled.");
}

}  // namespace
}  // namespace installer

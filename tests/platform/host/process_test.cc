/*
 * Checks how RunProcess and RunProcessWithErrors start a tool and report on it. The tool gets only
 * a fixed environment. Its output is collected and capped at kProcessOutputLimit bytes, and its
 * error output is kept only by RunProcessWithErrors. A death by signal comes back as 128 plus the
 * signal number. A tool that cannot start, or an argument that is not UTF-8, raises a
 * PreflightError.
 */
#include "platform/host/process.h"

#include <gtest/gtest.h>

#include "support/test_helpers.h"

namespace installer::host {
namespace {

using test::RaisedError;

TEST(RunProcess, GivesTheToolOnlyTheFixedEnvironment) {
  ::setenv("VELMORA_LEAK", "1", 1);
  // env prints its whole environment, so a leaked VELMORA_LEAK would show up in the output.
  const ProcessResult result = RunProcess("/usr/bin/env", {});
  ::unsetenv("VELMORA_LEAK");
  EXPECT_EQ(result.status, 0);
  // The tool gets exactly these two variables, in this order, and nothing else.
  EXPECT_EQ(result.output, "LC_ALL=C\nPATH=/usr/bin:/bin:/usr/sbin:/sbin\n");
}

TEST(RunProcess, CollectsOutputDropsErrorsAndReportsTheStatus) {
  // In the shell text, '"'"' closes the quote, adds a quoted apostrophe and reopens it, so the
  // output is "it's out".
  const ProcessResult result =
      RunProcess("/bin/sh", {"-c", "printf 'it'\"'\"'s out'; echo noise >&2; exit 7"});
  EXPECT_EQ(result.status, 7);
  EXPECT_EQ(result.output, "it's out");
  // RunProcess drops what the tool writes to stderr.
  EXPECT_EQ(result.errors, "");

  const ProcessResult with_errors =
      RunProcessWithErrors("/bin/sh", {"-c", "echo out; echo first >&2; echo last >&2"});
  EXPECT_EQ(with_errors.output, "out\n");
  EXPECT_EQ(with_errors.errors, "first\nlast\n");
}

TEST(RunProcess, KeepsAtMostTheLimitAndStillReapsTheTool) {
  const ProcessResult result =
      RunProcess("/bin/sh", {"-c", "/usr/bin/head -c 3000000 /dev/zero; exit 3"});
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.output.size(), kProcessOutputLimit);
}

TEST(RunProcess, ReportsASignalAsStatusAboveOneHundredTwentyEight) {
  // The shell sends SIGTERM (15) to itself, so the status is 143.
  EXPECT_EQ(RunProcess("/bin/sh", {"-c", "kill -TERM $$"}).status, 128 + 15);
}

TEST(RunProcess, RefusesWhatCannotStart) {
  // The cases are a path that does not exist, a bare name with no slash, and a file that is not a
  // program.
  for (const char* tool : {"/nonexistent/tool", "sh", "/etc/hostname"}) {
    const PreflightError error = RaisedError([&] { RunProcess(tool, {}); });
    EXPECT_EQ(error.code(), "process-start") << tool;
    EXPECT_STREQ(error.what(), "无法启动系统安装工具。");
    EXPECT_FALSE(error.retryable());
  }
}

TEST(RunProcess, RefusesTextThatIsNotUtf8) {
  for (const std::string& argument : {std::string("\xff"), std::string("a\xc0\x80"),
                                      std::string("\xed\xa0\x80"), std::string("\xe4\xb8")}) {
    // Each argument breaks UTF-8, so it is refused before anything runs.
    EXPECT_EQ(RaisedError([&] { RunProcess("/bin/true", {argument}); }).code(), "path-invalid");
  }
  // Valid multibyte UTF-8 passes through, and the tool runs.
  EXPECT_EQ(RunProcess("/bin/true", {"安装器"}).status, 0);
}

}  // namespace
}  // namespace installer::host

/*
 * Checks that TargetLockIdentity turns every spelling of one folder into one text. Repeated and
 * trailing separators are dropped, dot segments and links of the existing part are resolved, and
 * relative paths are taken from the working folder. Unicode is composed and lower-cased by rules
 * that ignore the default locale. Text that is not valid UTF-8 raises a non-retryable
 * "path-invalid" PreflightError.
 */
#include "primitives/path_identity.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include "common/preflight_error.h"
#include "support/test_helpers.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using test::RaisedError;
using test::ScratchFolder;

TEST(TargetLockIdentity, FoldsCaseCompositionAndTrailingSeparators) {
  const std::string expected = "/applications/velmora企业版.app";
  EXPECT_EQ(TargetLockIdentity("/Applications/Velmora企业版.app/"), expected);
  EXPECT_EQ(TargetLockIdentity("/APPLICATIONS/VELMORA企业版.APP"), expected);
  EXPECT_EQ(TargetLockIdentity("//Applications///Velmora企业版.app///"), expected);
  // The dot-dot is removed even though "x" need not exist.
  EXPECT_EQ(TargetLockIdentity("/Applications/x/../Velmora企业版.app"), expected);
  // "É" written as E + combining acute, and "é" precomposed.
  EXPECT_EQ(TargetLockIdentity("/CAFE\xCC\x81/"), "/caf\xC3\xA9");
  EXPECT_EQ(TargetLockIdentity("/caf\xC3\xA9"), "/caf\xC3\xA9");
  // The root keeps its one separator rather than becoming empty.
  EXPECT_EQ(TargetLockIdentity("/"), "/");
  EXPECT_EQ(TargetLockIdentity("///"), "/");
}

TEST(TargetLockIdentity, LowerCasesTheSameWhateverTheUsersLocale) {
  // Kept so the process default can be put back for later tests.
  const icu::Locale previous = icu::Locale::getDefault();
  UErrorCode status = U_ZERO_ERROR;
  // A Turkish default locale would lower-case "I" to a dotless letter, so the expected result
  // shows the function does not use the default.
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  const std::string identity = TargetLockIdentity("/INSTALL/ΟΔΟΣ");
  // Restored before the check, so a failing expectation cannot leave the locale changed.
  icu::Locale::setDefault(previous, status);
  // Root rules: dotted lower-case i, and the final sigma form at the end of a word.
  EXPECT_EQ(identity, "/install/οδος");
}

TEST(TargetLockIdentity, ResolvesLinksAndDotsOfTheExistingPart) {
  ScratchFolder scratch;
  fs::create_directory(scratch / "Real");
  fs::create_symlink(scratch / "Real", scratch / "link");
  // The scratch folder's own path may pass through links, so the expected prefix is computed by
  // the same function.
  const std::string base = TargetLockIdentity(scratch.path());
  EXPECT_EQ(TargetLockIdentity(scratch / "link/App.app"), base + "/real/app.app");
  // "Missing" does not exist, yet its dot-dot still cancels it, and the trailing separator goes
  // too.
  EXPECT_EQ(TargetLockIdentity(scratch / "link/./Missing/../App.app/"), base + "/real/app.app");
  EXPECT_EQ(TargetLockIdentity(scratch / "link"), base + "/real");
  // Relative paths are taken from the working folder.
  const fs::path previous = fs::current_path();
  fs::current_path(scratch / "Real");
  const std::string relative = TargetLockIdentity("App.app");
  // Restored before comparing, so a failure leaves the working folder unchanged.
  fs::current_path(previous);
  EXPECT_EQ(relative, base + "/real/app.app");
}

TEST(TargetLockIdentity, RefusesTextThatIsNotUtf8) {
  // Several kinds of malformed UTF-8, each of which must be refused rather than passed through.
  for (const std::string& path : {std::string("/Applications/\xFF.app"), std::string("/a/\xC3"),
                                  std::string("/\xC0\xAF"), std::string("/\xED\xA0\x80")}) {
    const PreflightError error = RaisedError([&] { TargetLockIdentity(path); });
    // Prints the bytes escaped so the failing case is readable.
    EXPECT_EQ(error.code(), "path-invalid") << testing::PrintToString(path);
    EXPECT_STREQ(error.what(), "安装目录不是有效的 UTF-8 路径。");
    EXPECT_FALSE(error.retryable());
  }
}

}  // namespace
}  // namespace installer

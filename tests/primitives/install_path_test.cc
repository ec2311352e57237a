/*
 * Tests the rules for install locations. ValidateInstallPath checks a location for macOS or
 * Windows and raises a PreflightError with an exact message. InstallTarget builds the final target
 * path, and InstallWorkspace names the hidden transaction folder beside it from a hash of the
 * target identity. NeedsPathSelection decides which error codes send the user back to choose a
 * location. ProductDirectory and SuggestedWindowsDirectory decide whether a chosen folder needs
 * the product folder added, or which numbered candidate to offer instead. Folder-based tests work
 * in a ScratchFolder.
 */
#include "primitives/install_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "primitives/path_identity.h"
#include "primitives/sha256.h"
#include "support/test_helpers.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using test::RaisedError;
using test::ScratchFolder;
using test::WriteFile;

// Each refusal has its own message, and the parameterised cases name the exact one they expect.
constexpr const char* kEnterInvalid = "请输入有效的绝对安装目录。";
constexpr const char* kMacRoot = "请选择绝对目录，不能安装到文件系统根目录。";
constexpr const char* kMacDots = "安装目录不能包含 . 或 .. 路径段。";
constexpr const char* kWinForm = "请选择本地磁盘上的绝对目录，不能使用盘符根目录、UNC 或设备路径。";
constexpr const char* kWinChar = "安装目录含 Windows 不允许的字符。";
constexpr const char* kWinName = "安装目录含无效或保留名称。";
constexpr const char* kWinDriveRoot = "不能安装到盘符根目录。";

// A null message means the location must be accepted.
struct PathCase {
  std::string location;
  std::string platform;
  const char* message;  // nullptr: accepted
};

// On macOS, repeated or trailing slashes and segments that only start with dots (.hidden, ..b) are
// accepted. Newline, tab, carriage return and NUL give the general message on any platform,
// including "other", so that check comes before the platform check. A relative macOS path gets the
// same message as the root.
class ValidateInstallPathTest : public testing::TestWithParam<PathCase> {};

TEST_P(ValidateInstallPathTest, AcceptsOrRefusesWithTheExactMessage) {
  const PathCase& c = GetParam();
  const PreflightError error = RaisedError([&] { ValidateInstallPath(c.location, c.platform); });
  if (c.message == nullptr) {
    // On acceptance the streamed what() shows the message of an unexpected refusal.
    EXPECT_EQ(error.code(), "") << error.what();
    return;
  }
  EXPECT_EQ(error.code(), "path-invalid");
  EXPECT_STREQ(error.what(), c.message);
  EXPECT_FALSE(error.retryable());
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ValidateInstallPathTest,
    testing::Values(
        PathCase{"/Applications", "macos", nullptr}, PathCase{"/Applications/", "macos", nullptr},
        PathCase{"//Applications//Velmora//", "macos", nullptr},
        PathCase{"/Users/a/.hidden/..b", "macos", nullptr}, PathCase{"", "macos", kEnterInvalid},
        PathCase{"/Applications\nx", "macos", kEnterInvalid},
        PathCase{"/Applications\tx", "macos", kEnterInvalid},
        PathCase{"/Applications\rx", "macos", kEnterInvalid},
        PathCase{std::string("/App\0x", 6), "macos", kEnterInvalid},
        PathCase{"D:\\a\nb", "windows", kEnterInvalid}, PathCase{"\n", "other", kEnterInvalid},
        PathCase{"/", "macos", kMacRoot}, PathCase{"////", "macos", kMacRoot},
        PathCase{"Applications", "macos", kMacRoot}, PathCase{"/Users/a/../b", "macos", kMacDots},
        PathCase{"/Users/./b", "macos", kMacDots}, PathCase{"/Users/b/..", "macos", kMacDots},
        PathCase{"D:\\Program Files\\Velmora", "windows", nullptr},
        PathCase{"d:/Program Files/Velmora/", "windows", nullptr},
        PathCase{"D:\\应用\\Velmora企业版", "windows", nullptr},
        PathCase{"D:\\console\\com10\\lpt0", "windows", nullptr},
        PathCase{"D:\\", "windows", kWinForm}, PathCase{"\\\\server\\share", "windows", kWinForm},
        PathCase{"\\\\?\\D:\\x", "windows", kWinForm},
        PathCase{"Program Files", "windows", kWinForm}, PathCase{"1:\\x", "windows", kWinForm},
        PathCase{"D:x\\y", "windows", kWinForm}, PathCase{"D:\\a|b", "windows", kWinChar},
        PathCase{"D:\\a:b", "windows", kWinChar}, PathCase{"D:\\a*", "windows", kWinChar},
        PathCase{"D:\\a\x01", "windows", kWinChar}, PathCase{"D:\\con\\x", "windows", kWinName},
        PathCase{"D:\\dir.\\x", "windows", kWinName}, PathCase{"D:\\dir \\x", "windows", kWinName},
        PathCase{"D:\\x\\..", "windows", kWinName},
        PathCase{"D:\\x\\LPT1.txt", "windows", kWinName},
        // The segment ends before the forbidden character is read.
        PathCase{"D:\\nul\\a?b", "windows", kWinName}, PathCase{"D:\\\\", "windows", kWinDriveRoot},
        PathCase{"D:/\\//", "windows", kWinDriveRoot}));

// Only macos and windows are known; any other platform name, even with a valid path, is refused.
TEST(ValidateInstallPath, RefusesUnknownPlatforms) {
  const PreflightError error = RaisedError([] { ValidateInstallPath("/Applications", "linux"); });
  EXPECT_EQ(error.code(), "platform-unsupported");
  EXPECT_STREQ(error.what(), "不支持的系统平台。");
  EXPECT_FALSE(error.retryable());
}

// On macOS the bundle named for the product is appended after repeated slashes and "." are
// dropped. The test product id gives a different bundle name. On Windows the path is only
// normalised: x/.. is removed and a trailing separator stays, with no bundle added.
TEST(InstallTarget, AppendsTheBundleOnMacOsOnly) {
  EXPECT_EQ(InstallTarget("/Applications", "macos", "ordane-morvel"),
            fs::path("/Applications/Velmora企业版.app"));
  EXPECT_EQ(InstallTarget("/Applications/", "macos", "ordane-morvel"),
            fs::path("/Applications/Velmora企业版.app"));
  EXPECT_EQ(InstallTarget("//Users/a/./Apps//", "macos", "ordane-morvel"),
            fs::path("/Users/a/Apps/Velmora企业版.app"));
  EXPECT_EQ(InstallTarget("/Apps/OrdaneInstallerTest", "macos", "ordane-morvel-installer-test"),
            fs::path("/Apps/OrdaneInstallerTest/OrdaneInstallerTest.app"));
  EXPECT_EQ(InstallTarget("/opt//Velmora/./x/..", "windows", "ordane-morvel"),
            fs::path("/opt/Velmora/"));
}

TEST(InstallWorkspace, SitsBesideTheTargetNamedByItsIdentity) {
  const fs::path target = "/Applications/Velmora企业版.app";
  const fs::path workspace = InstallWorkspace(target, "ordane-morvel");
  EXPECT_EQ(workspace.parent_path(), fs::path("/Applications"));
  // The name is "." + product id + "-" + the first 24 characters of the SHA-256 of the target
  // identity + ".transaction".
  EXPECT_EQ(workspace.filename().native(),
            ".ordane-morvel-" + Sha256(TargetLockIdentity(target)).substr(0, 24) + ".transaction");
  // Spellings of one folder share one workspace.
  EXPECT_EQ(InstallWorkspace("/APPLICATIONS/VELMORA企业版.APP/", "ordane-morvel").filename(),
            workspace.filename());
  EXPECT_EQ(InstallWorkspace("/Applications/Velmora企业版.app/", "ordane-morvel").parent_path(),
            fs::path("/Applications"));
  // The product id is part of the name, so two products at one target never share a workspace.
  EXPECT_NE(InstallWorkspace(target, "ordane-morvel-installer-test").filename(),
            workspace.filename());
}

TEST(NeedsPathSelection, SendsLocationFailuresBackToTheChoice) {
  // Any code starting with "path-" counts, even "path-" alone; "path" and "xpath-invalid" do not.
  // Look-alike codes such as space-overflow and temp-space-insufficient stay outside.
  for (const char* code : {"path-invalid", "path-link", "path-", "space-unknown", "volume-readonly",
                           "installed-unknown", "space-insufficient", "cache-space-insufficient",
                           "cache-unwritable", "cache-invalid", "disk-write"}) {
    EXPECT_TRUE(NeedsPathSelection(code)) << code;
  }
  for (const char* code : {"network-error", "space-overflow", "temp-space-insufficient",
                           "instance-locked", "cancelled", "path", "", "xpath-invalid"}) {
    EXPECT_FALSE(NeedsPathSelection(code)) << code;
  }
}

TEST(ProductDirectory, AddsTheProductFolderOnlyToForeignContent) {
  ScratchFolder scratch;
  fs::create_directories(scratch / "empty");
  fs::create_directories(scratch / "busy");
  WriteFile(scratch / "busy/notes.txt", "x");
  fs::create_directories(scratch / "installed");
  WriteFile(scratch / "installed/app.exe", "x");
  // The install record here is a dangling link. The folder still counts as an installation, so the
  // entry's presence is judged without following it.
  fs::create_symlink(scratch / "gone", scratch / "installed/.ordane-morvel-install.json");
  WriteFile(scratch / "file", "x");

  // Only a folder with other content, or the root, gets the product folder added. A missing path,
  // a file, an empty folder and an installation come back unchanged.
  EXPECT_EQ(ProductDirectory("/"), fs::path("/Velmora企业版"));
  EXPECT_EQ(ProductDirectory(scratch / "missing"), scratch / "missing");
  EXPECT_EQ(ProductDirectory(scratch / "file"), scratch / "file");
  EXPECT_EQ(ProductDirectory(scratch / "empty"), scratch / "empty");
  EXPECT_EQ(ProductDirectory(scratch / "installed"), scratch / "installed");
  EXPECT_EQ(ProductDirectory(scratch / "busy"), scratch / "busy/Velmora企业版");
  EXPECT_EQ(ProductDirectory(fs::path((scratch / "busy").native() + "/")),
            scratch / "busy/Velmora企业版");
  // Already the product folder: the location comes back as written.
  const fs::path named((scratch / "busy/Velmora企业版").native() + "/");
  EXPECT_EQ(ProductDirectory(named), named);
}

// Run by a user who may not list the folder (or not look inside it), the judgement must not
// throw: such a folder stays the location.
TEST(ProductDirectory, KeepsAFolderItCannotReadAsTheLocation) {
  if (test::RunningAsRoot()) GTEST_SKIP() << "permissions mean nothing to root";
  ScratchFolder scratch;
  // 0300 allows writing and search but not listing, 0600 allows listing but not search, and 0000
  // allows neither.
  for (const mode_t mode : {0300, 0600, 0000}) {
    const fs::path closed = scratch / ("closed-" + std::to_string(mode));
    fs::create_directories(closed);
    WriteFile(closed / "notes.txt", "x");
    ASSERT_EQ(::chmod(closed.c_str(), mode), 0);
    EXPECT_EQ(ProductDirectory(closed), closed) << std::oct << mode;
  }
}

// A Windows product directory search, played out on this host's own paths.
class SuggestedWindowsDirectoryTest : public testing::Test {
 protected:
  // Candidate 1 is the base itself, and candidate n is the base followed by " (n)", e.g. "Velmora
  // (3)".
  fs::path Candidate(int number) const {
    return number == 1 ? base_ : fs::path(base_.native() + " (" + std::to_string(number) + ")");
  }
  // Both the record and the maintenance program are written; the second test shows the record
  // alone does not count as an installation.
  void MakeInstallation(const fs::path& folder) const {
    fs::create_directories(folder);
    WriteFile(folder / ".ordane-morvel-install.json", "{}");
    WriteFile(folder / "installer-maintenance.exe", "MZ");
  }
  fs::path Suggest(bool is_requested_location = false) const {
    return SuggestedWindowsDirectory(base_, "ordane-morvel", is_requested_location);
  }

  ScratchFolder scratch_;
  fs::path base_ = scratch_ / "Velmora";
};

TEST_F(SuggestedWindowsDirectoryTest, SkipsFoldersWithUnrelatedContent) {
  fs::create_directories(base_);
  WriteFile(base_ / "notes.txt", "x");
  // The base holds unrelated content, so the search moves on to candidate 2.
  EXPECT_EQ(Suggest(), Candidate(2));
  fs::create_directories(Candidate(2));
  WriteFile(Candidate(2) / "notes.txt", "x");
  WriteFile(Candidate(3), "a file");
  // Candidate 2 also holds content and candidate 3 is a file, so 4 is the first usable one; once
  // created empty, it stays the answer.
  EXPECT_EQ(Suggest(), Candidate(4));
  fs::create_directories(Candidate(4));
  EXPECT_EQ(Suggest(), Candidate(4));  // empty
}

TEST_F(SuggestedWindowsDirectoryTest, OffersAnExistingInstallationUnlessItWasTheChoice) {
  MakeInstallation(base_);
  EXPECT_EQ(Suggest(false), Candidate(1));
  // When the existing installation was the requested location itself, the next candidate is
  // offered instead.
  EXPECT_EQ(Suggest(true), Candidate(2));
  // Only the record, without the maintenance program: unknown content.
  fs::remove(base_ / "installer-maintenance.exe");
  EXPECT_EQ(Suggest(false), Candidate(2));
}

TEST_F(SuggestedWindowsDirectoryTest, OffersAFolderWithAnUnfinishedTransaction) {
  fs::create_directories(base_);
  WriteFile(base_ / "notes.txt", "x");
  // The workspace entry is a dangling link, yet the folder is offered despite notes.txt, so the
  // workspace's presence is judged without following the link.
  fs::create_symlink(scratch_ / "elsewhere", InstallWorkspace(base_, "ordane-morvel"));
  EXPECT_EQ(Suggest(), Candidate(1));
}

TEST_F(SuggestedWindowsDirectoryTest, OffersAFolderWhoseMarkersAreLinks) {
  fs::create_directories(base_);
  fs::create_symlink(scratch_ / "elsewhere", base_ / "installer-maintenance.exe");
  // With a linked marker the base is offered even when it was the requested location, unlike a
  // real installation.
  EXPECT_EQ(Suggest(true), Candidate(1));
}

TEST_F(SuggestedWindowsDirectoryTest, NeverSuggestsAPathThroughALink) {
  fs::create_directories(scratch_ / "real");
  fs::create_symlink(scratch_ / "real", base_);
  // When the base itself is a link, the base comes back unchanged, the same value as after giving
  // up or on an error.
  EXPECT_EQ(Suggest(), base_);
  fs::remove(base_);
  fs::create_directories(base_);
  WriteFile(base_ / "notes.txt", "x");
  fs::create_symlink(scratch_ / "real", Candidate(2));
  // A link at a later candidate is skipped, and the search goes on to the next number.
  EXPECT_EQ(Suggest(), Candidate(3));
}

TEST_F(SuggestedWindowsDirectoryTest, GivesUpAfterAHundredCandidates) {
  for (int number = 1; number <= 100; ++number) WriteFile(Candidate(number), "x");
  // Candidates 1 to 100 are all files, so no candidate is usable and the base is returned.
  EXPECT_EQ(Suggest(), base_);
}

TEST_F(SuggestedWindowsDirectoryTest, GivesBackTheDirectoryOnFileSystemErrors) {
  if (test::RunningAsRoot()) GTEST_SKIP() << "root may read any folder";
  fs::create_directories(base_);
  WriteFile(base_ / "notes.txt", "x");
  // Without any permission the base cannot be read, and the search returns the base rather than
  // throwing.
  fs::permissions(base_, fs::perms::none);
  EXPECT_EQ(Suggest(), base_);
}

}  // namespace
}  // namespace installer

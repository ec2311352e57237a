/*
 * Tests VerifyMacBundle, which checks a signed bundle against kPolicy and an expected version and
 * returns its version, a 64-character seal and its size in bytes, and ScanBundleTree, which walks
 * the bundle, returns the same total as that size and refuses unsafe roots, member permissions,
 * links, hard links and special files. The BundleVerification fixture makes a freshly signed
 * bundle in a scratch folder. Any test that edits Info.plist or a file signs again before
 * verifying, so the refusal seen comes from the rule under test and not from a stale signature.
 * Refusals are captured with RaisedError and compared by code and message; a call that raises
 * nothing yields an empty code and message. The SyncDescriptor tests cover the flush used for
 * install records.
 */
#include "platform/macos/bundle_verification.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "common/preflight_error.h"
#include "common/unique_fd.h"
#include "common/vendor.h"
#include "platform/host/code_signature.h"
#include "support/bundle_fixture.h"
#include "support/folder_flushes.h"
#include "support/macho_fixture.h"
#include "support/scratch_folder.h"
#include "support/signed_bundle.h"
#include "support/test_helpers.h"

namespace installer {
namespace {

namespace fs = std::filesystem;

// Members the tests add must pass the permission rule whatever umask the suite runs under.
const mode_t kPreviousUmask = ::umask(022);
using test::PlistEntries;
using test::RaisedError;

// The one policy every verification here uses; bundles are signed with its Identifier(), so a
// plist naming another identifier breaks the identity contract.
const MacPolicy kPolicy{vendor::kTestProduct, vendor::kTeamId};

// Replaces the Info.plist and signs again, with "App" as the real executable.
void RewriteInfo(const fs::path& bundle, const PlistEntries& info) {
  // Written as a binary plist, so the verifier has to read that form and not only XML.
  test::WriteFile(bundle / "Contents/Info.plist",
                  test::InfoPlistBytes(info, test::PlistFormat::kBinary));
  // Signing again after the rewrite keeps the signature matching the new Info.plist, so a failure
  // reflects the identity rules and not a stale signature.
  test::SignTestBundle(bundle, kPolicy.Identifier(), "App");
}

class BundleVerification : public ::testing::Test {
 protected:
  // Every bundle carries one resource file, which the seal test edits to show that the seal
  // follows the resources.
  fs::path MakeBundle(const std::string& version = "2.1.0") {
    test::MakeSignedBundle(bundle_, {.version = version,
                                     .executable = "App",
                                     .files = {{"Contents/Resources/readme.txt", "read me\n"}}});
    return bundle_;
  }
  // The default empty expected version skips the comparison with a pinned version; a non-empty one
  // that differs raises installed-version.
  PreflightError Verify(const std::string& expected = "") {
    return RaisedError([&] { VerifyMacBundle(bundle_, kPolicy, expected); });
  }

  test::ScratchFolder folder_;
  fs::path bundle_ = folder_ / "OrdaneInstallerTest.app";
};

TEST_F(BundleVerification, ReturnsVersionSealAndSize) {
  MakeBundle("2.1.0-beta.1");
  const BundleIdentity identity = VerifyMacBundle(bundle_, kPolicy, "2.1.0-beta.1");
  EXPECT_EQ(identity.version, "2.1.0-beta.1");
  EXPECT_EQ(identity.seal.size(), 64u);
  // The returned size equals what the tree walk totals, with either value of its second argument.
  EXPECT_EQ(identity.size_bytes, ScanBundleTree(bundle_, false));
  EXPECT_EQ(identity.size_bytes, ScanBundleTree(bundle_, true));
  // The seal does not depend on the expected version: verifying with an empty one gives the same
  // seal.
  EXPECT_EQ(VerifyMacBundle(bundle_, kPolicy, "").seal, identity.seal);

  // The bundle is 2.1.0-beta.1, so pinning 2.1.0 is a mismatch and not a prefix match.
  const PreflightError other = Verify("2.1.0");
  EXPECT_EQ(other.code(), "installed-version");
  EXPECT_STREQ(other.what(), "应用版本与固定清单不匹配。");
}

TEST_F(BundleVerification, SealChangesWithTheResourcesAndWithEverySigning) {
  MakeBundle();
  const std::string first = VerifyMacBundle(bundle_, kPolicy, "").seal;
  test::SignTestBundle(bundle_, kPolicy.Identifier(), "App");
  const std::string resigned = VerifyMacBundle(bundle_, kPolicy, "").seal;
  test::WriteFile(bundle_ / "Contents/Resources/readme.txt", "changed\n");
  test::SignTestBundle(bundle_, kPolicy.Identifier(), "App");
  const std::string changed = VerifyMacBundle(bundle_, kPolicy, "").seal;
  // Re-signing unchanged files already changes the seal, so the seal covers the signature and not
  // only the file contents.
  EXPECT_NE(first, resigned);
  EXPECT_NE(resigned, changed);
  EXPECT_NE(first, changed);
}

// One row of the identity table: the Info.plist strings written for the bundle, and whether
// verification must accept them.
struct IdentityCase {
  const char* release;  // "QXReleaseVersion", nullptr when absent
  const char* short_version;
  const char* build;
  const char* executable;
  bool passes;
};

class IdentityContract : public BundleVerification,
                         public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(IdentityContract, DecidesByVersionBuildAndExecutable) {
  MakeBundle();
  const IdentityCase& row = GetParam();
  PlistEntries info{{"CFBundleIdentifier", kPolicy.Identifier()},
                    {"CFBundleExecutable", std::string(row.executable)},
                    {"CFBundleShortVersionString", std::string(row.short_version)},
                    {"CFBundleVersion", std::string(row.build)}};
  // Rows with a null release leave the key out entirely, which selects the rule for bundles
  // without a release version.
  if (row.release != nullptr) info["QXReleaseVersion"] = std::string(row.release);
  RewriteInfo(bundle_, info);
  const PreflightError error = Verify();
  if (row.passes) {
    EXPECT_EQ(error.code(), "");
  } else {
    EXPECT_EQ(error.code(), "bundle-identity");
    EXPECT_STREQ(error.what(), "应用 bundle 身份或版本合同不匹配。");
  }
}

// With release 2.1.0-beta.1, short version 2.1.0 passes and 2.1.1 fails, and the build must be
// plain decimal up to 65535: 215 and 65535 pass, while 0215 (leading zero), 65536 and 100000 fail.
// Without a release, the build must equal the short version (2.1.0 passes, 210 fails) and a
// prerelease short version fails. The executable must be a bare name, so MacOS/App, . and .. fail.
INSTANTIATE_TEST_SUITE_P(
    Table, IdentityContract,
    ::testing::Values(IdentityCase{"2.1.0-beta.1", "2.1.0", "215", "App", true},
                      IdentityCase{"2.1.0-beta.1", "2.1.0", "65535", "App", true},
                      IdentityCase{"2.1.0-beta.1", "2.1.0", "0215", "App", false},
                      IdentityCase{"2.1.0-beta.1", "2.1.0", "65536", "App", false},
                      IdentityCase{"2.1.0-beta.1", "2.1.0", "100000", "App", false},
                      IdentityCase{"2.1.0-beta.1", "2.1.1", "215", "App", false},
                      IdentityCase{nullptr, "2.1.0", "2.1.0", "App", true},
                      IdentityCase{nullptr, "2.1.0", "210", "App", false},
                      IdentityCase{nullptr, "2.1.0-beta.1", "2.1.0-beta.1", "App", false},
                      IdentityCase{nullptr, "2.1.0", "2.1.0", "MacOS/App", false},
                      IdentityCase{nullptr, "2.1.0", "2.1.0", ".", false},
                      IdentityCase{nullptr, "2.1.0", "2.1.0", "..", false}));

TEST_F(BundleVerification, IdentifierOfAnotherProductBreaksTheContract) {
  MakeBundle();
  // A complete plist for another identifier still fails, even though RewriteInfo signs with the
  // policy's identifier.
  PlistEntries info = test::ProductInfoPlist("com.kestrana.app", "2.1.0", "App");
  RewriteInfo(bundle_, info);
  EXPECT_EQ(Verify().code(), "bundle-identity");
  info["CFBundleIdentifier"] = std::int64_t{7};  // not a string reads as ""
  RewriteInfo(bundle_, info);
  EXPECT_EQ(Verify().code(), "bundle-identity");
}

TEST_F(BundleVerification, AReleaseVersionThatIsNotAVersionIsAManifestError) {
  MakeBundle();
  // A two-part release version is reported as manifest-invalid, a different code from an identity
  // mismatch.
  RewriteInfo(bundle_, test::ProductInfoPlist(kPolicy.Identifier(), "2.1", "App"));
  EXPECT_EQ(Verify().code(), "manifest-invalid");
}

TEST_F(BundleVerification, NeedsAnExecutableEntryOfTheHostArchitecture) {
  MakeBundle();
  ::chmod((bundle_ / "Contents/MacOS/App").c_str(), 0644);
  // With the execute bits removed, the entry is not executable, so even a valid signature leaves
  // bundle-entry.
  test::SignTestBundle(bundle_, kPolicy.Identifier(), "App");
  const PreflightError entry = Verify();
  EXPECT_EQ(entry.code(), "bundle-entry");
  EXPECT_STREQ(entry.what(), "应用缺少可执行入口。");

  // A thin arm64-only executable is refused as bundle-architecture, so the test expects a host of
  // another architecture.
  test::WriteFile(bundle_ / "Contents/MacOS/App",
                  test::ThinMachO({.cpu_type = test::kCpuArm64, .cpu_subtype = 0}));
  ::chmod((bundle_ / "Contents/MacOS/App").c_str(), 0755);
  test::SignTestBundle(bundle_, kPolicy.Identifier(), "App");
  EXPECT_EQ(Verify().code(), "bundle-architecture");
}

// ---- the tree walk ----

class BundleTree : public ::testing::Test {
 protected:
  BundleTree() {
    test::BundleLayout layout;
    layout.info = test::ProductInfoPlist(kPolicy.Identifier(), "2.1.0", "App");
    layout.files = {{"Contents/Resources/readme.txt", "read me\n"}};
    // total_ is the size MakeAppBundle reports for the tree it made, the value every scan of an
    // unchanged tree must return.
    total_ = test::MakeAppBundle(bundle_, layout);
  }
  // Only the message is kept; it is empty when the scan raises nothing.
  std::string Refusal() {
    return RaisedError([&] { ScanBundleTree(bundle_, false); }).what();
  }

  test::ScratchFolder folder_;
  fs::path bundle_ = folder_ / "OrdaneInstallerTest.app";
  std::uint64_t total_ = 0;
};

TEST_F(BundleTree, CountsTheRegularFiles) {
  EXPECT_EQ(ScanBundleTree(bundle_, false), total_);
  fs::create_symlink("readme.txt", bundle_ / "Contents/Resources/link");
  // A symlink adds nothing to the total.
  EXPECT_EQ(ScanBundleTree(bundle_, true), total_);
}

TEST_F(BundleTree, RefusesAMissingOrLinkedRoot) {
  fs::create_symlink(bundle_, folder_ / "Linked.app");
  for (const fs::path& path :
       {folder_ / "Linked.app", folder_ / "Missing.app", bundle_ / "Contents/Info.plist"}) {
    // A symlinked root, a missing one and a regular file given as root all fail the same way, with
    // bundle-invalid.
    const PreflightError error = RaisedError([&] { ScanBundleTree(path, false); });
    EXPECT_EQ(error.code(), "bundle-invalid");
    EXPECT_STREQ(error.what(), "应用 bundle 无效。");
  }
}

TEST_F(BundleTree, RefusesAnUnsafeRoot) {
  // Group write (0775), other write (0757), no access for others (0750) and setuid (04755) each
  // make the root unsafe.
  for (const mode_t mode : {0775, 0757, 0750, 04755}) {
    ::chmod(bundle_.c_str(), mode);
    EXPECT_EQ(Refusal(), "应用 bundle 根权限不安全。") << std::oct << mode;
  }
}

// Others need read, and execute wherever the owner has it: 0644 and 0755 pass, while 0700, 0744
// and 0754 fail. Group or other write (0664, 0646) is a separate refusal. A folder at 0754 fails
// because others cannot search it.
TEST_F(BundleTree, AppliesThePermissionRuleToEveryMember) {
  const fs::path member = bundle_ / "Contents/Resources/readme.txt";
  const fs::path folder = bundle_ / "Contents/Resources";
  const struct {
    const fs::path* path;
    mode_t mode;
    const char* refusal;  // nullptr: passes
  } cases[] = {
      {&member, 0644, nullptr},
      {&member, 0755, nullptr},
      {&member, 0700, "应用成员不具备普通用户读取或执行权限。"},
      {&member, 0744, "应用成员不具备普通用户读取或执行权限。"},
      {&member, 0754, "应用成员不具备普通用户读取或执行权限。"},
      {&member, 0664, "应用包含不安全的成员权限。"},
      {&member, 0646, "应用包含不安全的成员权限。"},
      {&folder, 0754, "应用成员不具备普通用户读取或执行权限。"},
  };
  // Each row restores the default mode afterwards, 0755 for the folder and 0644 for the file, so
  // every row starts from a tree that passes.
  for (const auto& row : cases) {
    ::chmod(row.path->c_str(), row.mode);
    const PreflightError error = RaisedError([&] { ScanBundleTree(bundle_, false); });
    // Passing rows expect an empty message, which RaisedError yields when nothing is raised.
    EXPECT_STREQ(error.what(), row.refusal == nullptr ? "" : row.refusal)
        << *row.path << " " << std::oct << row.mode;
    ::chmod(row.path->c_str(), row.path == &folder ? 0755 : 0644);
  }
}

TEST_F(BundleTree, AcceptsOnlyLinksToMembersInsideTheBundle) {
  const fs::path link = bundle_ / "Contents/Resources/link";
  // A relative link to a sibling inside the bundle is accepted.
  fs::create_symlink("readme.txt", link);
  EXPECT_NO_THROW(ScanBundleTree(bundle_, false));
  test::WriteFile(folder_ / "outside.txt", "x");
  // A relative link climbing out of the bundle, an absolute link even to a member, and a dangling
  // link are all refused.
  for (const fs::path& target :
       {fs::path("../../../outside.txt"), bundle_ / "Contents/Resources/readme.txt",
        fs::path("missing.txt")}) {
    // The link is replaced for each target, so only one bad link exists at a time.
    fs::remove(link);
    fs::create_symlink(target, link);
    EXPECT_EQ(Refusal(), "应用链接越出 bundle 或指向缺失成员。") << target;
  }
}

TEST_F(BundleTree, RefusesHardLinksAndSpecialFiles) {
  // A second name for the same file is refused as a hard link.
  fs::create_hard_link(bundle_ / "Contents/Resources/readme.txt",
                       bundle_ / "Contents/Resources/again.txt");
  EXPECT_EQ(Refusal(), "应用包含硬链接。");
  // Removed first, so that the fifo is the only fault left for the next refusal.
  fs::remove(bundle_ / "Contents/Resources/again.txt");
  ASSERT_EQ(::mkfifo((bundle_ / "Contents/Resources/pipe").c_str(), 0644), 0);
  EXPECT_EQ(Refusal(), "应用包含特殊文件。");
}

TEST(SyncDescriptor, FlushesAnOpenDescriptorAndRefusesAnInvalidOne) {
  test::ScratchFolder folder;
  const UniqueFd fd(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY));
  // A descriptor of a directory is enough to flush; -1 then shows the failure path, which is
  // marked retryable.
  EXPECT_NO_THROW(SyncDescriptor(fd.get()));
  const PreflightError error = RaisedError([] { SyncDescriptor(-1); });
  EXPECT_EQ(error.code(), "install-sync");
  EXPECT_STREQ(error.what(), "同步安装记录失败。");
  EXPECT_TRUE(error.retryable());
}

// Here fsync already reaches the medium, so a file is flushed once, not twice.
TEST(SyncDescriptor, FlushesAFileWithOneCall) {
  test::ScratchFolder folder;
  const fs::path file = folder / "journal.json";
  test::WriteFile(file, "{}");
  // The helper child flushes the file while its calls are traced; the test counts the trace lines
  // that name the file between angle brackets together with fsync or fdatasync.
  const std::string trace =
      test::TraceRenamesAndFlushes(folder / "sync.trace", {VELMORA_SYNC_CHILD, file.string()});
  // An empty trace means tracing was unavailable; asserting here keeps that from reading as zero
  // flushes.
  ASSERT_FALSE(trace.empty()) << "could not trace the flush";
  std::istringstream lines(trace);
  int flushes = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("<" + file.string() + ">") != std::string::npos &&
        (line.find("fsync(") != std::string::npos ||
         line.find("fdatasync(") != std::string::npos)) {
      ++flushes;
    }
  }
  EXPECT_EQ(flushes, 1) << trace;
}

}  // namespace
}  // namespace installer

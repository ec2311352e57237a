/*
 * Tests ReadMacInstalled, which looks at a product's bundle path inside a scratch Applications
 * folder and fills a PathInspection with the installed version and the bytes found there, or
 * raises a PreflightError. The fixture fixes the target in SetUp, and the workspace path is
 * derived from it. Each test plants a bundle, an Info.plist or a workspace journal, then calls
 * Read or ReadError. When a workspace holds a schema 2 journal, its old_version and the
 * workspace's bytes are reported instead of the bundle. Syntax and type errors in the journal pass
 * through as raw nlohmann exceptions rather than PreflightErrors.
 */
#include "platform/macos/installed_app_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "common/preflight_error.h"
#include "common/vendor.h"
#include "primitives/install_path.h"
#include "primitives/mac_policy.h"
#include "primitives/path_identity.h"
#include "support/binary_plist_writer.h"
#include "support/bundle_fixture.h"
#include "support/cancel_on_open.h"
#include "support/test_helpers.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using test::BundleLayout;
using test::MakeAppBundle;
using test::PlistEntries;
using test::PlistFormat;
using test::ProductInfoPlist;
using test::RaisedError;
using test::RunningAsRoot;
using test::ScratchFolder;
using test::WriteFile;

// These are the CFBundleIdentifier values of the two products; the ForeignBundle cases swap them
// to show that each product accepts only its own identifier.
constexpr const char* kProductIdentifier = "com.kestrana.app";
constexpr const char* kTestIdentifier = "io.github.pellwick.installer.test-app";

// A scratch "Applications" folder and the product's bundle path inside it.
class InstalledAppReader : public ::testing::Test {
 protected:
  // Only the Applications folder is created here, so a test that builds nothing has no target at
  // all, which NothingRecognisableLeavesTheInspectionAlone relies on.
  void SetUp() override {
    fs::create_directory(scratch_ / "Applications");
    inspection_.target = scratch_ / "Applications" / BundleName(vendor::kProduct);
  }

  const fs::path& target() const { return inspection_.target; }
  // Computed on each call from target(), so it follows any later reassignment of
  // inspection_.target.
  fs::path workspace() const { return InstallWorkspace(target(), vendor::kProduct); }

  // Passes the fixture's cancel_ flag, so a CancelOnOpen armed on that flag can stop the read;
  // true means the target or its workspace was recognised.
  bool Read(const std::string& product = vendor::kProduct) {
    return ReadMacInstalled(inspection_, product, cancel_);
  }

  // Captures the PreflightError raised by Read so its code, message and retryable flag can be
  // checked.
  PreflightError ReadError(const std::string& product = vendor::kProduct) {
    return RaisedError([&] { Read(product); });
  }

  // A journal as the install transaction writes it, with `changes` applied.
  void WriteJournal(const nlohmann::json& changes = nlohmann::json::object()) {
    // The base journal is schema 2 for this product and target, in phase backup, with old_version
    // 1.5.0; that old_version is the value WorkspaceJournalNamesThePreviousVersion expects back as
    // the installed version.
    nlohmann::json journal = {{"schema", 2},
                              {"product", vendor::kProduct},
                              {"target", TargetLockIdentity(target())},
                              {"phase", "backup"},
                              {"version", "2.0.0"},
                              {"seal", std::string(64, 'a')},
                              {"old_inode", "1:2"},
                              {"new_inode", "1:3"},
                              {"old_version", "1.5.0"},
                              {"old_seal", std::string(64, 'b')}};
    // merge_patch replaces or adds each key, and deletes a key whose patch value is null;
    // JournalSyntaxAndTypeErrorsPassThrough uses this to drop old_version.
    journal.merge_patch(changes);
    // Created here so a journal can be written even when no bundle or earlier install made the
    // workspace.
    fs::create_directories(workspace());
    WriteFile(workspace() / "journal.json", journal.dump());
  }

  // Owns the temporary tree that every path in these tests lives under.
  ScratchFolder scratch_;
  // Serves as both input and output: its target and starting existing_bytes go in, and the version
  // and byte total come out.
  PathInspection inspection_;
  // Atomic because CancelOnOpen sets it from another thread while the read is walking.
  std::atomic<bool> cancel_{false};
};

// product picks both the bundle name and the product passed to Read; expected_version is what
// installed_version must hold afterwards.
struct BundleCase {
  const char* name;
  const char* product;
  PlistEntries info;
  PlistFormat format;
  const char* expected_version;
};

// Makes gtest print the case name instead of a byte dump of the struct.
void PrintTo(const BundleCase& c, std::ostream* out) { *out << c.name; }

class RecognisedBundle : public InstalledAppReader,
                         public ::testing::WithParamInterface<BundleCase> {};

TEST_P(RecognisedBundle, RecordsVersionAndBytes) {
  const BundleCase& c = GetParam();
  // Reassigned before target() is first used, so the bundle is built under this case's product
  // name.
  inspection_.target = scratch_ / "Applications" / BundleName(c.product);
  // Starts at 7 to show that the reader adds to existing_bytes rather than overwriting it: if
  // MakeAppBundle wrote N bytes, 7 + N is expected.
  inspection_.existing_bytes = 7;
  // The returned byte count includes the 5000-byte slide.png; the 100000-byte file behind the link
  // must stay out of the total.
  const std::uint64_t bytes = MakeAppBundle(
      target(), {c.info, c.format, {{"Contents/Resources/slide.png", std::string(5000, 'p')}}});
  // A link inside the bundle is neither followed nor counted.
  WriteFile(scratch_ / "outside", std::string(100000, 'o'));
  fs::create_symlink(scratch_ / "outside", target() / "Contents/Resources/outside");

  EXPECT_TRUE(Read(c.product));
  EXPECT_EQ(inspection_.installed_version, c.expected_version);
  EXPECT_EQ(inspection_.existing_bytes, 7 + bytes);
}

INSTANTIATE_TEST_SUITE_P(
    InstalledAppReader, RecognisedBundle,
    ::testing::Values(
        BundleCase{"XmlStable", vendor::kProduct, ProductInfoPlist(kProductIdentifier, "2.1.0"),
                   PlistFormat::kXml, "2.1.0"},
        BundleCase{"BinaryStable", vendor::kProduct, ProductInfoPlist(kProductIdentifier, "2.1.0"),
                   PlistFormat::kBinary, "2.1.0"},
        BundleCase{"OwnReleaseKeyWins", vendor::kProduct,
                   ProductInfoPlist(kProductIdentifier, "2.1.0-beta.1"), PlistFormat::kBinary,
                   "2.1.0-beta.1"},
        BundleCase{"TestProduct", vendor::kTestProduct, ProductInfoPlist(kTestIdentifier, "0.9.3"),
                   PlistFormat::kXml, "0.9.3"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ForeignCase {
  const char* name;
  const char* product;
  PlistEntries info;
};

void PrintTo(const ForeignCase& c, std::ostream* out) { *out << c.name; }

class ForeignBundle : public InstalledAppReader,
                      public ::testing::WithParamInterface<ForeignCase> {};

// Another product's bundle is not retryable, and none of its bytes are added to existing_bytes.
TEST_P(ForeignBundle, IsAnotherProduct) {
  const ForeignCase& c = GetParam();
  inspection_.target = scratch_ / "Applications" / BundleName(c.product);
  MakeAppBundle(target(), {c.info, PlistFormat::kXml, {}});
  const PreflightError error = ReadError(c.product);
  EXPECT_EQ(error.code(), "installed-unknown");
  EXPECT_STREQ(error.what(), "安装目录已有其他产品。");
  EXPECT_FALSE(error.retryable());
  EXPECT_EQ(inspection_.existing_bytes, 0u);
}

// Both helpers take the entries by value, so kProductInfo stays intact for every case built from
// it.
PlistEntries With(PlistEntries entries, const std::string& key, test::PlistValue value) {
  entries[key] = std::move(value);
  return entries;
}

PlistEntries Without(PlistEntries entries, const std::string& key) {
  entries.erase(key);
  return entries;
}

const PlistEntries kProductInfo = ProductInfoPlist(kProductIdentifier, "2.1.0");

INSTANTIATE_TEST_SUITE_P(
    InstalledAppReader, ForeignBundle,
    ::testing::Values(
        // Each product recognises only its own application.
        ForeignCase{"TestAppUnderProduct", vendor::kProduct,
                    ProductInfoPlist(kTestIdentifier, "2.1.0")},
        ForeignCase{"ProductUnderTestProduct", vendor::kTestProduct, kProductInfo},
        ForeignCase{"NoIdentifier", vendor::kProduct, Without(kProductInfo, "CFBundleIdentifier")},
        ForeignCase{"IdentifierNotString", vendor::kProduct,
                    With(kProductInfo, "CFBundleIdentifier", std::int64_t{1})},
        ForeignCase{"NoVersion", vendor::kProduct,
                    Without(kProductInfo, "CFBundleShortVersionString")},
        // Present but not a string: the short version does not stand in for it.
        ForeignCase{"ReleaseKeyNotString", vendor::kProduct,
                    With(kProductInfo, "QXReleaseVersion", true)}),
    [](const auto& info) { return std::string(info.param.name); });

// Text, a binary plist cut to 12 bytes, and an empty file all read as another product; they do not
// get the invalid-info-file message that RefusesInfoPlistThatIsNoPlainSmallFile expects.
TEST_F(InstalledAppReader, UnreadablePropertyListIsAnotherProduct) {
  MakeAppBundle(target(), {kProductInfo, PlistFormat::kXml, {}});
  for (const std::string& bytes :
       {std::string("not a property list"),
        test::InfoPlistBytes({}, PlistFormat::kBinary).substr(0, 12), std::string()}) {
    WriteFile(target() / "Contents/Info.plist", bytes);
    const PreflightError error = ReadError();
    EXPECT_STREQ(error.what(), "安装目录已有其他产品。") << bytes;
  }
}

// 110,000 nested arrays in under 1 MiB: a reader recursing once per level dies on them.
TEST_F(InstalledAppReader, HostileDeepBinaryInfoPlistReadsAsUnreadable) {
  MakeAppBundle(target(), {kProductInfo, PlistFormat::kBinary, {}});
  WriteFile(target() / "Contents/Info.plist", test::NestedArrays(110000));
  EXPECT_STREQ(ReadError().what(), "安装目录已有其他产品。");
}

// Before each plant, the target is recreated empty; all five shapes (link, linked Contents,
// folder, pipe, oversize) give the same code and message.
TEST_F(InstalledAppReader, RefusesInfoPlistThatIsNoPlainSmallFile) {
  const fs::path contents = target() / "Contents";
  const fs::path info = contents / "Info.plist";
  const std::string good = test::InfoPlistBytes(kProductInfo, PlistFormat::kXml);
  const std::vector<std::pair<const char*, std::function<void()>>> plants = {
      {"link",
       [&] {
         WriteFile(scratch_ / "elsewhere.plist", good);
         fs::create_directories(contents);
         fs::create_symlink(scratch_ / "elsewhere.plist", info);
       }},
      {"linked Contents",
       [&] {
         fs::create_directories(scratch_ / "real-contents");
         WriteFile(scratch_ / "real-contents/Info.plist", good);
         fs::create_symlink(scratch_ / "real-contents", contents);
       }},
      {"folder", [&] { fs::create_directories(info); }},
      {"pipe",
       [&] {
         fs::create_directories(contents);
         ASSERT_EQ(::mkfifo(info.c_str(), 0644), 0);
       }},
      {"over 1 MiB",
       [&] {
         std::string big = good;
         // The spaces go before <dict> so the XML stays valid, and the file grows to 1048577
         // bytes, one past the 1 MiB accepted in InfoPlistOfExactlyOneMebibyteIsRead.
         big.insert(big.find("<dict>"), 1048577 - big.size(), ' ');
         fs::create_directories(contents);
         WriteFile(info, big);
       }},
  };
  for (const auto& [name, plant] : plants) {
    fs::remove_all(target());
    fs::create_directories(target());
    plant();
    const PreflightError error = ReadError();
    EXPECT_EQ(error.code(), "installed-unknown") << name;
    EXPECT_STREQ(error.what(), "应用信息文件无效。") << name;
  }
}

TEST_F(InstalledAppReader, InfoPlistOfExactlyOneMebibyteIsRead) {
  MakeAppBundle(target(), {kProductInfo, PlistFormat::kXml, {}});
  std::string plist = test::InfoPlistBytes(kProductInfo, PlistFormat::kXml);
  // The padding brings the file to exactly 1048576 bytes, which is still read.
  plist.insert(plist.find("<dict>"), 1048576 - plist.size(), ' ');
  WriteFile(target() / "Contents/Info.plist", plist);
  EXPECT_TRUE(Read());
  EXPECT_EQ(inspection_.installed_version, "2.1.0");
}

TEST_F(InstalledAppReader, MalformedBundleVersionPassesTheVersionError) {
  MakeAppBundle(target(), {With(kProductInfo, "CFBundleShortVersionString", std::string("2.1")),
                           PlistFormat::kXml,
                           {}});
  const PreflightError error = ReadError();
  EXPECT_EQ(error.code(), "manifest-invalid");
  // The two-part version 2.1 is rejected with the version parser's own error, not the
  // other-product one.
  EXPECT_STREQ(error.what(), "版本清单无效：版本号格式错误");
}

TEST_F(InstalledAppReader, NothingRecognisableLeavesTheInspectionAlone) {
  // Set to 3 so the test can show that neither false read touches the count.
  inspection_.existing_bytes = 3;
  EXPECT_FALSE(Read());  // no target at all
  fs::create_directories(target() / "Contents/MacOS");
  WriteFile(target() / "Contents/MacOS/Velmora", "x");
  EXPECT_FALSE(Read());  // a folder without Contents/Info.plist
  EXPECT_EQ(inspection_.existing_bytes, 3u);
  EXPECT_FALSE(inspection_.installed_version);
}

// Cancelled from another thread once the walk has reached a folder of many files: the walk
// itself must notice.
TEST_F(InstalledAppReader, StopsCountingWhenCancelledDuringTheWalk) {
  MakeAppBundle(target(), {kProductInfo, PlistFormat::kXml, {}});
  const fs::path resources = target() / "Contents/Resources";
  test::FillFolder(resources, test::kEntriesOutlastingTheWatcher);
  {
    // Scoped so this canceller is gone before the second part arms its own on the stage folder.
    const test::CancelOnOpen canceller(resources, cancel_);
    const PreflightError error = ReadError();
    ASSERT_TRUE(canceller.fired());
    EXPECT_EQ(error.code(), "cancelled");
    EXPECT_STREQ(error.what(), "已取消预检。");
    EXPECT_FALSE(error.retryable());
  }

  // The workspace walk stops the same way.
  cancel_ = false;
  const fs::path stage = workspace() / "stage.app";
  test::FillFolder(stage, test::kEntriesOutlastingTheWatcher);
  const test::CancelOnOpen canceller(stage, cancel_);
  EXPECT_EQ(ReadError().code(), "cancelled");
  EXPECT_TRUE(canceller.fired());
}

TEST_F(InstalledAppReader, WorkspaceJournalNamesThePreviousVersion) {
  // The workspace is read, not the bundle at the target.
  MakeAppBundle(target(), {kProductInfo, PlistFormat::kXml, {}});
  WriteJournal();
  WriteFile(workspace() / "journal.tmp", std::string(300, 't'));
  fs::create_directories(workspace() / "backup.app/Contents");
  WriteFile(workspace() / "backup.app/Contents/Info.plist", std::string(1000, 'b'));
  // The expected total is the journal plus journal.tmp (300) plus backup.app's Info.plist (1000);
  // the bundle at the target adds nothing.
  const std::uint64_t journal_size = fs::file_size(workspace() / "journal.json");

  EXPECT_TRUE(Read());
  EXPECT_EQ(inspection_.installed_version, "1.5.0");
  EXPECT_EQ(inspection_.existing_bytes, journal_size + 300 + 1000);
}

TEST_F(InstalledAppReader, WorkspaceOfAFreshInstallHasNoPreviousVersion) {
  // Empty old fields mark a fresh install: no version is reported, and the workspace's only file,
  // the journal, is the byte total.
  WriteJournal({{"old_version", ""}, {"old_inode", ""}, {"old_seal", ""}});
  EXPECT_TRUE(Read());
  EXPECT_FALSE(inspection_.installed_version);
  EXPECT_EQ(inspection_.existing_bytes, fs::file_size(workspace() / "journal.json"));
}

TEST_F(InstalledAppReader, WorkspaceWithoutJournalCountsItsBytes) {
  fs::create_directories(workspace() / "stage.app");
  WriteFile(workspace() / "stage.app/partial", std::string(4096, 's'));
  WriteFile(workspace() / "journal.tmp", "{");
  EXPECT_TRUE(Read());
  EXPECT_FALSE(inspection_.installed_version);
  // Without a journal, every workspace file counts, including the broken journal.tmp: 4096 + 1 =
  // 4097.
  EXPECT_EQ(inspection_.existing_bytes, 4097u);
}

TEST_F(InstalledAppReader, ClosedWorkspaceIsOursButCountsNothing) {
  // Mode 0300 gives the owner write and search but not read, so the workspace cannot be listed;
  // root would list it anyway.
  if (RunningAsRoot()) GTEST_SKIP() << "root may read any folder";
  WriteJournal();
  ::chmod(workspace().c_str(), 0300);
  EXPECT_TRUE(Read());
  EXPECT_FALSE(inspection_.installed_version);
  EXPECT_EQ(inspection_.existing_bytes, 0u);
}

TEST_F(InstalledAppReader, JournalOfAnotherSchemaIsLeftToTheGenericReader) {
  // Schemas 3 and 1 both make Read return false, even with an extra file in the workspace.
  for (const nlohmann::json& schema : {nlohmann::json(3), nlohmann::json(1)}) {
    WriteJournal({{"schema", schema}, {"old_version", "1.0"}});
    WriteFile(workspace() / "extra", "x");
    EXPECT_FALSE(Read()) << schema;
  }
  nlohmann::json journal = {{"target", "elsewhere"}};  // no schema at all counts as 0
  WriteFile(workspace() / "journal.json", journal.dump());
  EXPECT_FALSE(Read());
  // Nothing from these journals reaches the inspection.
  EXPECT_FALSE(inspection_.installed_version);
  EXPECT_EQ(inspection_.existing_bytes, 0u);
}

TEST_F(InstalledAppReader, JournalOfAnotherTargetOrProductIsRefused) {
  // A foreign target identity, another product, and a target of the wrong type all count as an
  // identity mismatch rather than a JSON type error.
  const std::vector<nlohmann::json> changes = {
      {{"target", TargetLockIdentity(scratch_ / "Other" / BundleName(vendor::kProduct))}},
      {{"product", vendor::kTestProduct}},
      {{"target", 5}},
  };
  for (const nlohmann::json& change : changes) {
    WriteJournal(change);
    const PreflightError error = ReadError();
    EXPECT_EQ(error.code(), "installed-unknown") << change;
    EXPECT_STREQ(error.what(), "恢复记录身份不符。") << change;
  }
}

TEST_F(InstalledAppReader, BadJournalFilesAreRefused) {
  const std::vector<std::pair<const char*, std::function<void()>>> plants = {
      {"link",
       [&] {
         WriteFile(scratch_ / "journal-elsewhere", "{}");
         fs::create_symlink(scratch_ / "journal-elsewhere", workspace() / "journal.json");
       }},
      {"16385 bytes",
       [&] {
         WriteJournal();
         std::string text = test::ReadFile(workspace() / "journal.json");
         WriteFile(workspace() / "journal.json", text + std::string(16385 - text.size(), ' '));
       }},
      {"pipe", [&] { ASSERT_EQ(::mkfifo((workspace() / "journal.json").c_str(), 0600), 0); }},
  };
  for (const auto& [name, plant] : plants) {
    fs::remove_all(workspace());
    fs::create_directories(workspace());
    plant();
    const PreflightError error = ReadError();
    EXPECT_EQ(error.code(), "installed-unknown") << name;
    EXPECT_STREQ(error.what(), "恢复记录无效。") << name;
  }
}

TEST_F(InstalledAppReader, JournalOf16384BytesIsRead) {
  WriteJournal();
  const std::string text = test::ReadFile(workspace() / "journal.json");
  WriteFile(workspace() / "journal.json", text + std::string(16384 - text.size(), ' '));
  EXPECT_TRUE(Read());
  // The padded journal is the workspace's only file, so the count is exactly 16384.
  EXPECT_EQ(inspection_.existing_bytes, 16384u);
}

TEST_F(InstalledAppReader, JournalSyntaxAndTypeErrorsPassThrough) {
  fs::create_directories(workspace());
  WriteFile(workspace() / "journal.json", "{\"schema\": 2,");
  // Truncated JSON surfaces as nlohmann's parse_error; a string schema, a numeric old_version and
  // a missing old_version raise type_error, type_error and out_of_range.
  EXPECT_THROW(Read(), nlohmann::json::parse_error);
  WriteFile(workspace() / "journal.json", "{\"schema\": \"2\"}");
  EXPECT_THROW(Read(), nlohmann::json::type_error);
  WriteJournal({{"old_version", 1}});
  EXPECT_THROW(Read(), nlohmann::json::type_error);
  WriteJournal({{"old_version", nullptr}});  // the patch removes the key
  EXPECT_THROW(Read(), nlohmann::json::out_of_range);
}

TEST_F(InstalledAppReader, MalformedPreviousVersionIsRefused) {
  // A two-part old_version is rejected like the bundle's version in
  // MalformedBundleVersionPassesTheVersionError.
  WriteJournal({{"old_version", "1.5"}});
  const PreflightError error = ReadError();
  EXPECT_EQ(error.code(), "manifest-invalid");
}

TEST_F(InstalledAppReader, LinkedWorkspaceIsRefused) {
  fs::create_directories(scratch_ / "elsewhere");
  // The workspace path itself is a link to another folder, so no journal inside it is read.
  fs::create_symlink(scratch_ / "elsewhere", workspace());
  const PreflightError error = ReadError();
  EXPECT_EQ(error.code(), "installed-unknown");
  EXPECT_STREQ(error.what(), "恢复目录不能为链接。");
  // A dangling link is refused just the same.
  fs::remove(scratch_ / "elsewhere");
  EXPECT_STREQ(ReadError().what(), "恢复目录不能为链接。");
}

}  // namespace
}  // namespace installer

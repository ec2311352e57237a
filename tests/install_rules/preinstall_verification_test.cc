/*
 * Tests for the checks run on a downloaded package before it is installed. VerifyDownloadSet
 * checks the package contract, then each file's placement, links, size and SHA-256 digest, reports
 * progress and stops when cancelled. SafePath refuses links on a path and members that are not
 * regular files. ValidateProductTarget limits where each product may install. DownloadSetTest
 * writes real files into a scratch payload folder and builds the matching DownloadResult. Each
 * test breaks one thing, then checks the PreflightError, the progress fractions recorded and that
 * the file on disk is left untouched.
 */
#include "install_rules/preinstall_verification.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/preflight_error.h"
#include "primitives/sha256.h"
#include "support/test_helpers.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using test::RaisedError;
using test::ReadFile;
using test::ScratchFolder;
using test::WriteFile;

// These are the expected error messages, compared by content with EXPECT_STREQ against what().
const char* const kContract = "安装包产品、版本或文件合同无效。";
const char* const kChanged = "执行前安装制品缺损或已改变，请重新下载。";
const char* const kLinkOnPath = "安装路径含链接或重解析点。";
const char* const kNotLoneFile = "安装成员必须为独立普通文件。";

// Each byte is seed + 7*i cut to a char, so different seeds give different contents of the same
// length; for example, Bytes(3, 'a') is "aho".
std::string Bytes(std::size_t count, char seed) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(seed + i * 7);
  return bytes;
}

// A download set on disk: the files of a package in one payload folder, and the result that
// names them.
class DownloadSetTest : public testing::Test {
 protected:
  // All parts share one payload folder, because a part placed in any other folder is refused as a
  // contract violation.
  DownloadSetTest() { fs::create_directory(scratch_ / "payload"); }

  // Writes `contents` as the package's files and declares them with their true sizes and
  // digests.
  void MakeSet(const std::string& platform, const std::string& arch, const std::string& format,
               const std::vector<std::string>& contents) {
    // Resetting the package and the file list lets one test call MakeSet in a loop without files
    // from earlier calls piling up.
    package_ = ReleasePackage{};
    package_.platform = platform;
    package_.arch = arch;
    package_.format = format;
    files_.clear();
    for (std::size_t i = 0; i < contents.size(); ++i) {
      // Parts are named part1..partN in list order, and the declared order has to match the order
      // of the files in the result.
      const std::string name = "Velmora-1.4.0-part" + std::to_string(i + 1) + ".bin";
      WriteFile(scratch_ / "payload" / name, contents[i]);
      package_.files.push_back(
          ReleaseFile{name, "data", "", Sha256(contents[i]), contents[i].size()});
      files_.push_back(scratch_ / "payload" / name);
    }
  }

  void MakeTwoPartSet() {
    first_ = Bytes(100, 'a');
    second_ = Bytes(300, 'b');
    MakeSet("windows", "x64", "nsis", {first_, second_});
  }

  // Each call builds a new preflight, so a test that edits the result it gets leaves package_ as
  // it was.
  DownloadResult Result() const {
    auto preflight = std::make_shared<PreflightResult>();
    preflight->package = package_;
    return DownloadResult{preflight, files_};
  }

  void Verify() { Verify(Result()); }
  void Verify(const DownloadResult& result) {
    // The progress callback records every fraction it is given in progress_, in order.
    VerifyDownloadSet(result, cancel_, [this](double fraction) { progress_.push_back(fraction); });
  }

  ScratchFolder scratch_;
  ReleasePackage package_;
  std::vector<fs::path> files_;
  std::string first_, second_;
  // VerifyDownloadSet reads this flag while hashing; StopsWhenCancelledWhileHashing sets it from
  // inside the progress callback.
  std::atomic<bool> cancel_{false};
  std::vector<double> progress_;
};

TEST_F(DownloadSetTest, ReportsHashedBytesAsAShareOfTheDeclaredTotal) {
  MakeTwoPartSet();
  Verify();
  // The parts hold 100 and 300 bytes, so the first report is 100/400 = 0.25 and the second, after
  // both parts, is 1.0.
  EXPECT_EQ(progress_, (std::vector<double>{0.25, 1.0}));
  EXPECT_EQ(ReadFile(files_[0]), first_);
  EXPECT_EQ(ReadFile(files_[1]), second_);
}

TEST_F(DownloadSetTest, ReportsProgressWhileALargeFileIsHashed) {
  MakeSet("macos", "arm64", "dmg", {Bytes(4 * 262144, 'c')});
  Verify();
  // A single file of 4 * 262144 bytes gives four reports, so progress comes once for every 262144
  // bytes hashed.
  EXPECT_EQ(progress_, (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
  // Without a progress function the set still verifies.
  EXPECT_NO_THROW(VerifyDownloadSet(Result(), cancel_, nullptr));
}

struct ContractCase {
  const char* name;
  // The change gets the package inside a copied preflight together with the result itself. The
  // default empty progress means no file was hashed before the refusal.
  std::function<void(ReleasePackage&, DownloadResult&)> change;
  // Files are checked one by one: a misplaced second file is found after the first hashed.
  std::vector<double> progress = {};
};

void PrintTo(const ContractCase& row, std::ostream* out) { *out << row.name; }

const ContractCase kContractCases[] = {
    {"NoPreflight", [](auto&, DownloadResult& r) { r.preflight.reset(); }},
    {"NoFiles", [](auto&, DownloadResult& r) { r.files.clear(); }},
    {"FewerFilesThanThePackage", [](auto&, DownloadResult& r) { r.files.pop_back(); }},
    {"FilesInTheWrongOrder", [](auto&, DownloadResult& r) { std::swap(r.files[0], r.files[1]); }},
    {"UnknownPlatform", [](ReleasePackage& p, auto&) { p.platform = "linux"; }},
    {"PlatformInOtherCase", [](ReleasePackage& p, auto&) { p.platform = "Windows"; }},
    {"WindowsOnArm", [](ReleasePackage& p, auto&) { p.arch = "arm64"; }},
    {"WindowsImage", [](ReleasePackage& p, auto&) { p.format = "dmg"; }},
    {"MacInstallerExecutable",
     [](ReleasePackage& p, auto&) {
       // The format stays "nsis" from MakeTwoPartSet, so this arm64 Mac package is refused for
       // having an installer executable instead of an image.
       p.platform = "macos";
       p.arch = "arm64";
     }},
    {"MacImageOfTwoFiles",
     [](ReleasePackage& p, auto&) {
       // The set still has the two parts from MakeTwoPartSet, so this dmg is refused for its file
       // count. A single-file x86_64 image is accepted in AcceptsBothMacArchitecturesWithOneImage.
       p.platform = "macos";
       p.arch = "x86_64";
       p.format = "dmg";
     }},
    {"FileInAnotherFolder",
     [](auto&, DownloadResult& r) {
       // The second part moves into a sibling folder. The first part is still hashed (0.25) before
       // the misplaced one is found.
       fs::create_directory(r.files[1].parent_path().parent_path() / "other");
       const fs::path moved =
           r.files[1].parent_path().parent_path() / "other" / r.files[1].filename();
       fs::rename(r.files[1], moved);
       r.files[1] = moved;
     },
     {0.25}},
    {"RelativePath",
     [](auto&, DownloadResult& r) {
       // Both files relative to the same folder: placement alone is wrong.
       fs::current_path(r.files[0].parent_path());
       // Changing the working directory makes both relative names open the right files. The test
       // body restores the previous directory after the call.
       r.files[0] = r.files[0].filename();
       r.files[1] = r.files[1].filename();
     }},
    {"NameInOtherCase",
     [](auto&, DownloadResult& r) {
       // The new name differs from the declared one only in letter case, and the check is expected
       // to refuse it.
       const fs::path renamed = r.files[0].parent_path() / "VELMORA-1.4.0-part1.bin";
       fs::rename(r.files[0], renamed);
       r.files[0] = renamed;
     }},
};

class DownloadSetContract : public DownloadSetTest,
                            public testing::WithParamInterface<ContractCase> {};

TEST_P(DownloadSetContract, IsRefusedBeforeTheFileIsHashed) {
  MakeTwoPartSet();
  const fs::path previous = fs::current_path();
  DownloadResult result = Result();
  // The change is made on a copy, so the preflight inside the original result is never changed.
  auto package = std::make_shared<PreflightResult>(*result.preflight);
  GetParam().change(package->package, result);
  // The copy is attached only when the case kept a preflight, so NoPreflight still reaches the
  // check without one.
  if (result.preflight) result.preflight = package;
  const PreflightError error = RaisedError([&] { Verify(result); });
  // The directory is restored right after the call and before any expectation, so later tests run
  // from the original folder.
  fs::current_path(previous);
  EXPECT_EQ(error.code(), "install-contract");
  EXPECT_STREQ(error.what(), kContract);
  EXPECT_FALSE(error.retryable());
  EXPECT_EQ(progress_, GetParam().progress);
}

INSTANTIATE_TEST_SUITE_P(Violations, DownloadSetContract, testing::ValuesIn(kContractCases),
                         [](const testing::TestParamInfo<ContractCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(DownloadSetTest, AcceptsBothMacArchitecturesWithOneImage) {
  for (const char* arch : {"arm64", "x86_64"}) {
    MakeSet("macos", arch, "dmg", {Bytes(10, 'd')});
    EXPECT_NO_THROW(Verify()) << arch;
  }
}

TEST_F(DownloadSetTest, RefusesAHardLinkBeforeHashingIt) {
  MakeTwoPartSet();
  // A second hard link to the second part makes it no longer a lone file. The first part is hashed
  // before the refusal, and the second is left intact.
  ASSERT_EQ(::link(files_[1].c_str(), (scratch_ / "second-name").c_str()), 0);
  const PreflightError error = RaisedError([&] { Verify(); });
  EXPECT_EQ(error.code(), "install-path");
  EXPECT_STREQ(error.what(), kNotLoneFile);
  EXPECT_FALSE(error.retryable());
  // Only the first file was hashed.
  EXPECT_EQ(progress_, std::vector<double>{0.25});
  EXPECT_EQ(ReadFile(files_[1]), second_);
}

TEST_F(DownloadSetTest, RefusesAFileOneByteShortWithoutHashingIt) {
  MakeTwoPartSet();
  // The first part is now 99 bytes where 100 are declared. The size check refuses it before any
  // hashing, so no progress is reported and the error allows a retry.
  WriteFile(files_[0], first_.substr(1));
  const PreflightError error = RaisedError([&] { Verify(); });
  EXPECT_EQ(error.code(), "artifact-changed");
  EXPECT_STREQ(error.what(), kChanged);
  EXPECT_TRUE(error.retryable());
  EXPECT_TRUE(progress_.empty());
  EXPECT_EQ(ReadFile(files_[0]), first_.substr(1));
}

TEST_F(DownloadSetTest, RefusesAChangedByteAfterHashingAndKeepsTheFile) {
  MakeTwoPartSet();
  std::string changed = second_;
  // Flipping one bit keeps the size, so only the digest can catch it. That happens after all 400
  // bytes have been hashed.
  changed[150] ^= 1;
  WriteFile(files_[1], changed);
  const PreflightError error = RaisedError([&] { Verify(); });
  EXPECT_EQ(error.code(), "artifact-changed");
  EXPECT_EQ(progress_, (std::vector<double>{0.25, 1.0}));
  EXPECT_EQ(ReadFile(files_[1]), changed);
}

TEST_F(DownloadSetTest, RefusesAMissingFileOrAFolderInItsPlace) {
  MakeTwoPartSet();
  fs::remove(files_[1]);
  EXPECT_STREQ(RaisedError([&] { Verify(); }).what(), kNotLoneFile);
  fs::create_directory(files_[1]);
  EXPECT_STREQ(RaisedError([&] { Verify(); }).what(), kNotLoneFile);
}

TEST_F(DownloadSetTest, StopsWhenCancelledWhileHashing) {
  // The callback sets cancel after the first of three 262144-byte reports, so hashing stops with
  // exactly one report and the file is kept.
  MakeSet("macos", "arm64", "dmg", {Bytes(3 * 262144, 'e')});
  const DownloadResult result = Result();
  const PreflightError error = RaisedError([&] {
    VerifyDownloadSet(result, cancel_, [this](double fraction) {
      progress_.push_back(fraction);
      cancel_ = true;
    });
  });
  EXPECT_EQ(error.code(), "cancelled");
  EXPECT_STREQ(error.what(), "已取消下载校验。");
  EXPECT_EQ(progress_.size(), 1u);
  EXPECT_EQ(ReadFile(files_[0]), Bytes(3 * 262144, 'e'));
}

// A caller that reads a file anyway (to copy it) serves the check with the digest of what it
// read: that digest is the one compared, after the placement and size checks; where it gives
// none the file is hashed as usual.
TEST_F(DownloadSetTest, ADigesterServesTheCheckWithTheBytesItRead) {
  MakeTwoPartSet();
  std::vector<std::size_t> asked;
  // Each digester serves only file 0, with the digest of the bytes given. For every other index it
  // returns nullopt, so that file is hashed from disk. Calling read with 100 bytes is what
  // produces the 0.25 report.
  const auto digester = [&](const std::string& first) {
    return
        [&, first](std::size_t index,
                   const std::function<void(std::uint64_t)>& read) -> std::optional<std::string> {
          asked.push_back(index);
          if (index != 0) return std::nullopt;
          read(first.size());
          return Sha256(first);
        };
  };
  const auto record = [this](double fraction) { progress_.push_back(fraction); };
  VerifyDownloadSet(Result(), cancel_, record, digester(first_));
  // The digester is asked once for each file, in order, and only after the placement and size
  // checks have passed for that file.
  EXPECT_EQ(asked, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(progress_, (std::vector<double>{0.25, 1.0}));

  // What the digester read is what counts, not what lies in the cache.
  std::string other = first_;
  // The file on disk is still correct, but the digester's copy has one flipped byte, and its
  // digest is the one compared.
  other[10] ^= 1;
  EXPECT_EQ(
      RaisedError([&] { VerifyDownloadSet(Result(), cancel_, record, digester(other)); }).code(),
      "artifact-changed");
  // A file of another size is refused before the digester is asked.
  asked.clear();
  // The file now holds 101 bytes against the declared 100, so it is refused before the digester is
  // consulted.
  WriteFile(files_[0], first_ + "!");
  EXPECT_EQ(
      RaisedError([&] { VerifyDownloadSet(Result(), cancel_, record, digester(first_)); }).code(),
      "artifact-changed");
  EXPECT_TRUE(asked.empty());
  // Files it gives no digest for are hashed from the cache.
  WriteFile(files_[0], first_);
  std::string changed = second_;
  changed[3] ^= 1;
  // The digester serves file 0 correctly, and file 1 is hashed from disk, where one byte has
  // changed.
  WriteFile(files_[1], changed);
  EXPECT_EQ(
      RaisedError([&] { VerifyDownloadSet(Result(), cancel_, record, digester(first_)); }).code(),
      "artifact-changed");
}

TEST_F(DownloadSetTest, RefusesALinkAnywhereOnThePath) {
  MakeTwoPartSet();
  // The whole payload folder reached through a linked folder.
  fs::create_directory_symlink(scratch_.path(), scratch_ / "linked");
  DownloadResult through_link = Result();
  for (fs::path& file : through_link.files) {
    // Every part is reached through the linked folder, so the link is on the path and not on the
    // files themselves.
    file = scratch_ / "linked" / "payload" / file.filename();
  }
  PreflightError error = RaisedError([&] { Verify(through_link); });
  EXPECT_EQ(error.code(), "install-path");
  EXPECT_STREQ(error.what(), kLinkOnPath);
  // A link on the path is refused before any hashing starts.
  EXPECT_TRUE(progress_.empty());

  // The second file itself a link to a copy with the right bytes.
  WriteFile(scratch_ / "copy", second_);
  fs::remove(files_[1]);
  // The replacement link points at a copy with the right bytes, so only the link itself can cause
  // the refusal, and the test checks that the link is left in place.
  fs::create_symlink(scratch_ / "copy", files_[1]);
  error = RaisedError([&] { Verify(); });
  EXPECT_EQ(error.code(), "install-path");
  EXPECT_STREQ(error.what(), kLinkOnPath);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(files_[1])));
}

TEST(SafePath, RefusesLinksOnTheWayAndNonRegularMembers) {
  ScratchFolder scratch;
  fs::create_directories(scratch / "a" / "b");
  WriteFile(scratch / "a" / "b" / "file", "x");
  fs::create_directory_symlink(scratch / "a", scratch / "via");

  // With false, the last member may be a folder or missing, as long as no link lies on the way.
  // With true, it has to be an existing regular file.
  EXPECT_NO_THROW(SafePath(scratch / "a" / "b", false));
  EXPECT_NO_THROW(SafePath(scratch / "a" / "b" / "file", true));
  EXPECT_NO_THROW(SafePath(scratch / "a" / "missing", false));
  for (const fs::path& linked : {scratch / "via", scratch / "via" / "b" / "file"}) {
    for (const bool regular : {false, true}) {
      const PreflightError error = RaisedError([&] { SafePath(linked, regular); });
      EXPECT_EQ(error.code(), "install-path") << linked;
      EXPECT_STREQ(error.what(), kLinkOnPath) << linked;
    }
  }
  // A folder or a missing member is refused as a non-lone file when a regular file is required.
  for (const fs::path& not_lone : {scratch / "a" / "b", scratch / "a" / "missing"}) {
    const PreflightError error = RaisedError([&] { SafePath(not_lone, true); });
    EXPECT_EQ(error.code(), "install-path") << not_lone;
    EXPECT_STREQ(error.what(), kNotLoneFile) << not_lone;
  }
}

struct TargetCase {
  const char* product;
  const char* target;
  // The code is the one ValidateProductTarget is expected to raise for this product and target.
  const char* code;  // "" when the target is allowed
};

void PrintTo(const TargetCase& row, std::ostream* out) {
  *out << row.product << " -> " << row.target;
}

// For the test product, the rows expect the isolation folder as a whole path component with exact
// case; no prefix or suffix counts. A "." is ignored, while a ".." that leaves the folder again is
// refused. Unknown or differently cased products, and an empty one, break the contract. The
// regular product may install anywhere.
const TargetCase kTargetCases[] = {
    {"ordane-morvel", "/Applications/Velmora企业版.app", ""},
    {"ordane-morvel", "/home/u/OrdaneInstallerTest2/Velmora企业版.app", ""},
    {"ordane-morvel-installer-test", "/home/u/OrdaneInstallerTest/Velmora企业版.app", ""},
    {"ordane-morvel-installer-test", "/home/u/Applications/OrdaneInstallerTest", ""},
    {"ordane-morvel-installer-test", "/OrdaneInstallerTest/a/b/Velmora企业版.app", ""},
    {"ordane-morvel-installer-test", "/home/u/./OrdaneInstallerTest/./Velmora企业版.app", ""},
    // A folder left again on the way does not hold the target.
    {"ordane-morvel-installer-test", "/home/u/OrdaneInstallerTest/../Velmora企业版.app",
     "test-isolation"},
    {"ordane-morvel-installer-test", "/home/u/OrdaneInstallerTest/a/../../Velmora企业版.app",
     "test-isolation"},
    {"ordane-morvel-installer-test", "/home/u/ordaneinstallertest/Velmora企业版.app",
     "test-isolation"},
    {"ordane-morvel-installer-test", "/home/u/OrdaneInstallerTest2/Velmora企业版.app",
     "test-isolation"},
    {"ordane-morvel-installer-test", "/home/u/xOrdaneInstallerTest/Velmora企业版.app",
     "test-isolation"},
    {"ordane-morvel-installer-test", "/Applications/Velmora企业版.app", "test-isolation"},
    {"Ordane-Morvel", "/Applications/Velmora企业版.app", "install-contract"},
    {"ordane-morvel-beta", "/home/u/OrdaneInstallerTest/Velmora企业版.app", "install-contract"},
    {"", "/Applications/Velmora企业版.app", "install-contract"},
};

class ProductTarget : public testing::TestWithParam<TargetCase> {};

TEST_P(ProductTarget, AllowsOnlyKnownProductsAndIsolatesTheTestProduct) {
  const TargetCase& row = GetParam();
  // Allowed rows expect an empty code, so RaisedError must give an error with an empty code when
  // nothing is thrown.
  const PreflightError error = RaisedError([&] { ValidateProductTarget(row.product, row.target); });
  EXPECT_EQ(error.code(), row.code);
  // The message and retry flag are checked only for a refusal; allowed rows compare only the empty
  // code.
  if (error.code() == "test-isolation") {
    EXPECT_STREQ(error.what(), "测试产品仅允许安装到 OrdaneInstallerTest 隔离目录下。");
    EXPECT_FALSE(error.retryable());
  } else if (error.code() == "install-contract") {
    EXPECT_STREQ(error.what(), kContract);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, ProductTarget, testing::ValuesIn(kTargetCases));

}  // namespace
}  // namespace installer

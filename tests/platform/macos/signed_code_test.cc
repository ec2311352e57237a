// The code checks of the product policy on code made by the real signing tool: the tamper
// table, requirements of the application and the helper, and architectures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "common/preflight_error.h"
#include "common/vendor.h"
#include "platform/host/code_signature.h"
#include "platform/macos/bundle_verification.h"
#include "platform/macos/mac_code.h"
#include "primitives/mac_policy.h"
#include "support/macho_fixture.h"
#include "support/scratch_folder.h"
#include "support/signed_bundle.h"
#include "support/test_helpers.h"

namespace installer {
namespace {

namespace fs = std::filesystem;

// Members the tests add must pass the permission rule whatever umask the suite runs under.
const mode_t kPreviousUmask = ::umask(022);
using test::RaisedError;

// Supplies the identifier, bundle name and helper identifier that every requirement and bundle
// below is built from.
const MacPolicy kPolicy{vendor::kTestProduct, vendor::kTeamId};
// The fixed message that every signature refusal must carry, whichever check failed.
constexpr const char* kSignatureMessage = "代码签名、Developer ID 发布者或应用身份不匹配。";

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void FlipByte(const fs::path& path, std::size_t from_end) {
  std::string bytes = ReadAll(path);
  // Toggles the lowest bit of the byte from_end places before the last one, so from_end 0 changes
  // the last byte. from_end must be less than the file size.
  bytes[bytes.size() - 1 - from_end] ^= 0x01;
  WriteAll(path, bytes);
}

// A signed test bundle with a resource, a second resource and a link to the first.
void MakeBundle(const fs::path& bundle, const std::string& signer = "developer",
                const std::string& extra = "second") {
  // The extra argument changes only other.txt, so two bundles made with different values have
  // signatures over different content.
  test::MakeSignedBundle(bundle, {.files = {{"Contents/Resources/readme.txt", "read me\n"},
                                            {"Contents/Resources/other.txt", extra}}});
  fs::create_symlink("readme.txt", bundle / "Contents/Resources/current");
  // The link is added after the first signing, so the bundle is signed again to seal the link
  // together with the resources.
  test::SignTestBundle(bundle, kPolicy.Identifier(), "Velmora", signer);
}

// change receives the bundle and the scratch folder, and the scratch folder lets a case build a
// second bundle beside the first.
struct Tamper {
  const char* name;
  std::function<void(const fs::path& bundle, const fs::path& scratch)> change;
};

// Signs the bundle again with the named test signer, so the content is sealed correctly and only
// the signing identity changes.
void Resign(const fs::path& bundle, const char* signer) {
  test::SignTestBundle(bundle, kPolicy.Identifier(), "Velmora", signer);
}

// Each entry makes one change after a good signing, covering content bytes, the set of members,
// modes, link targets, signature files and signer identities. The parameterized test expects each
// of them to be refused the same way.
const Tamper kTampers[] = {
    {"ExecutableByte",
     [](const fs::path& b, const fs::path&) { FlipByte(b / "Contents/MacOS/Velmora", 100); }},
    {"ResourceByte",
     [](const fs::path& b, const fs::path&) { FlipByte(b / "Contents/Resources/readme.txt", 1); }},
    {"InfoPlistByte",
     [](const fs::path& b, const fs::path&) { FlipByte(b / "Contents/Info.plist", 20); }},
    {"CodeResourcesByte",
     [](const fs::path& b, const fs::path&) {
       FlipByte(b / "Contents/_CodeSignature/CodeResources", 2);
     }},
    {"MemberAdded",
     [](const fs::path& b, const fs::path&) { WriteAll(b / "Contents/Resources/added.txt", "x"); }},
    {"FolderAdded",
     [](const fs::path& b, const fs::path&) { fs::create_directory(b / "Contents/PlugIns"); }},
    {"MemberRemoved",
     [](const fs::path& b, const fs::path&) { fs::remove(b / "Contents/Resources/other.txt"); }},
    {"MemberRenamed",
     [](const fs::path& b, const fs::path&) {
       fs::rename(b / "Contents/Resources/other.txt", b / "Contents/Resources/other2.txt");
     }},
    {"ExecuteBitAdded",
     [](const fs::path& b, const fs::path&) {
       ::chmod((b / "Contents/Resources/readme.txt").c_str(), 0755);
     }},
    {"LinkRetargeted",
     [](const fs::path& b, const fs::path&) {
       fs::remove(b / "Contents/Resources/current");
       fs::create_symlink("other.txt", b / "Contents/Resources/current");
     }},
    {"ExtraSignatureFile",
     [](const fs::path& b, const fs::path&) {
       WriteAll(b / "Contents/_CodeSignature/Extra", "x");
     }},
    {"SignatureOfAnotherBundle",
     [](const fs::path& b, const fs::path& scratch) {
       // A second bundle that differs only in other.txt, whose signature files are valid in
       // themselves but seal different content.
       MakeBundle(scratch / "Other.app", "developer", "different");
       for (const char* name : {"CodeResources", "CodeSignature"}) {
         fs::copy_file(scratch / "Other.app/Contents/_CodeSignature" / name,
                       b / "Contents/_CodeSignature" / name, fs::copy_options::overwrite_existing);
       }
     }},
    {"LeafOfAnotherTeam", [](const fs::path& b, const fs::path&) { Resign(b, "other-team"); }},
    {"LeafWithoutMarker", [](const fs::path& b, const fs::path&) { Resign(b, "no-leaf-marker"); }},
    {"ChainWithoutMarker",
     [](const fs::path& b, const fs::path&) { Resign(b, "no-intermediate-marker"); }},
    {"ForeignRoot", [](const fs::path& b, const fs::path&) { Resign(b, "foreign"); }},
    {"ExpiredLeaf", [](const fs::path& b, const fs::path&) { Resign(b, "expired"); }},
    {"LeafWithoutCodeSigning",
     [](const fs::path& b, const fs::path&) { Resign(b, "no-code-signing"); }},
    {"TruncatedCms",
     [](const fs::path& b, const fs::path&) {
       const fs::path path = b / "Contents/_CodeSignature/CodeSignature";
       const std::string bytes = ReadAll(path);
       // Splits the signature file into its code directory and CMS parts, then writes the blob
       // back with the code directory intact and only half of the CMS.
       const auto blob = host::ParseSignatureTail(bytes, bytes.size());
       ASSERT_TRUE(blob);
       WriteAll(path, host::FormatSignatureBlob(blob->code_directory,
                                                blob->cms.substr(0, blob->cms.size() / 2)));
     }},
    {"SignatureRemoved",
     [](const fs::path& b, const fs::path&) {
       fs::remove(b / "Contents/_CodeSignature/CodeSignature");
     }},
    {"UnsignedNestedHelper",
     [](const fs::path& b, const fs::path&) {
       fs::create_directories(b / "Contents/Helpers");
       fs::copy_file(test::StubAppPath(), b / "Contents/Helpers/tool");
       // The outer signature seals the helper's bytes, but the helper carries no signature of its
       // own. NestedHelperSignedInItsOwnRightPasses shows the passing counterpart.
       Resign(b, "developer");  // sealed, but not signed in its own right
     }},
};

class TamperedBundle : public ::testing::TestWithParam<Tamper> {};

TEST_P(TamperedBundle, IsRefusedAsSignatureInvalid) {
  test::ScratchFolder folder;
  const fs::path bundle = folder / kPolicy.BundleName();
  MakeBundle(bundle);
  // Verification must pass before the change, so any refusal afterwards comes from the change
  // alone. The refusal must also be marked retryable.
  ASSERT_NO_THROW(VerifyMacBundle(bundle, kPolicy, "2.1.0"));
  GetParam().change(bundle, folder.path());
  const PreflightError error = RaisedError([&] { VerifyMacBundle(bundle, kPolicy, "2.1.0"); });
  EXPECT_EQ(error.code(), "signature-invalid");
  EXPECT_STREQ(error.what(), kSignatureMessage);
  EXPECT_TRUE(error.retryable());
}

INSTANTIATE_TEST_SUITE_P(Table, TamperedBundle, ::testing::ValuesIn(kTampers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SignedCode, NestedHelperSignedInItsOwnRightPasses) {
  test::ScratchFolder folder;
  const fs::path bundle = folder / kPolicy.BundleName();
  MakeBundle(bundle);
  fs::create_directories(bundle / "Contents/Helpers");
  fs::copy_file(test::StubAppPath(), bundle / "Contents/Helpers/installer-helper");
  // The helper is signed with the helper identifier before the outer bundle is signed again, so
  // both the inner and the outer signature hold.
  test::SignTestExecutable(bundle / "Contents/Helpers/installer-helper",
                           kPolicy.HelperIdentifier());
  Resign(bundle, "developer");
  EXPECT_NO_THROW(VerifyMacCode(bundle, MacRequirement(kPolicy, false)));
}

TEST(SignedCode, NestedBundleMustBeValidInItsOwnRight) {
  test::ScratchFolder folder;
  const fs::path bundle = folder / kPolicy.BundleName();
  MakeBundle(bundle);
  const fs::path nested = bundle / "Contents/Frameworks/Engine.app";
  test::SignedBundleOptions engine;
  engine.identifier = "io.github.pellwick.installer.test-engine";
  test::MakeSignedBundle(nested, engine);
  // First, a nested bundle that has its own valid signature passes under the outer seal.
  Resign(bundle, "developer");
  EXPECT_NO_THROW(VerifyMacCode(bundle, MacRequirement(kPolicy, false)));
  // Signed again by a foreign chain and then sealed by the outer signature: the outer seal
  // holds, the nested code does not.
  test::SignTestBundle(nested, "io.github.pellwick.installer.test-engine", "Velmora", "foreign");
  Resign(bundle, "developer");
  EXPECT_EQ(RaisedError([&] { VerifyMacCode(bundle, MacRequirement(kPolicy, false)); }).code(),
            "signature-invalid");
}

TEST(SignedCode, HelperAndApplicationEachPassOnlyTheirOwnRequirement) {
  test::ScratchFolder folder;
  const fs::path bundle = folder / kPolicy.BundleName();
  MakeBundle(bundle);
  const fs::path helper = folder / "installer-helper";
  fs::copy_file(test::StubAppPath(), helper);
  test::SignTestExecutable(helper, kPolicy.HelperIdentifier());
  // The boolean selects the helper requirement, and each kind of code must pass only its own
  // requirement, so both crossed pairs below are refused.
  const std::string app = MacRequirement(kPolicy, false);
  const std::string helper_requirement = MacRequirement(kPolicy, true);
  EXPECT_NO_THROW(VerifyMacCode(bundle, app));
  EXPECT_NO_THROW(VerifyMacCode(helper, helper_requirement));
  for (const auto& [path, requirement] :
       {std::pair{bundle, helper_requirement}, std::pair{helper, app}}) {
    const PreflightError error = RaisedError([&] { VerifyMacCode(path, requirement); });
    EXPECT_EQ(error.code(), "signature-invalid") << path;
  }
  // One appended byte after the signature moves the trailer.
  std::ofstream(helper, std::ios::app) << 'x';
  EXPECT_EQ(RaisedError([&] { VerifyMacCode(helper, helper_requirement); }).code(),
            "signature-invalid");
}

// The helper is read once and its bytes checked in memory: what is returned is what was
// checked, and everything VerifyMacCode refuses on disk is refused here too.
TEST(SignedCode, ExecutableReadOnceIsTheOneChecked) {
  test::ScratchFolder folder;
  const fs::path helper = folder / "installer-helper";
  fs::copy_file(test::StubAppPath(), helper);
  test::SignTestExecutable(helper, kPolicy.HelperIdentifier());
  const std::string requirement = MacRequirement(kPolicy, true);
  // The returned bytes equal the file on disk, so callers use exactly the bytes that were checked.
  EXPECT_EQ(ReadVerifiedMacExecutable(helper, requirement), ReadAll(helper));

  const std::string signed_bytes = ReadAll(helper);
  std::string flipped = signed_bytes;
  flipped[flipped.size() / 3] ^= 1;
  fs::create_symlink(helper, folder / "link");
  // Each case must be refused with the signature code and message. These include a link to the
  // valid helper and a missing file, which are not given separate codes.
  const struct {
    const char* name;
    fs::path path;
    std::string bytes;  // written to `path` first unless empty
    std::string requirement;
  } cases[] = {
      {"application requirement", helper, "", MacRequirement(kPolicy, false)},
      {"changed byte", folder / "flipped", flipped, requirement},
      {"appended byte", folder / "appended", signed_bytes + "x", requirement},
      {"unsigned", folder / "unsigned", ReadAll(test::StubAppPath()), requirement},
      {"link", folder / "link", "", requirement},
      {"missing", folder / "missing", "", requirement},
  };
  for (const auto& refused : cases) {
    // The link and missing cases have empty bytes, so nothing is written and the path keeps its
    // state.
    if (!refused.bytes.empty()) test::WriteFile(refused.path, refused.bytes);
    const PreflightError error =
        RaisedError([&] { ReadVerifiedMacExecutable(refused.path, refused.requirement); });
    EXPECT_EQ(error.code(), "signature-invalid") << refused.name;
    EXPECT_STREQ(error.what(), kSignatureMessage) << refused.name;
  }
  // A requirement that is not UTF-8 is reported as path-invalid before any signature check, the
  // same code that a bad path gets.
  EXPECT_EQ(RaisedError([&] { ReadVerifiedMacExecutable(helper, requirement + "\xff"); }).code(),
            "path-invalid");
}

TEST(SignedCode, RefusesRequirementsOutsideThePolicyGrammar) {
  test::ScratchFolder folder;
  const fs::path bundle = folder / kPolicy.BundleName();
  MakeBundle(bundle);
  // A bare identifier clause, the policy requirement widened with an extra alternative, and an
  // empty requirement must all be refused.
  for (const std::string& requirement :
       {std::string("identifier \"") + kPolicy.Identifier() + "\"",
        MacRequirement(kPolicy, false) + " or anchor apple", std::string()}) {
    EXPECT_EQ(RaisedError([&] { VerifyMacCode(bundle, requirement); }).code(), "signature-invalid")
        << requirement;
  }
}

TEST(SignedCode, TextThatIsNotUtf8IsAnInvalidPath) {
  test::ScratchFolder folder;
  const fs::path bundle = folder / kPolicy.BundleName();
  MakeBundle(bundle);
  const PreflightError requirement =
      RaisedError([&] { VerifyMacCode(bundle, MacRequirement(kPolicy, false) + "\xff"); });
  EXPECT_EQ(requirement.code(), "path-invalid");
  EXPECT_STREQ(requirement.what(), "路径不是 UTF-8。");
  const PreflightError path =
      RaisedError([&] { VerifyMacCode(folder / "bad\xc3(.app", MacRequirement(kPolicy, false)); });
  EXPECT_EQ(path.code(), "path-invalid");
}

TEST(MacExecutableArchitecture, FindsTheRequestedSlice) {
  test::ScratchFolder folder;
  WriteAll(folder / "universal",
           test::UniversalMachO({{}, {.cpu_type = test::kCpuArm64, .cpu_subtype = 0}}));
  WriteAll(folder / "thin", test::ThinMachO({}));
  WriteAll(folder / "arm64e",
           test::ThinMachO({.cpu_type = test::kCpuArm64, .cpu_subtype = test::kSubtypeArm64E}));
  EXPECT_NO_THROW(VerifyMacExecutableArchitecture(folder / "universal", "x86_64"));
  EXPECT_NO_THROW(VerifyMacExecutableArchitecture(folder / "universal", "arm64"));
  EXPECT_NO_THROW(VerifyMacExecutableArchitecture(folder / "thin", "x86_64"));
  const struct {
    const char* file;
    // Every row must fail with bundle-architecture: a missing slice, a related subtype, names
    // outside the accepted set, an empty name and a missing file.
    const char* arch;
  } refused[] = {
      {"thin", "arm64"},        {"arm64e", "arm64"},  // another member of the family is not arm64
      {"arm64e", "arm64e"},                           // refused before the file is read
      {"universal", "x86_64h"}, {"universal", "aarch64"}, {"universal", ""}, {"missing", "x86_64"},
  };
  for (const auto& row : refused) {
    const PreflightError error =
        RaisedError([&] { VerifyMacExecutableArchitecture(folder / row.file, row.arch); });
    EXPECT_EQ(error.code(), "bundle-architecture") << row.file << " " << row.arch;
    EXPECT_STREQ(error.what(), "应用不包含本机架构。");
  }
  // The stub app used as helper content must carry an x86_64 slice.
  EXPECT_NO_THROW(VerifyMacExecutableArchitecture(test::StubAppPath(), "x86_64"));
}

}  // namespace
}  // namespace installer

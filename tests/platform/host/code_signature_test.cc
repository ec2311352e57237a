/*
 * Exercises the host code-signing layer on two levels: the text formats for requirements, resource
 * seals, code directories and signature trailers, and real bundles and executables signed in a
 * scratch folder. Each format is checked by a round trip through its Format function and by lists
 * of near-miss texts, each of which must parse to nullopt. The bundle tests sign files with the
 * support helpers and read back identities and seals. They then judge validity with
 * CheckCodeValidity, using the root certificate from the test PKI folder as anchor. SealedCopyTest
 * builds a FileDigests map of what a copy wrote, alters the bundle or the map, and asks
 * SealedResourcesOfCopyAt for the seal's digest.
 */
#include "platform/host/code_signature.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "platform/host/sha256_digest.h"
#include "support/scratch_folder.h"
#include "support/signed_bundle.h"
#include "support/test_helpers.h"
#include "support/varied_bytes.h"

namespace installer::host {
namespace {

namespace fs = std::filesystem;

// The widest policy the parser is expected to read: an anchor clause, then "and"-joined
// certificate-field, subject unit and identifier clauses.
constexpr const char* kApplicationRequirement =
    "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and "
    "certificate leaf[field.1.2.840.113635.100.6.1.13] exists and certificate "
    "leaf[subject.OU] = \"H3N8W2R6TD\" and identifier \"io.github.pellwick.installer.test-app\"";

TEST(CodeRequirement, ReadsTheClausesOfThePolicyRequirement) {
  const std::optional<CodeRequirement> requirement = ParseCodeRequirement(kApplicationRequirement);
  ASSERT_TRUE(requirement);
  // The "certificate 1" field goes to intermediate_fields and the "certificate leaf" field to
  // leaf_fields, each reduced to its dotted number without the "field." prefix and brackets.
  EXPECT_EQ(requirement->intermediate_fields, std::vector<std::string>{"1.2.840.113635.100.6.2.6"});
  EXPECT_EQ(requirement->leaf_fields, std::vector<std::string>{"1.2.840.113635.100.6.1.13"});
  EXPECT_EQ(requirement->leaf_units, std::vector<std::string>{"H3N8W2R6TD"});
  EXPECT_EQ(requirement->identifiers,
            std::vector<std::string>{"io.github.pellwick.installer.test-app"});
}

TEST(CodeRequirement, RefusesAnyOtherText) {
  const std::string full = kApplicationRequirement;
  // Each case departs from the accepted grammar in one way: no anchor, a dangling "and", a doubled
  // space, an unquoted or unterminated value, "or", certificate index 2, an empty or non-numeric
  // dotted component, a subject key other than OU, a line break inside quotes, and a trailing
  // space or a dropped closing quote on the full policy. A valid prefix is never enough; the whole
  // text must fit.
  const std::string cases[] = {
      "",
      "identifier \"io.github.pellwick.installer.test-app\"",  // no anchor
      "anchor apple",
      "anchor apple generic and",
      "anchor apple generic  and identifier \"a\"",
      "anchor apple generic and identifier a",
      "anchor apple generic and identifier \"a",
      "anchor apple generic and identifier \"a\" or identifier \"b\"",
      "anchor apple generic and certificate 2[field.1.2] exists",
      "anchor apple generic and certificate leaf[field.1..2] exists",
      "anchor apple generic and certificate leaf[field.1.2x] exists",
      "anchor apple generic and certificate leaf[subject.CN] = \"x\"",
      "anchor apple generic and identifier \"a\nb\"",
      full + " ",
      full.substr(0, full.size() - 1),
  };
  for (const std::string& text : cases) {
    // The text is streamed into the failure message so the case that slipped through is named.
    EXPECT_EQ(ParseCodeRequirement(text), std::nullopt) << text;
  }
}

TEST(CodeResources, RoundTripsSortedRecords) {
  // The records are already in path order, as the format demands. A 'd' record has an empty value,
  // an 'l' record holds its link target, and an 'f' record holds a 64-character digest. The last
  // path carries non-ASCII bytes and a space through the hex path field.
  const std::vector<ResourceRecord> records = {
      {'d', 0755, "", "Contents"},
      {'f', 0644, std::string(64, 'a'), "Contents/Info.plist"},
      {'l', 0777, "../Info.plist", "Contents/Resources/link"},
      {'f', 0644, std::string(64, 'b'), "Contents/Resources/\xe5\x9b\xbe with blank"},
  };
  const std::optional<std::vector<ResourceRecord>> back =
      ParseCodeResources(FormatCodeResources(records));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ((*back)[i].type, records[i].type);
    EXPECT_EQ((*back)[i].mode, records[i].mode);
    EXPECT_EQ((*back)[i].value, records[i].value);
    EXPECT_EQ((*back)[i].path, records[i].path);
  }
}

TEST(CodeResources, RefusesDefectiveRecords) {
  // Judging by the cases, a record line is type, four-digit octal mode, value ("-" when empty) and
  // lower-case hex path, each separated by one space and ended by a newline.
  const std::string header = "velmora-code-resources 1\n";
  const std::string digest(64, 'a');
  const std::string contents = "436f6e74656e7473";  // "Contents"
  // Besides malformed fields, the path rules are tested: no ".." component, no leading or trailing
  // slash, no NUL byte. Records must rise strictly by path, so both a repeated path and a reversed
  // pair are refused.
  const std::string cases[] = {
      "",
      "velmora-code-resources 2\n",
      header + "d 0755 - " + contents,                                    // no final newline
      header + "x 0755 - " + contents + "\n",                             // unknown type
      header + "d 0855 - " + contents + "\n",                             // not octal
      header + "d 755 - " + contents + "\n",                              // short mode
      header + "f 0644 " + std::string(64, 'A') + " " + contents + "\n",  // upper-case digest
      header + "d 0755 - " + contents + "\nd 0755 - " + contents + "\n",  // duplicate
      header + "d 0755 - 62\nd 0755 - 61\n",                              // unsorted
      header + "d 0755 - 2e2e\n",                                         // ".."
      header + "d 0755 - 2f61\n",                                         // "/a"
      header + "d 0755 - 612f\n",                                         // "a/"
      header + "d 0755 - 61002f\n",                                       // NUL
      header + "d 0755 -  " + contents + "\n",                            // empty field
      header + "f 0644 " + digest + " " + contents + " extra\n",
  };
  for (const std::string& text : cases) EXPECT_EQ(ParseCodeResources(text), std::nullopt) << text;
}

// Every field gets a value of the length the format expects (32 characters for the nonce, 64 for
// each SHA-256), so the one sample can be formatted and parsed back.
CodeDirectory SampleDirectory() {
  CodeDirectory directory;
  directory.identifier = "io.github.pellwick.installer.test-app";
  directory.team_id = "H3N8W2R6TD";
  directory.signing_time = 1700000000;
  directory.nonce = std::string(32, '0');
  directory.resources_sha256 = std::string(64, '1');
  directory.info_sha256 = std::string(64, '2');
  directory.executable = "Velmora";
  directory.executable_sha256 = std::string(64, '3');
  return directory;
}

TEST(CodeDirectory, RoundTripsAndRefusesChangedShapes) {
  const std::string text = FormatCodeDirectory(SampleDirectory());
  const std::optional<CodeDirectory> back = ParseCodeDirectory(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->identifier, "io.github.pellwick.installer.test-app");
  EXPECT_EQ(back->executable, "Velmora");
  EXPECT_EQ(back->signing_time, 1700000000);
  CodeDirectory single = SampleDirectory();
  // A directory for a single executable rather than a bundle still has to parse.
  single.bundle = false;
  EXPECT_TRUE(ParseCodeDirectory(FormatCodeDirectory(single)));

  CodeDirectory nested = SampleDirectory();
  nested.executable = "MacOS/Velmora";
  // An executable name containing a slash is refused, so the executable must be a bare file name.
  EXPECT_EQ(ParseCodeDirectory(FormatCodeDirectory(nested)), std::nullopt);
  // An extra key, a missing final newline and a misspelt "kind" key each fail, so the parser wants
  // exactly the keys written and nothing more.
  EXPECT_EQ(ParseCodeDirectory(text + "extra 1\n"), std::nullopt);
  EXPECT_EQ(ParseCodeDirectory(text.substr(0, text.size() - 1)), std::nullopt);
  std::string reordered = text;
  reordered.replace(reordered.find("kind"), 4, "king");
  EXPECT_EQ(ParseCodeDirectory(reordered), std::nullopt);
}

TEST(SignatureTail, SplitsPayloadDirectoryAndCms) {
  const std::string blob = FormatSignatureBlob("directory", "cms-bytes");
  const std::string file = "payload" + blob;
  // The blob sits after a 7-byte payload, and the parser works back from the given end of the file
  // to find where the payload stops: here payload_size 7.
  const std::optional<SignatureBlob> parsed = ParseSignatureTail(file, file.size());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->payload_size, 7u);
  EXPECT_EQ(parsed->code_directory, "directory");
  EXPECT_EQ(parsed->cms, "cms-bytes");
  // Lengths beyond the bytes at hand or beyond the limits, or no trailer at all.
  EXPECT_EQ(ParseSignatureTail(blob.substr(1), blob.size() - 1), std::nullopt);
  // Cutting the last byte off the file breaks the trailer, since the parser reads backwards from
  // the end.
  EXPECT_EQ(ParseSignatureTail(file.substr(0, file.size() - 1), file.size() - 1), std::nullopt);
  std::string huge = blob;
  // Writing 0x7f into the trailer eight bytes from the end makes a stored length far exceed its
  // limit.
  huge[huge.size() - 8] = '\x7f';
  EXPECT_EQ(ParseSignatureTail(huge, huge.size()), std::nullopt);
  // Five bytes are too few to hold any trailer.
  EXPECT_EQ(ParseSignatureTail("short", 5), std::nullopt);
}

TEST(CodeSignature, SigningUnchangedContentAgainGivesANewIdentity) {
  test::ScratchFolder folder;
  const fs::path bundle = folder / "OrdaneInstallerTest.app";
  test::MakeSignedBundle(bundle);
  const std::optional<std::string> first = ReadUniqueCodeIdentity(bundle);
  test::SignTestBundle(bundle, "io.github.pellwick.installer.test-app");
  const std::optional<std::string> second = ReadUniqueCodeIdentity(bundle);
  // Re-signing unchanged content gives a different 32-character identity, so the identity must
  // depend on more than the bundle's bytes.
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 32u);
  EXPECT_NE(*first, *second);
  // A missing bundle gives nullopt, not an empty identity.
  EXPECT_EQ(ReadUniqueCodeIdentity(folder / "missing.app"), std::nullopt);
}

TEST(CodeSignature, AnExecutableSignedAgainKeepsOneSignature) {
  test::ScratchFolder folder;
  const fs::path helper = folder / "installer-helper";
  fs::copy_file(test::StubAppPath(), helper);
  const std::uintmax_t unsigned_size = fs::file_size(helper);
  test::SignTestExecutable(helper, "io.github.pellwick.installer.test-helper");
  const std::uintmax_t signed_size = fs::file_size(helper);
  test::SignTestExecutable(helper, "io.github.pellwick.installer.test-helper");
  EXPECT_GT(signed_size, unsigned_size);
  // Growth of under 64 bytes after the second signing shows the old signature was replaced;
  // stacking would add a whole second blob.
  EXPECT_LT(fs::file_size(helper), signed_size + 64);  // replaced, not stacked
  const std::string anchor = [] {
    std::ifstream in(test::TestPkiFolder() / "root.pem");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  const std::string requirement =
      "anchor apple generic and identifier \"io.github.pellwick.installer.test-helper\"";
  EXPECT_TRUE(CheckCodeValidity(helper, requirement, anchor));
  // The unsigned stub fails the same requirement, so a plain executable does not pass on its own.
  EXPECT_FALSE(CheckCodeValidity(test::StubAppPath(), requirement, anchor));
}

// Hex SHA-256 of the whole string, fed to Sha256Stream in one Update.
std::string HexSha256(const std::string& bytes) {
  Sha256Stream digest;
  digest.Update(bytes.data(), bytes.size());
  return digest.HexDigest();
}

std::string TestAnchor() {
  std::ifstream in(test::TestPkiFolder() / "root.pem");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Requires only the anchor and the test app's identifier, with none of the certificate-field
// clauses.
constexpr const char* kAnyTestApp =
    "anchor apple generic and identifier \"io.github.pellwick.installer.test-app\"";

// Many small members and a few read ahead, hashed on every core: each sealed digest is its own
// file's, whichever thread hashed it.
TEST(CodeSignature, MembersHashedTogetherKeepTheirOwnDigests) {
  test::ScratchFolder folder;
  const fs::path bundle = folder / "OrdaneInstallerTest.app";
  test::SignedBundleOptions options;
  for (std::uint32_t i = 0; i < 150; ++i) {
    // Files 0, 50 and 100 are just over 2 MiB ((2u << 20) + i, e.g. 2097202 bytes for i = 50); the
    // rest are 100 + 37 * i bytes, e.g. 137 for i = 1. VariedBytes seeded by i gives each file its
    // own content.
    const std::size_t size = i % 50 == 0 ? (2u << 20) + i : 100 + i * 37;
    options.files.emplace_back("Contents/Resources/r" + std::to_string(i) + ".dat",
                               test::VariedBytes(size, i));
  }
  test::MakeSignedBundle(bundle, options);

  const std::optional<std::vector<ResourceRecord>> sealed =
      ParseCodeResources(test::ReadFile(bundle / "Contents/_CodeSignature/CodeResources"));
  ASSERT_TRUE(sealed);
  std::size_t files = 0;
  // Each sealed 'f' record is checked against a digest computed here from the bytes on disk, so a
  // digest sealed under the wrong path would show.
  for (const ResourceRecord& record : *sealed) {
    if (record.type != 'f') continue;
    ++files;
    EXPECT_EQ(record.value, HexSha256(test::ReadFile(bundle / record.path))) << record.path;
  }
  // More than 150 'f' records, since the signed bundle holds other regular files besides the ones
  // added.
  EXPECT_GT(files, 150u);
  EXPECT_TRUE(CheckCodeValidity(bundle, kAnyTestApp, TestAnchor()));

  // A member holding the first bytes of another one at its own size: the digests of the others
  // must not stand in for its own.
  const std::string first = test::ReadFile(bundle / "Contents/Resources/r1.dat");
  const std::string second = test::ReadFile(bundle / "Contents/Resources/r2.dat");
  // r1 (137 bytes) gets the first 137 bytes of r2 (174 bytes). The size matches but the content
  // belongs to another member, and validation must notice.
  test::WriteFile(bundle / "Contents/Resources/r1.dat", second.substr(0, first.size()));
  EXPECT_FALSE(CheckCodeValidity(bundle, kAnyTestApp, TestAnchor()));
}

// One way a copy may differ from its seal, or not.
struct CopyCase {
  // Test name suffix, used by the instantiation's name generator.
  const char* name;
  // Whether SealedResourcesOfCopyAt is expected to return the seal's digest.
  bool matches;
  // Runs after the digests are taken, altering the bundle on disk, the written map, or both.
  std::function<void(const fs::path& bundle, FileDigests& written)> change;
};

class SealedCopyTest : public testing::TestWithParam<CopyCase> {};

TEST_P(SealedCopyTest, MatchesOnlyTheSealedTreeWithTheDigestsWritten) {
  test::ScratchFolder folder;
  const fs::path bundle = folder / "OrdaneInstallerTest.app";
  test::SignedBundleOptions options;
  options.files = {{"Contents/Resources/a.dat", "first member"},
                   {"Contents/Resources/deep/b.dat", "second member"}};
  test::MakeSignedBundle(bundle, options);
  // The digests a copy takes as it writes: here, of the bytes in place.
  FileDigests written;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(bundle)) {
    // is_regular_file follows links, so the extra check keeps symlinks out of the map. Keys are
    // paths relative to the bundle, and the seal file itself is included.
    if (entry.is_regular_file() && !entry.is_symlink()) {
      written[fs::relative(entry.path(), bundle).string()] =
          HexSha256(test::ReadFile(entry.path()));
    }
  }
  const std::string resources = "Contents/_CodeSignature/CodeResources";
  // Taken before the change runs, so matching cases compare against the seal as it was written.
  const std::string sealed_digest = written.at(resources);
  GetParam().change(bundle, written);

  // The bundle is held as a directory descriptor, and the check resolves its members from that
  // descriptor rather than from a path.
  const UniqueFd held(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::optional<std::string> result = SealedResourcesOfCopyAt(held.get(), written);
  if (GetParam().matches) {
    EXPECT_EQ(result, sealed_digest);
  } else {
    EXPECT_EQ(result, std::nullopt);
  }
}

const CopyCase kCopyCases[] = {
    {"Unchanged", true, [](const fs::path&, FileDigests&) {}},
    // The contents are taken from the digests written, not read again.
    {"ContentsChangedAfterTheyWereWritten", true,
     [](const fs::path& bundle, FileDigests&) {
       // Same length with one letter changed, so only the bytes differ from the recorded digest.
       test::WriteFile(bundle / "Contents/Resources/a.dat", "first membeR");
     }},
    {"AFileWrittenWithOtherBytes", false,
     [](const fs::path&, FileDigests& written) {
       // The map claims other bytes were written than the ones sealed.
       written["Contents/Resources/a.dat"] = HexSha256("first membeR");
     }},
    {"AFileNotWritten", false,
     [](const fs::path&, FileDigests& written) { written.erase("Contents/Resources/deep/b.dat"); }},
    {"AnUnsealedMember", false,
     [](const fs::path& bundle, FileDigests& written) {
       // A file present on disk and in the map but absent from the seal must fail, so the seal has
       // to cover every member.
       test::WriteFile(bundle / "Contents/Resources/extra.dat", "extra");
       written["Contents/Resources/extra.dat"] = HexSha256("extra");
     }},
    {"AMemberOfAnotherMode", false,
     [](const fs::path& bundle, FileDigests&) {
       ::chmod((bundle / "Contents/Resources/a.dat").c_str(), 0755);
     }},
    {"ASealReadBackOtherThanTheOneWritten", false,
     [](const fs::path&, FileDigests& written) {
       // The recorded digest of the seal file no longer matches the seal read from the bundle.
       written["Contents/_CodeSignature/CodeResources"] = HexSha256("another seal");
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, SealedCopyTest, testing::ValuesIn(kCopyCases),
                         [](const testing::TestParamInfo<CopyCase>& info) {
                           // The case name becomes the test's name suffix, so it must use only
                           // identifier characters.
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace installer::host

// velmora-codesign as builds and scripts use it: sign, then verify with an exit status and
// one line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "support/binary_plist_writer.h"
#include "support/child_process.h"
#include "support/scratch_folder.h"
#include "support/signed_bundle.h"
#include "support/test_helpers.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kTool = VELMORA_CODESIGN_TOOL;
const std::string kRequirement =
    "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and "
    "certificate leaf[field.1.2.840.113635.100.6.1.13] exists and certificate "
    "leaf[subject.OU] = \"H3N8W2R6TD\" and identifier \"io.github.pellwick.installer.test-app\"";

int ExitCode(const std::vector<std::string>& argv, std::string* output = nullptr) {
  const std::optional<int> status = test::RunToEnd(argv, 30000ms, output);
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

std::vector<std::string> Verify(const fs::path& path, const std::string& requirement) {
  return {kTool,
          "verify",
          "--strict",
          "-R",
          requirement,
          "--anchor",
          (test::TestPkiFolder() / "root.pem").native(),
          path.native()};
}

TEST(CodesignTool, SignsAndVerifiesWithAnExitStatusAndOneLine) {
  test::ScratchFolder folder;
  const fs::path bundle = folder / "OrdaneInstallerTest.app";
  test::MakeSignedBundle(bundle);
  const fs::path pki = test::TestPkiFolder();
  ASSERT_EQ(ExitCode({kTool, "sign", "--key", (pki / "developer.key").native(), "--chain",
                      (pki / "developer.chain.pem").native(), "--identifier",
                      "io.github.pellwick.installer.test-app", bundle.native()}),
            0);
  std::string output;
  EXPECT_EQ(ExitCode(Verify(bundle, kRequirement), &output), 0);
  EXPECT_EQ(output, bundle.native() + ": valid on disk and satisfies its requirement\n");

  output.clear();
  const std::string helper_requirement =
      kRequirement.substr(0, kRequirement.rfind('"', kRequirement.size() - 2) + 1) +
      "io.github.pellwick.installer.test-helper\"";
  EXPECT_EQ(ExitCode(Verify(bundle, helper_requirement), &output), 1);
  EXPECT_EQ(output, bundle.native() + ": invalid signature or requirement not satisfied\n");
  // The compiled-in production anchor trusts nothing of the test PKI.
  EXPECT_EQ(ExitCode({kTool, "verify", "--strict", "-R", kRequirement, bundle.native()}), 1);
  EXPECT_EQ(ExitCode({kTool, "verify", "-R", kRequirement, bundle.native()}), 2);
}

// Private keys of the test PKI are the owner's alone, whatever the umask and whatever an
// earlier run left: a key another local user can read lets that user sign code the tests and
// their root helper trust.
TEST(CodesignTool, TestPkiKeysAreReadableByTheirOwnerOnly) {
  test::ScratchFolder folder;
  const fs::path pki = folder / "pki";
  fs::create_directory(pki);
  std::ofstream(pki / "developer.key") << "left by an earlier build";
  fs::permissions(pki / "developer.key", fs::perms(0644));
  const mode_t previous_mask = ::umask(0);
  const int made = ExitCode({kTool, "make-test-pki", pki.native()});
  ::umask(previous_mask);
  ASSERT_EQ(made, 0);

  // The folder just made, and the one the build made.
  for (const fs::path& made_pki : {pki, test::TestPkiFolder()}) {
    int keys = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(made_pki)) {
      struct stat status {};
      ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0);
      ASSERT_TRUE(S_ISREG(status.st_mode)) << entry.path();
      EXPECT_EQ(status.st_uid, ::geteuid()) << entry.path();
      const bool key = entry.path().extension() == ".key";
      keys += key ? 1 : 0;
      EXPECT_EQ(status.st_mode & 07777, key ? 0600u : 0644u) << entry.path();
    }
    EXPECT_EQ(keys, 7) << made_pki;
  }
  EXPECT_NE(test::ReadFile(pki / "developer.key"), "left by an earlier build");
}

// Info.plists that name the executable beside a nesting no bounded reader accepts, each
// still under the size limit: a parser that recurses per level dies on them.
std::string DeepXmlInfoPlist() {
  constexpr int kLevels = 65000;
  std::string text =
      "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
      "<string>Velmora</string><key>k</key>";
  for (int i = 0; i < kLevels; ++i) text += "<array>";
  for (int i = 0; i < kLevels; ++i) text += "</array>";
  return text + "</dict></plist>";
}

std::string DeepBinaryInfoPlist() {
  constexpr std::size_t kLevels = 110000;
  std::vector<std::string> objects{test::DictObject({{1, 2}, {3, 4}}),
                                   "\x5F\x10\x12"
                                   "CFBundleExecutable",
                                   test::AsciiObject("Velmora"), test::AsciiObject("k")};
  for (std::size_t i = 0; i + 1 < kLevels; ++i) {
    objects.push_back(test::ArrayObject({objects.size() + 1}));
  }
  objects.push_back(test::ArrayObject({}));
  return test::BinaryPlist(objects);
}

struct HostileCase {
  const char* name;
  std::string (*bytes)();
  friend void PrintTo(const HostileCase& hostile, std::ostream* out) { *out << hostile.name; }
};

class CodesignHostileInfoPlist : public ::testing::TestWithParam<HostileCase> {};

// The bundle's Info.plist is read with the bounds of every other property-list reader: a
// hostile one is refused with a message and exit status 1, never a crash or a signature.
TEST_P(CodesignHostileInfoPlist, IsRefusedCleanly) {
  test::ScratchFolder folder;
  const fs::path bundle = folder / "OrdaneInstallerTest.app";
  test::MakeSignedBundle(bundle);
  const std::string hostile = GetParam().bytes();
  ASSERT_LE(hostile.size(), 1048576u);
  std::ofstream(bundle / "Contents/Info.plist", std::ios::binary | std::ios::trunc) << hostile;
  const fs::path pki = test::TestPkiFolder();
  std::string output;
  EXPECT_EQ(ExitCode({kTool, "sign", "--key", (pki / "developer.key").native(), "--chain",
                      (pki / "developer.chain.pem").native(), "--identifier",
                      "io.github.pellwick.installer.test-app", bundle.native()},
                     &output),
            1);
  EXPECT_EQ(output, "velmora-codesign: " + bundle.native() + ": Info.plist names no executable\n");
}

INSTANTIATE_TEST_SUITE_P(Nesting, CodesignHostileInfoPlist,
                         ::testing::Values(HostileCase{"DeepXml", &DeepXmlInfoPlist},
                                           HostileCase{"DeepBinary", &DeepBinaryInfoPlist}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace installer

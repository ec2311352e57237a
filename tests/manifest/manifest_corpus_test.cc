// Replays the fuzzer's checked-in corpus (seeds and past findings) through the parser.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "common/vendor.h"
#include "fuzz/manifest_outcome.h"

namespace installer {
namespace {

namespace fs = std::filesystem;

const fs::path kFuzzDir = VELMORA_MANIFEST_FUZZ_DIR;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Binary mode hands the file bytes to the parser with no newline translation.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// file name -> outcome with test mode off ("ok" or the refusal detail).
std::map<std::string, std::string> ExpectedOutcomes() {
  std::map<std::string, std::string> expected;
  std::istringstream lines(ReadAll(kFuzzDir / "manifest_corpus.expected"));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t tab = line.find('\t');
    // Lines without a tab are skipped. The outcome is everything after the first tab, and a
    // repeated file name keeps its last line.
    if (tab != std::string::npos) expected[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return expected;
}

TEST(ManifestCorpus, EveryInputGivesAManifestOrAKnownRefusal) {
  const std::map<std::string, std::string> expected = ExpectedOutcomes();
  std::size_t replayed = 0;
  std::size_t accepted = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(kFuzzDir / "manifest_corpus")) {
    const std::string name = entry.path().filename().string();
    const std::string body = ReadAll(entry.path());
    const std::string outcome = test::ManifestOutcome(body, false, vendor::kProduct);
    const auto wanted = expected.find(name);
    ASSERT_NE(wanted, expected.end()) << name << " has no recorded outcome";
    EXPECT_EQ(outcome, wanted->second) << name;
    // In test mode, with the test product, the outcome may differ from the recorded one. It must
    // still never start with "UNEXPECTED"; rfind(…, 0) checks only that prefix.
    const std::string test_mode = test::ManifestOutcome(body, true, vendor::kTestProduct);
    EXPECT_EQ(test_mode.rfind("UNEXPECTED", 0), std::string::npos) << name << ": " << test_mode;
    ++replayed;
    if (outcome == "ok") ++accepted;
  }
  // Together with the per-file ASSERT, this makes corpus files and recorded outcomes match one to
  // one. The last two checks require at least one accepted and at least one refused input.
  EXPECT_EQ(replayed, expected.size()) << "recorded outcomes without a corpus file";
  EXPECT_GT(accepted, 0u);
  EXPECT_GT(replayed, accepted);
}

}  // namespace
}  // namespace installer

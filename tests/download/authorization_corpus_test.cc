// Replays the authorization fuzzer's checked-in corpus (seeds and past findings).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "fuzz/authorization_outcome.h"

namespace installer {
namespace {

namespace fs = std::filesystem;

const fs::path kFuzzDir = VELMORA_FUZZ_DIR;

// A missing file reads as an empty string. A missing outcome file therefore leaves `expected`
// empty, and the test stops at the first corpus file.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AuthorizationCorpus, EveryInputGivesABoundUrlOrAKnownRefusal) {
  std::map<std::string, std::string> expected;
  std::istringstream lines(ReadAll(kFuzzDir / "authorization_corpus.expected"));
  // Each line is a file name, a tab and the outcome. Lines without a tab are skipped, and for a
  // repeated name the last line wins.
  for (std::string line; std::getline(lines, line);) {
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos) expected[line.substr(0, tab)] = line.substr(tab + 1);
  }
  std::size_t replayed = 0;
  for (const fs::directory_entry& entry :
       fs::directory_iterator(kFuzzDir / "authorization_corpus")) {
    const std::string name = entry.path().filename().string();
    const auto wanted = expected.find(name);
    // ASSERT ends the test at the first corpus file that has no recorded outcome.
    ASSERT_NE(wanted, expected.end()) << name << " has no recorded outcome";
    EXPECT_EQ(test::AuthorizationOutcome(ReadAll(entry.path())), wanted->second) << name;
    ++replayed;
  }
  // Each replayed file matched a distinct entry, because file names in one directory are unique.
  // Equal counts thus mean no recorded outcome lacks a file.
  EXPECT_EQ(replayed, expected.size()) << "recorded outcomes without a corpus file";
}

}  // namespace
}  // namespace installer

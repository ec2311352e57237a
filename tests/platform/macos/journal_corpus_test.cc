// Replays the journal fuzzer's checked-in corpus (seeds and past findings) through the
// journal reader and the recovery.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "fuzz/journal_outcome.h"
#include "support/test_helpers.h"

namespace installer {
namespace {

namespace fs = std::filesystem;

// Replays every file in the corpus folder through journal recovery and compares each outcome
// string with the one listed for its name in a tab-separated expectations file.
const fs::path kFuzzDir = VELMORA_JOURNAL_FUZZ_DIR;

TEST(JournalCorpus, EveryInputIsRecoveredOrRefusedWithoutHarm) {
  std::map<std::string, std::string> expected;
  std::istringstream lines(test::ReadFile(kFuzzDir / "journal_corpus.expected"));
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    // Splits at the first tab, so an outcome may hold tabs; lines without a tab are skipped, and a
    // repeated name keeps its last outcome.
    if (tab != std::string::npos) expected[line.substr(0, tab)] = line.substr(tab + 1);
  }
  size_t replayed = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(kFuzzDir / "journal_corpus")) {
    const std::string name = entry.path().filename().string();
    const std::string outcome = test::JournalRecoveryOutcome(test::ReadFile(entry.path()));
    // An unlisted name is inserted here with an empty outcome, which also grows expected.size(),
    // so the count check below only catches listed names that have no file.
    EXPECT_EQ(outcome, expected[name]) << name;
    ++replayed;
  }
  EXPECT_EQ(replayed, expected.size());
}

}  // namespace
}  // namespace installer

// Replays the signature fuzzer's checked-in corpus (seeds and past findings) through the
// readers: ok-* inputs are read, bad-* refused, nothing unexpected.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/signature_outcome.h"

namespace installer {
namespace {

namespace fs = std::filesystem;

TEST(SignatureCorpus, EveryInputIsReadOrRefusedAsItsNameSays) {
  std::size_t replayed = 0;
  for (const fs::directory_entry& entry :
       fs::directory_iterator(fs::path(VELMORA_FUZZ_DIR) / "signature_corpus")) {
    const std::string name = entry.path().filename().string();
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string outcome = test::SignatureOutcome(input);
    if (name.rfind("ok-", 0) == 0) {
      EXPECT_EQ(outcome, "ok") << name;
    } else {
      EXPECT_EQ(outcome, "refused") << name;
    }
    ++replayed;
  }
  EXPECT_GE(replayed, 10u);
}

}  // namespace
}  // namespace installer

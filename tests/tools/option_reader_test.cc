/*
 * Tests Options, the command-line reader, under two rule sets. kStrict accepts only known options,
 * each once, and no plain words. kLoose accepts any option repeatedly, treats --strict as a flag
 * and keeps plain words. CommandLine builds the argc/argv pair the reader takes. The cases check
 * which values, flags and plain words come back, and which lines are refused with which UsageError
 * message.
 */
#include "common/option_reader.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace installer::tools {
namespace {

// A command line as main() receives it: the program's name first.
class CommandLine {
 public:
  // argv_ points into the strings held by words_, so words_ must not change after this loop. The
  // name goes in first so that index 1 is the first given word.
  explicit CommandLine(std::vector<std::string> words) : words_(std::move(words)) {
    words_.insert(words_.begin(), "tool");
    for (std::string& word : words_) argv_.push_back(word.data());
  }
  int argc() const { return static_cast<int>(argv_.size()); }
  char** argv() { return argv_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> argv_;
};

// As the release tool reads its command line: known options only, each at most once.
const OptionRules kStrict{
    .known = {"--bundle", "--arch"}, .positional = false, .repeatable = false};
// As the signing tool reads its: any option, repeatable, one flag, plain words kept.
const OptionRules kLoose{.flags = {"--strict"}};

TEST(OptionReader, KeepsValuesInOrderWithFlagsAndPlainWords) {
  // -R takes the next word as its value even though that word starts with dashes. The lone "-"
  // stays a plain word.
  CommandLine line({"--resource", "a=b", "verify", "--strict", "-R", "--looks-like-an-option",
                    "--resource", "c=d", "-"});
  const Options options(line.argc(), line.argv(), 1, kLoose);
  EXPECT_EQ(options.All("--resource"), (std::vector<std::string>{"a=b", "c=d"}));
  EXPECT_EQ(options.One("-R"), "--looks-like-an-option");
  EXPECT_TRUE(options.Has("--strict"));
  EXPECT_FALSE(options.Has("--anchor"));
  EXPECT_EQ(options.Optional("--anchor", "built-in"), "built-in");
  EXPECT_EQ(options.positional(), (std::vector<std::string>{"verify", "-"}));
}

TEST(OptionReader, StartsAtTheGivenWord) {
  CommandLine line({"sign", "--key", "k", "path"});
  // Starting at index 2 skips both the program name and "sign", so only "--key k path" is read.
  const Options options(line.argc(), line.argv(), 2, kLoose);
  EXPECT_EQ(options.One("--key"), "k");
  EXPECT_EQ(options.positional(), std::vector<std::string>{"path"});
}

struct RefusalCase {
  const char* name;
  std::vector<std::string> words;
  const OptionRules* rules;
  std::string message;
  friend void PrintTo(const RefusalCase& refusal, std::ostream* out) { *out << refusal.name; }
};

class OptionReaderRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Only constructing the reader is tested: it must throw, and reaching FAIL means the line was
// accepted.
TEST_P(OptionReaderRefusal, NamesTheFault) {
  CommandLine line(GetParam().words);
  try {
    Options(line.argc(), line.argv(), 1, *GetParam().rules);
    FAIL() << "accepted";
  } catch (const UsageError& error) {
    EXPECT_EQ(std::string(error.what()), GetParam().message);
  }
}

// Under kStrict a plain word is reported as an unknown option, and a trailing option with no value
// is refused under both rule sets.
INSTANTIATE_TEST_SUITE_P(
    Lines, OptionReaderRefusal,
    ::testing::Values(
        RefusalCase{"UnknownOption",
                    {"--bundle", "b", "--bungle", "x"},
                    &kStrict,
                    "unknown option --bungle"},
        RefusalCase{"PlainWordWhereNoneIsTaken", {"b"}, &kStrict, "unknown option b"},
        RefusalCase{"GivenTwice", {"--arch", "x", "--arch", "y"}, &kStrict, "--arch given twice"},
        RefusalCase{"StrictLastWithoutValue", {"--arch"}, &kStrict, "--arch needs a value"},
        RefusalCase{"LooseLastWithoutValue", {"p", "--key"}, &kLoose, "--key needs a value"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OptionReader, AsksForWhatIsMissingOrAmbiguous) {
  CommandLine line({"--arch", "x", "--key", "a", "--key", "b"});
  // Two --key values satisfy Require, which only checks presence, but One and Optional refuse them
  // because each allows at most one value.
  const Options options(line.argc(), line.argv(), 1, kLoose);
  try {
    options.Require({"--arch", "--bundle"});
    FAIL() << "accepted";
  } catch (const UsageError& error) {
    EXPECT_STREQ(error.what(), "needs --bundle");
  }
  EXPECT_NO_THROW(options.Require({"--arch", "--key"}));
  try {
    options.One("--key");
    FAIL() << "accepted";
  } catch (const UsageError& error) {
    EXPECT_STREQ(error.what(), "needs exactly one --key");
  }
  EXPECT_THROW(options.Optional("--key", "x"), UsageError);
}

}  // namespace
}  // namespace installer::tools

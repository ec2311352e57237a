/*
 * Checks the property list parser through PropertyListOutcome, which renders each parse as a
 * one-line summary or the word "refused". Binary inputs are built from object strings whose
 * numbers are references into the object list, and XML inputs are built as text. The tests cover
 * top-level dictionaries read in both formats, a table of malformed and hostile inputs that must
 * be refused, the edges of the depth limit, and a time bound on very deep input. They also cover
 * the file reader's refusal of links, non-regular files and oversize files, and replay a fuzz
 * corpus against its recorded outcomes.
 */
#include "platform/macos/property_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "fuzz/property_list_outcome.h"
#include "support/binary_plist_writer.h"
#include "support/bundle_fixture.h"
#include "support/test_helpers.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using test::ArrayObject;
using test::AsciiObject;
using test::BinaryPlist;
using test::DictObject;
using test::PlistFormat;
using test::PropertyListOutcome;

// Two string entries and one integer entry, so the summary shows both how strings are printed and
// how non-string values are printed.
const test::PlistEntries kEntries{{"CFBundleIdentifier", std::string("com.kestrana.app")},
                                  {"LSMinimumSystemVersion", std::string("13.3")},
                                  {"Count", std::int64_t{3}}};

TEST(PropertyList, ReadsTopLevelStringsOfBothFormats) {
  for (PlistFormat format : {PlistFormat::kXml, PlistFormat::kBinary}) {
    // Keys appear in alphabetical order whatever order they were written in, and the integer Count
    // appears as "-" because only string values are printed.
    EXPECT_EQ(PropertyListOutcome(test::InfoPlistBytes(kEntries, format)),
              "dict CFBundleIdentifier=com.kestrana.app Count=- LSMinimumSystemVersion=13.3");
  }
}

// dict {"k": array(array(... levels))}: the dictionary is one level of nesting.
std::string DictOverNestedArrays(std::size_t array_levels) {
  // Object 0 is a dictionary that maps key reference 1 to value reference 2, and object 1 is the
  // key "k". Each array then refers to the next one. For array_levels 3 the objects are dict, "k",
  // array{3}, array{4} and array{}, which gives three nested arrays at indexes 2 to 4.
  std::vector<std::string> objects{DictObject({{1, 2}}), AsciiObject("k")};
  for (std::size_t i = 0; i + 1 < array_levels; ++i) objects.push_back(ArrayObject({i + 3}));
  objects.push_back(ArrayObject({}));
  return BinaryPlist(objects);
}

// The same shape as text: array_levels nested empty arrays as the value of key "k".
std::string XmlOverNestedArrays(std::size_t array_levels) {
  std::string text = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>k</key>";
  for (std::size_t i = 0; i < array_levels; ++i) text += "<array>";
  for (std::size_t i = 0; i < array_levels; ++i) text += "</array>";
  return text + "</dict></plist>";
}

struct RefusalCase {
  const char* name;
  std::string bytes;
};

class PropertyListRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(PropertyListRefusal, IsRefused) {
  EXPECT_EQ(PropertyListOutcome(GetParam().bytes), "refused");
}

std::string WithTableEntry(std::string bytes, std::size_t entry, std::uint32_t offset) {
  // The trailer is the last 32 bytes, and it ends with an 8-byte big-endian offset to the offset
  // table. Only its low four bytes are read, so entries are assumed to be four bytes wide and the
  // table is assumed to start below 4 GiB.
  const std::size_t table = bytes.size() - 32 + 28;  // low four bytes of the table offset
  std::size_t table_offset = 0;
  for (std::size_t i = table; i < table + 4; ++i) {
    table_offset = table_offset << 8 | static_cast<unsigned char>(bytes[i]);
  }
  // Overwrites slot `entry` of the offset table, so that object's offset points wherever the case
  // needs.
  bytes.replace(table_offset + entry * 4, 4, test::BigEndian32(offset));
  return bytes;
}

// Like DictOverNestedArrays, except each array refers twice to the next one. The stored size stays
// at levels + 2 objects, but following every reference doubles the work at each level.
std::string SharedReferences(std::size_t levels) {
  std::vector<std::string> objects{DictObject({{1, 2}}), AsciiObject("k")};
  for (std::size_t i = 0; i + 1 < levels; ++i) objects.push_back(ArrayObject({i + 3, i + 3}));
  objects.push_back(ArrayObject({}));
  return BinaryPlist(objects);
}

// The name field becomes the test name, so each refused input reports under its own label.
INSTANTIATE_TEST_SUITE_P(
    PropertyList, PropertyListRefusal,
    ::testing::Values(
        RefusalCase{"Empty", ""}, RefusalCase{"Text", "not a property list"},
        RefusalCase{"Json", R"({"CFBundleIdentifier": "com.kestrana.app"})"},
        RefusalCase{"TopLevelArray", BinaryPlist({ArrayObject({})})},
        RefusalCase{"TruncatedBinary",
                    test::InfoPlistBytes(kEntries, PlistFormat::kBinary).substr(0, 40)},
        RefusalCase{"BinaryTooDeep", DictOverNestedArrays(kPropertyListDepthLimit)},
        RefusalCase{"XmlTooDeep", XmlOverNestedArrays(kPropertyListDepthLimit)},
        RefusalCase{"XmlUnclosed", XmlOverNestedArrays(1).substr(0, 60)},
        RefusalCase{"ArrayHoldingItself",
                    BinaryPlist({DictObject({{1, 2}}), AsciiObject("k"), ArrayObject({2})})},
        // Forty levels of two references to the same array expand to 2^40 objects.
        RefusalCase{"SharedReferencesExpandTooFar", SharedReferences(40)},
        RefusalCase{"ReferenceOutsideTheTable",
                    BinaryPlist({DictObject({{1, 7}}), AsciiObject("k")})},
        RefusalCase{
            "OffsetInsideTheTable",
            WithTableEntry(BinaryPlist({DictObject({{1, 2}}), AsciiObject("k"), AsciiObject("v")}),
                           2, 28)},
        RefusalCase{
            "OffsetInTheHeader",
            WithTableEntry(BinaryPlist({DictObject({{1, 2}}), AsciiObject("k"), AsciiObject("v")}),
                           2, 3)},
        RefusalCase{
            "StringRunningIntoTheTable",
            BinaryPlist({DictObject({{1, 2}}), AsciiObject("k"), std::string("\x5E") + "short"})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PropertyList, NestingUpToTheLimitIsRead) {
  // The binary form passes one level below the limit and the XML form three levels below it, which
  // brackets the refused cases that are built at the limit itself.
  EXPECT_EQ(PropertyListOutcome(DictOverNestedArrays(kPropertyListDepthLimit - 1)), "dict k=-");
  EXPECT_EQ(PropertyListOutcome(XmlOverNestedArrays(kPropertyListDepthLimit - 3)), "dict k=-");
  EXPECT_EQ(
      PropertyListOutcome(BinaryPlist({DictObject({{1, 2}}), AsciiObject("k"), AsciiObject("v")})),
      "dict k=v");
}

// 110,000 nested arrays fill just under 1 MiB; a parser recursing per level dies on them.
TEST(PropertyList, HostileDeepBinaryIsRefusedQuickly) {
  // The input stays within the byte limit, so its refusal has to come from the depth check and not
  // the size check, and it must arrive within 500 ms.
  const std::string hostile = test::NestedArrays(110000);
  ASSERT_LE(hostile.size(), kPropertyListByteLimit);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ParsePropertyList(hostile));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST(PropertyList, FileIsReadWithoutFollowingALink) {
  test::ScratchFolder scratch;
  const fs::path file = scratch / "Info.plist";
  test::WriteFile(file, test::InfoPlistBytes(kEntries, PlistFormat::kXml));
  // The plain file is read first to show that the later refusals come from the kind of path and
  // not from its contents.
  ASSERT_TRUE(ReadPropertyListFile(file));
  EXPECT_EQ(ReadPropertyListFile(file)->at("LSMinimumSystemVersion"), "13.3");
  fs::create_symlink(file, scratch / "link.plist");
  EXPECT_FALSE(ReadPropertyListFile(scratch / "link.plist"));
  EXPECT_FALSE(ReadPropertyListFile(scratch / "."));
  // A named pipe is neither a regular file nor a link, so it checks a third kind of path.
  ASSERT_EQ(::mkfifo((scratch / "pipe").c_str(), 0644), 0);
  EXPECT_FALSE(ReadPropertyListFile(scratch / "pipe"));
  std::string big = test::InfoPlistBytes(kEntries, PlistFormat::kXml);
  // Pads with spaces before <dict> so the file is exactly one byte over kPropertyListByteLimit.
  big.insert(big.find("<dict>"), kPropertyListByteLimit + 1 - big.size(), ' ');
  test::WriteFile(file, big);
  EXPECT_FALSE(ReadPropertyListFile(file));
}

// Replays the fuzzer's checked-in corpus and the outcome recorded for each input.
TEST(PropertyListCorpus, EveryInputGivesItsRecordedOutcome) {
  const fs::path dir = VELMORA_FUZZ_DIR;
  auto read_all = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  std::map<std::string, std::string> expected;
  // Each line is "file name<TAB>outcome". Lines without a tab are skipped, and a repeated name
  // keeps its last outcome.
  std::istringstream lines(read_all(dir / "property_list_corpus.expected"));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos) expected[line.substr(0, tab)] = line.substr(tab + 1);
  }
  std::size_t replayed = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir / "property_list_corpus")) {
    const std::string name = entry.path().filename().string();
    const auto wanted = expected.find(name);
    // Every corpus file needs a recorded line, and the final count check catches recorded names
    // that have no file.
    ASSERT_NE(wanted, expected.end()) << name << " has no recorded outcome";
    EXPECT_EQ(PropertyListOutcome(read_all(entry.path())), wanted->second) << name;
    ++replayed;
  }
  EXPECT_EQ(replayed, expected.size()) << "recorded outcomes without a corpus file";
}

}  // namespace
}  // namespace installer

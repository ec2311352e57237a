/*
 * Tests how an install record lets an inspection accept a target folder as an earlier install of
 * this product. The record is a JSON file in the target that lists owned files. ValidOwnedPath
 * judges each listed entry, ParseInstallRecordJson parses with limits on nesting depth and
 * repeated keys, and ReadInstallRecord fills PathInspection's installed_version and existing_bytes
 * or raises a non-retryable PreflightError coded "installed-unknown". A parameterised table plants
 * a record plus owned files of 10 bytes each and checks either the counted size or the exact
 * refusal message. Further tests cover owned files reached through links, record files that are
 * not small plain files, and cancellation.
 */
#include "preflight/install_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "common/preflight_error.h"
#include "common/vendor.h"
#include "primitives/install_path.h"
#include "support/test_helpers.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using test::RaisedError;
using test::ScratchFolder;
using test::WriteFile;

// The general refusal, used when the record's content or an owned entry is unacceptable.
constexpr const char* kForeignMessage = "已有产品安装记录或拥有文件无效，拒绝覆盖。";
// Used for a version with too few parts and for owned files reached through a link.
constexpr const char* kRecordMessage = "已有产品安装记录无效，拒绝覆盖。";
// Used when the record file is absent or unusable while the folder holds other content.
constexpr const char* kMissingMessage =
    "安装目录已有内容，但缺少有效的产品安装记录。请选择空目录。";

// Wraps inner in depth brackets, so Nested(2, "1") is "[[1]]".
std::string Nested(int depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(ValidOwnedPath, AcceptsOnlyPlainRelativePathsInsideTheInstallation) {
  // Dots that are not a whole component, hidden names and spaces are all allowed.
  for (const char* good : {"a", "bin/app.exe", "dir/sub/file", "..a", "a..", ".hidden", "a b"}) {
    EXPECT_TRUE(ValidOwnedPath(good)) << good;
  }
  // Refused: empty, "." or ".." components, absolute, empty components or a trailing separator,
  // backslash, colon, line ends, NUL, and the record's own name.
  const std::vector<std::string> bad = {"",
                                        "../x",
                                        "a/../b",
                                        "./a",
                                        "a/.",
                                        "/abs",
                                        "a//b",
                                        "a/",
                                        "a\\b",
                                        "a:b",
                                        "a\nb",
                                        "a\rb",
                                        std::string("a\0b", 3),
                                        kInstallRecordName};
  for (const std::string& path : bad) EXPECT_FALSE(ValidOwnedPath(path)) << path;
}

TEST(ParseInstallRecordJson, RefusesDeepNestingAndRepeatedKeys) {
  // Depth 8 is the deepest accepted and 9 throws; 100000 nested empty arrays is valid JSON, so its
  // refusal must come from the depth limit.
  EXPECT_NO_THROW(ParseInstallRecordJson(Nested(8, "1")));
  EXPECT_THROW(ParseInstallRecordJson(Nested(9, "1")), std::runtime_error);
  EXPECT_THROW(ParseInstallRecordJson(Nested(100000, "")), std::runtime_error);
  // A key may repeat across different objects; only a repeat inside one object throws.
  EXPECT_NO_THROW(ParseInstallRecordJson(R"({"a":{"a":1},"b":{"a":2}})"));
  EXPECT_THROW(ParseInstallRecordJson(R"({"a":1,"b":{"c":1,"c":2}})"), std::runtime_error);
  // Comments are refused by the JSON library's own parser, which raises its parse_error instead of
  // runtime_error.
  EXPECT_THROW(ParseInstallRecordJson(R"({"a":1} /* note */)"), nlohmann::json::parse_error);
}

// A target folder holding an install record and owned files of 10 bytes each.
struct RecordCase {
  const char* name;
  std::string record;
  std::vector<std::string> files;
  // Selects the Windows rule under which an owned maintenance program excuses missing owned files.
  bool windows_host;
  const char* message;  // nullptr: accepted
  // How many planted files count toward existing_bytes; 0 for refusals, where no size is checked.
  int counted_files;
};

// Makes gtest print only the case name instead of the whole record.
void PrintTo(const RecordCase& c, std::ostream* out) { *out << c.name; }

// version is inserted as raw JSON, so callers can pass a number such as 2; extra is placed before
// the closing brace and must start with a comma.
std::string Record(const std::string& owned_files, const std::string& version = "\"2.0.0\"",
                   const std::string& extra = "") {
  return R"({"schema_version":1,"product":"ordane-morvel","version":)" + version +
         R"(,"owned_files":)" + owned_files + extra + "}";
}

class InstallRecordReader : public ::testing::Test {
 protected:
  void SetUp() override {
    inspection_.target = scratch_ / "Velmora";
    fs::create_directories(inspection_.target);
  }

  // Writes the record verbatim and gives each listed file the 10 bytes "0123456789", creating its
  // parent folders.
  void Plant(const std::string& record, const std::vector<std::string>& files) {
    WriteFile(inspection_.target / kInstallRecordName, record);
    for (const std::string& file : files) {
      fs::create_directories((inspection_.target / file).parent_path());
      WriteFile(inspection_.target / file, "0123456789");
    }
  }

  // RaisedError hands back the raised error, or one with an empty code when the call returns
  // normally, as the accepted cases rely on.
  PreflightError ReadError(bool windows_host) {
    return RaisedError(
        [&] { ReadInstallRecord(inspection_, vendor::kProduct, windows_host, cancel_); });
  }

  ScratchFolder scratch_;
  PathInspection inspection_;
  std::atomic<bool> cancel_{false};
};

class InstallRecordCases : public InstallRecordReader,
                           public ::testing::WithParamInterface<RecordCase> {};

TEST_P(InstallRecordCases, DecideWhetherTheInstallationIsOurs) {
  const RecordCase& c = GetParam();
  Plant(c.record, c.files);
  const PreflightError error = ReadError(c.windows_host);
  if (c.message == nullptr) {
    ASSERT_EQ(error.code(), "") << error.what();
    EXPECT_EQ(inspection_.installed_version, "2.0.0");
    // The record's own bytes count too: for "Accepted", existing_bytes is the record size plus 2
    // times 10.
    EXPECT_EQ(inspection_.existing_bytes, c.record.size() + 10u * c.counted_files);
  } else {
    EXPECT_EQ(error.code(), "installed-unknown");
    EXPECT_STREQ(error.what(), c.message);
    EXPECT_FALSE(error.retryable());
  }
}

// kOwned and kFiles name the same two files, so a record listing kOwned finds both on disk.
const std::string kOwned = R"(["bin/app","readme.txt"])";
const std::vector<std::string> kFiles = {"bin/app", "readme.txt"};

// Case notes: key order is free but a fifth, misspelled or repeated key is refused; schema_version
// must be the integer 1; an empty or non-list owned_files is refused; "README.TXT" repeats
// "readme.txt" and the upper-case record name is the record itself, both by identity; a folder
// entry or a missing file is refused, except on a Windows host when the listed maintenance program
// exists, where counted_files 2 leaves the missing gone.dll uncounted.
INSTANTIATE_TEST_SUITE_P(
    InstallRecordReader, InstallRecordCases,
    ::testing::Values(
        RecordCase{"Accepted", Record(kOwned), kFiles, false, nullptr, 2},
        RecordCase{
            "KeysInAnyOrder",
            R"({"owned_files":["bin/app"],"version":"2.0.0","product":"ordane-morvel","schema_version":1})",
            {"bin/app"},
            false,
            nullptr,
            1},
        RecordCase{"FifthKey", Record(kOwned, "\"2.0.0\"", R"(,"extra":1)"), kFiles, false,
                   kForeignMessage, 0},
        RecordCase{
            "MisspelledKey",
            R"({"schema_version":1,"produkt":"ordane-morvel","version":"2.0.0","owned_files":["bin/app"]})",
            kFiles, false, kForeignMessage, 0},
        RecordCase{"NotAnObject", "[1,2,3,4]", {}, false, kForeignMessage, 0},
        RecordCase{
            "SchemaTwo",
            R"({"schema_version":2,"product":"ordane-morvel","version":"2.0.0","owned_files":["bin/app"]})",
            kFiles, false, kForeignMessage, 0},
        RecordCase{
            "SchemaFloat",
            R"({"schema_version":1.0,"product":"ordane-morvel","version":"2.0.0","owned_files":["bin/app"]})",
            kFiles, false, kForeignMessage, 0},
        RecordCase{
            "SchemaText",
            R"({"schema_version":"1","product":"ordane-morvel","version":"2.0.0","owned_files":["bin/app"]})",
            kFiles, false, kForeignMessage, 0},
        RecordCase{
            "OtherProduct",
            R"({"schema_version":1,"product":"ordane-morvel-installer-test","version":"2.0.0","owned_files":["bin/app"]})",
            kFiles, false, kForeignMessage, 0},
        RecordCase{"NoOwnedFiles", Record("[]"), kFiles, false, kForeignMessage, 0},
        RecordCase{"OwnedFilesNotAList", Record(R"("bin/app")"), kFiles, false, kForeignMessage, 0},
        RecordCase{"VersionNotText", Record(kOwned, "2"), kFiles, false, kForeignMessage, 0},
        RecordCase{"TwoPartVersion", Record(kOwned, "\"1.2\""), kFiles, false, kRecordMessage, 0},
        RecordCase{"RepeatedKey", Record(kOwned, "\"2.0.0\"", R"(,"product":"ordane-morvel")"),
                   kFiles, false, kForeignMessage, 0},
        RecordCase{"Truncated", Record(kOwned).substr(0, 40), kFiles, false, kForeignMessage, 0},
        RecordCase{"DeeplyNested", Record(Nested(100000, "")), kFiles, false, kForeignMessage, 0},
        RecordCase{"EntryNotText", Record(R"(["bin/app",7])"), kFiles, false, kForeignMessage, 0},
        RecordCase{"EntryClimbsOut", Record(R"(["bin/app","../outside"])"), kFiles, false,
                   kForeignMessage, 0},
        RecordCase{"EntryRepeatedByIdentity",
                   Record(R"(["readme.txt","README.TXT"])"),
                   {"readme.txt", "README.TXT"},
                   false,
                   kForeignMessage,
                   0},
        RecordCase{"EntryNamesTheRecord", Record(R"(["bin/app",".ORDANE-MORVEL-INSTALL.JSON"])"),
                   kFiles, false, kForeignMessage, 0},
        RecordCase{"EntryIsAFolder", Record(R"(["bin"])"), kFiles, false, kForeignMessage, 0},
        RecordCase{"OwnedFileMissing", Record(R"(["bin/app","gone.dll"])"), kFiles, false,
                   kForeignMessage, 0},
        RecordCase{"MissingFileExcusedByMaintenanceProgram",
                   Record(R"(["installer-maintenance.exe","gone.dll","bin/app"])"),
                   {"installer-maintenance.exe", "bin/app"},
                   true,
                   nullptr,
                   2},
        RecordCase{"MaintenanceProgramExcusesOnlyOnWindows",
                   Record(R"(["installer-maintenance.exe","gone.dll","bin/app"])"),
                   {"installer-maintenance.exe", "bin/app"},
                   false,
                   kForeignMessage,
                   0},
        RecordCase{"MaintenanceProgramItselfMissing",
                   Record(R"(["installer-maintenance.exe","bin/app"])"),
                   {"bin/app"},
                   true,
                   kForeignMessage,
                   0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallRecordReader, OwnedFileReachedThroughALinkIsRefused) {
  fs::create_directories(scratch_ / "elsewhere");
  WriteFile(scratch_ / "elsewhere/app", "0123456789");
  const std::vector<std::pair<const char*, std::function<void()>>> plants = {
      {"linked file",
       [&] {
         fs::create_directories(inspection_.target / "bin");
         fs::create_symlink(scratch_ / "elsewhere/app", inspection_.target / "bin/app");
       }},
      {"linked folder",
       [&] { fs::create_symlink(scratch_ / "elsewhere", inspection_.target / "bin"); }},
  };
  for (const auto& [name, plant] : plants) {
    // The target is rebuilt for each case because the loop shares one fixture.
    fs::remove_all(inspection_.target);
    fs::create_directories(inspection_.target);
    // No files are planted, so each plant lambda alone supplies "bin/app".
    Plant(Record(R"(["bin/app"])"), {});
    plant();
    const PreflightError error = ReadError(false);
    EXPECT_EQ(error.code(), "installed-unknown") << name;
    EXPECT_STREQ(error.what(), kRecordMessage) << name;
  }
}

TEST_F(InstallRecordReader, RecordThatIsNoPlainSmallFileCountsAsMissing) {
  const fs::path record = inspection_.target / kInstallRecordName;
  const std::vector<std::pair<const char*, std::function<void()>>> plants = {
      {"absent", [] {}},
      {"link",
       [&] {
         WriteFile(scratch_ / "record", Record(R"(["x"])"));
         fs::create_symlink(scratch_ / "record", record);
       }},
      {"folder", [&] { fs::create_directory(record); }},
      {"pipe", [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0644), 0); }},
      {"over 1 MiB",
       [&] {
         const std::string text = Record(R"(["x"])");
         // 1048577 bytes, one past 1 MiB; the trailing spaces keep the JSON valid, so only the
         // size decides.
         WriteFile(record, text + std::string(1048577 - text.size(), ' '));
       }},
  };
  for (const auto& [name, plant] : plants) {
    fs::remove_all(inspection_.target);
    fs::create_directories(inspection_.target);
    // The folder is not empty, so an unusable record yields the missing-record message rather than
    // a fresh install.
    WriteFile(inspection_.target / "x", "x");
    plant();
    const PreflightError error = ReadError(false);
    EXPECT_EQ(error.code(), "installed-unknown") << name;
    EXPECT_STREQ(error.what(), kMissingMessage) << name;
  }
}

TEST_F(InstallRecordReader, RecordOfExactlyOneMebibyteIsRead) {
  const std::string text = Record(R"(["x"])");
  // Exactly 1048576 bytes is accepted, and existing_bytes adds the 10 bytes of "x".
  Plant(text + std::string(1048576 - text.size(), ' '), {"x"});
  ASSERT_EQ(ReadError(false).code(), "");
  EXPECT_EQ(inspection_.existing_bytes, 1048576u + 10u);
}

TEST_F(InstallRecordReader, CancellationPassesThroughTheOwnedFileList) {
  std::string owned = "[";
  std::vector<std::string> files;
  for (int i = 0; i < 100; ++i) {
    files.push_back("f" + std::to_string(i));
    owned += (i == 0 ? "\"" : ",\"") + files.back() + "\"";
  }
  Plant(Record(owned + "]"), files);
  // With the flag already set, the read must report "cancelled" instead of accepting the 100-file
  // record.
  cancel_ = true;
  const PreflightError error = ReadError(false);
  EXPECT_EQ(error.code(), "cancelled");
  EXPECT_STREQ(error.what(), "已取消预检。");
}

}  // namespace
}  // namespace installer

/*
 * Checks how ReadWorkspaceJournal reads a transaction workspace. It takes the previous version
 * from the journal's "old" record into PathInspection, and adds the size of every file in the
 * workspace to existing_bytes, or raises a PreflightError. The fixture builds the workspace and
 * its stage folder inside a ScratchFolder and works out the target identity the journal must name.
 * Each test writes journal.json or staged files first, then calls ReadError, where an empty code
 * means the read succeeded. The cases cover damaged or oversized journals, links, special files
 * and cancellation part-way through the walk.
 */
#include "preflight/workspace_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/preflight_error.h"
#include "primitives/path_identity.h"
#include "support/cancel_on_open.h"
#include "support/test_helpers.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using test::RaisedError;
using test::ScratchFolder;
using test::WriteFile;

// A workspace folder beside a target, and the target's identity the journal must name.
class WorkspaceJournal : public ::testing::Test {
 protected:
  // The stage folder is created here so tests can write into it directly. The identity comes from
  // TargetLockIdentity of a Velmora path beside the workspace; the "other target" case shows that
  // a journal naming anything else is refused.
  void SetUp() override {
    workspace_ = scratch_ / ".ordane-morvel-0123.transaction";
    fs::create_directories(workspace_ / "stage");
    identity_ = TargetLockIdentity(scratch_ / "Velmora");
  }

  void WriteJournal(const nlohmann::json& journal) {
    WriteFile(workspace_ / "journal.json", journal.dump());
  }

  // Builds the accepted journal shape: schema 1, this fixture's target identity and an "old"
  // record. A null "old" stands for a fresh install with no previous version.
  nlohmann::json Journal(const nlohmann::json& old) const {
    return {{"schema", 1}, {"target", identity_}, {"old", old}};
  }

  // The lambda captures by reference, so each call updates inspection_ in place. Each call also
  // adds to existing_bytes again, which is why tests reset it between reads.
  PreflightError ReadError() {
    return RaisedError([&] { ReadWorkspaceJournal(inspection_, workspace_, identity_, cancel_); });
  }

  ScratchFolder scratch_;
  fs::path workspace_;
  std::string identity_;
  PathInspection inspection_;
  std::atomic<bool> cancel_{false};
};

TEST_F(WorkspaceJournal, PreviousVersionAndEveryFileAreRecorded) {
  WriteJournal(Journal({{"version", "1.5.0"}, {"path", "C:\\Velmora"}}));
  WriteFile(workspace_ / "stage/setup.exe", std::string(2000, 's'));
  // Starting from 5 shows that the read adds to existing_bytes rather than overwriting it: 5 +
  // 2000 staged bytes + the journal's own size.
  inspection_.existing_bytes = 5;
  // The streamed second ReadError runs only if the assertion fails, so on success the bytes are
  // counted once.
  ASSERT_EQ(ReadError().code(), "") << ReadError().what();
  EXPECT_EQ(inspection_.installed_version, "1.5.0");
  // journal.json lies inside the workspace, so its size is counted along with the staged files.
  EXPECT_EQ(inspection_.existing_bytes, 5 + 2000 + fs::file_size(workspace_ / "journal.json"));
}

TEST_F(WorkspaceJournal, FreshInstallOrMissingJournalHasNoPreviousVersion) {
  WriteFile(workspace_ / "stage/a", "abc");
  // With no journal at all the read still succeeds, and it counts the 3 staged bytes.
  ASSERT_EQ(ReadError().code(), "");  // no journal yet
  EXPECT_EQ(inspection_.existing_bytes, 3u);
  WriteJournal(Journal(nullptr));
  // Reset before reading again; otherwise the 3 staged bytes would be counted twice.
  inspection_.existing_bytes = 0;
  ASSERT_EQ(ReadError().code(), "");
  EXPECT_FALSE(inspection_.installed_version);
  EXPECT_EQ(inspection_.existing_bytes, 3 + fs::file_size(workspace_ / "journal.json"));
}

// Every malformed form, from broken syntax to a trailing comment, a string schema or a two-part
// version, must give installed-unknown with the longer message that also asks the user to keep the
// scene.
TEST_F(WorkspaceJournal, DamagedJournalKeepsTheScene) {
  const std::vector<std::pair<const char*, std::string>> journals = {
      {"syntax", "{\"schema\":1,"},
      {"comment", Journal(nullptr).dump() + "/* x */"},
      {"not an object", "[1]"},
      {"schema 2", nlohmann::json({{"schema", 2}, {"target", identity_}, {"old", nullptr}}).dump()},
      {"schema text",
       nlohmann::json({{"schema", "1"}, {"target", identity_}, {"old", nullptr}}).dump()},
      {"other target", nlohmann::json({{"schema", 1}, {"target", "/x"}, {"old", nullptr}}).dump()},
      {"no old", nlohmann::json({{"schema", 1}, {"target", identity_}}).dump()},
      {"old without version", Journal(nlohmann::json::object()).dump()},
      {"old version not text", Journal({{"version", 1}}).dump()},
      {"old version malformed", Journal({{"version", "1.5"}}).dump()},
  };
  // Each case overwrites the same journal.json, and the case name is streamed so a failure shows
  // which one it was.
  for (const auto& [name, text] : journals) {
    WriteFile(workspace_ / "journal.json", text);
    const PreflightError error = ReadError();
    EXPECT_EQ(error.code(), "installed-unknown") << name;
    EXPECT_STREQ(error.what(), "恢复记录无效，请保留现场。") << name;
  }
}

TEST_F(WorkspaceJournal, JournalMustBeAPlainFileOfAtMostFourMebibytes) {
  const fs::path journal = workspace_ / "journal.json";
  std::string text = Journal({{"version", "1.5.0"}}).dump();
  // Padding with spaces keeps the JSON valid, so only the size decides: exactly 4194304 bytes
  // passes, and 4194305 on the next write fails.
  WriteFile(journal, text + std::string(4194304 - text.size(), ' '));
  EXPECT_EQ(ReadError().code(), "");

  WriteFile(journal, text + std::string(4194305 - text.size(), ' '));
  PreflightError error = ReadError();
  EXPECT_EQ(error.code(), "installed-unknown");
  // An oversized journal gets a shorter message than the damaged-content cases.
  EXPECT_STREQ(error.what(), "恢复记录无效。");

  fs::remove(journal);
  fs::create_directory(journal);
  // A folder in the journal's place is refused with the same message as an oversized file.
  EXPECT_STREQ(ReadError().what(), "恢复记录无效。");

  fs::remove(journal);
  WriteFile(scratch_ / "journal-elsewhere", text);
  fs::create_symlink(scratch_ / "journal-elsewhere", journal);
  error = ReadError();
  EXPECT_EQ(error.code(), "path-link");
  // A journal that is a symlink is reported as path-link, not as installed-unknown, even though
  // the linked file's content is valid.
  EXPECT_STREQ(error.what(), "安装目录不能经过符号链接或重解析点。");
}

TEST_F(WorkspaceJournal, LinkedWorkspaceIsRefused) {
  fs::create_symlink(workspace_, scratch_ / "linked.transaction");
  workspace_ = scratch_ / "linked.transaction";
  // The workspace itself reached through a symlink is refused, although the real folder behind it
  // is well formed.
  EXPECT_EQ(ReadError().code(), "path-link");
}

TEST_F(WorkspaceJournal, LinksAndSpecialFilesInsideAreRefused) {
  // The link points at nothing, so it is refused for being a link, not for where it leads.
  fs::create_symlink(scratch_ / "anything", workspace_ / "stage/link");
  PreflightError error = ReadError();
  EXPECT_EQ(error.code(), "cache-invalid");
  EXPECT_STREQ(error.what(), "缓存包含链接或重解析点。");

  // The link is removed first so the read meets only the pipe and reports the special-file
  // message.
  fs::remove(workspace_ / "stage/link");
  ASSERT_EQ(::mkfifo((workspace_ / "stage/pipe").c_str(), 0600), 0);
  error = ReadError();
  EXPECT_EQ(error.code(), "cache-invalid");
  EXPECT_STREQ(error.what(), "缓存包含特殊文件。");
}

// Cancelled from another thread once the walk has reached a folder of many files.
TEST_F(WorkspaceJournal, WalkStopsWhenCancelledWhileItRuns) {
  test::FillFolder(workspace_ / "stage", test::kEntriesOutlastingTheWatcher);
  const test::CancelOnOpen canceller(workspace_ / "stage", cancel_);
  const PreflightError error = ReadError();
  // Asserting fired() first makes a cancellation that never happened show up as such, not as a
  // wrong code.
  ASSERT_TRUE(canceller.fired());
  EXPECT_EQ(error.code(), "cancelled");
}

}  // namespace
}  // namespace installer

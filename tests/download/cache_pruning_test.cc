/*
 * Tests the pruning of the download cache by `PruneObsoleteDownloads`, `RemoveSnapshotDownloads`
 * and `RemoveInstalledDownload`. Each test plants snapshots through a real `DownloadCache`
 * (Prepare, Accept, Write, then Verify or Close), prunes on behalf of target B with a manifest
 * text, and compares `Tree` listings taken before and after. Snapshots of other releases are
 * removed and the live one stays byte for byte. A current-release download of another target is
 * moved into B's folder. Snapshots of a locked or busy target, with a mismatched recorded target,
 * or with anything hostile stay exactly as they were. All state lives in the scratch folder, which
 * holds the cache root and the parents of targets A and B.
 */
#include "download/cache_pruning.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/preflight_error.h"
#include "common/vendor.h"
#include "download/cache_fixture.h"
#include "download/download_cache.h"
#include "primitives/install_path.h"
#include "primitives/target_lock.h"
#include "support/child_process.h"
#include "support/folder_flushes.h"
#include "support/test_helpers.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ArtifactBytes;
using test::ArtifactUrl;
using test::MakePreflight;
using test::ManifestText;
using test::RaisedError;
using test::ReadFile;
using test::WriteFile;

// Every planted release is declared with this size. Plant with `count == kSize` completes and
// verifies the download; any smaller count leaves a partial.
constexpr std::uint64_t kSize = 100;

// `symlink_status` does not follow links, so a link counts as present even when it dangles. The
// error_code overload makes a missing path yield false instead of throwing.
bool Present(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// The quoted ETag a release is planted under, e.g. "1.4.0" gives "\"e-1.4.0\"". It is stored on
// Accept and must come back when a partial resumes.
std::string Tag(const std::string& version) { return "\"e-" + version + "\""; }

class CachePruningTest : public testing::Test {
 public:
  // Both targets have the same leaf name and differ only in their parent folder, A or B. Only
  // those parents are created here.
  CachePruningTest()
      : root_(scratch_ / "cache"),
        a_(scratch_ / "A" / "Velmora企业版.app"),
        b_(scratch_ / "B" / "Velmora企业版.app") {
    fs::create_directories(a_.parent_path());
    fs::create_directories(b_.parent_path());
  }

  // Downloads the first `count` bytes of release `version` for `target`; all of them end up
  // verified in the payload. Returns the snapshot folder.
  fs::path Plant(const fs::path& target, const std::string& version, std::uint64_t count) {
    // The cache is always built for the full kSize artifact, even when fewer bytes are written.
    DownloadCache cache(MakePreflight(root_, target, version, kSize), 0);
    // A freshly planted snapshot has no complete download to reuse, so Prepare returns false.
    EXPECT_FALSE(cache.Prepare(cancel_));
    // A 200 answer carrying the version's tag; the cache records that tag with the download.
    cache.Accept(DownloadResponse{200, ArtifactUrl(version), "", "", Tag(version), ""},
                 ArtifactUrl(version));
    const std::string bytes = ArtifactBytes(0, count);
    cache.Write(bytes.data(), bytes.size());
    // Only a complete download is verified. A shorter one is closed and stays under partials,
    // which gives the five entries counted in the first test.
    if (count == kSize) {
      cache.Verify(cancel_);
    } else {
      cache.Close();
    }
    // The record sits at <snapshot>/records/0.json, so two `parent_path` calls give the snapshot
    // folder.
    return cache.record_path().parent_path().parent_path();
  }

  // Only the target and the cache folder of the inspection are filled in. The manifest text of
  // `version` (default "1.4.0") decides which release counts as current.
  void Prune(const fs::path& target, const std::string& version = "1.4.0") {
    PathInspection inspection;
    inspection.target = target;
    inspection.cache_directory = root_;
    PruneObsoleteDownloads(inspection, ManifestText(version), cancel_, vendor::kProduct);
  }

  // Everything below `folder` (links not followed): type, link count and content; folders
  // only when `with_folders` is set.
  static std::map<std::string, std::string> Tree(const fs::path& folder, bool with_folders = true) {
    // Keys are paths relative to `folder`; each value is "mode/nlink:" followed by the link target
    // or the file content. Including `st_nlink` lets a comparison catch a hard link that is added
    // or dropped.
    std::map<std::string, std::string> tree;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
      // lstat describes a link itself rather than what it points to.
      struct stat status {};
      ::lstat(entry.path().c_str(), &status);
      // Skipping folders lets a comparison ignore empty folders that pruning is allowed to remove.
      if (S_ISDIR(status.st_mode) && !with_folders) continue;
      std::string& line = tree[fs::relative(entry.path(), folder).string()];
      line = std::to_string(status.st_mode) + "/" + std::to_string(status.st_nlink) + ":";
      if (S_ISLNK(status.st_mode)) line += fs::read_symlink(entry.path()).string();
      if (S_ISREG(status.st_mode)) line += ReadFile(entry.path());
    }
    return tree;
  }

  // This member is declared first, so it is constructed before root_, a_ and b_, whose
  // initializers depend on it.
  test::ScratchFolder scratch_;
  fs::path root_;
  fs::path a_;
  fs::path b_;
  // Passed to Prepare, Verify and the pruning calls. Only StopsWhenCancelled sets it.
  std::atomic<bool> cancel_{false};
};

TEST_F(CachePruningTest, RemovesOtherReleasesAndKeepsTheLiveSnapshot) {
  // Three releases for B: 1.2.0 and 1.4.0 as 10-byte partials, and 1.3.0 complete.
  const fs::path older = Plant(b_, "1.2.0", 10);
  const fs::path old = Plant(b_, "1.3.0", kSize);
  const fs::path live = Plant(b_, "1.4.0", 10);
  const auto before = Tree(live);
  ASSERT_EQ(before.size(), 5u) << "partials/0, records/0.json and three folders";

  // With 1.4.0 current, both other releases go whether they are partial or complete.
  Prune(b_);
  EXPECT_FALSE(Present(older));
  EXPECT_FALSE(Present(old));
  EXPECT_EQ(Tree(live), before);
  EXPECT_TRUE(Present(live / "payload"));
}

TEST_F(CachePruningTest, IgnoresRecordsWithOddNamesAndCleansTheRest) {
  const fs::path old = Plant(b_, "1.3.0", kSize);
  const std::string record = ReadFile(old / "records" / "0.json");
  // None of these names is a plain index followed by ".json"; the leading zero of "01.json" makes
  // it odd too.
  for (const char* odd : {"01.json", "1.txt", "x.json", ".json", "0.json.tmp"}) {
    WriteFile(old / "records" / odd, record);
  }
  Prune(b_);
  // Only the proper record 0.json is removed, together with the payload and partial it described.
  // The odd files are neither read as records nor deleted.
  EXPECT_FALSE(Present(old / "records" / "0.json"));
  EXPECT_FALSE(Present(old / "payload")) << "emptied and removed";
  EXPECT_FALSE(Present(old / "partials"));
  for (const char* odd : {"01.json", "1.txt", "x.json", ".json", "0.json.tmp"}) {
    EXPECT_EQ(ReadFile(old / "records" / odd), record) << odd;
  }
}

TEST_F(CachePruningTest, MovesACurrentReleaseDownloadToTheNewTarget) {
  // Each round starts from an empty cache: first with a 10-byte partial, then with a complete
  // download.
  for (const std::uint64_t count : {std::uint64_t{10}, kSize}) {
    fs::remove_all(root_);
    // The download belongs to target A, while the prune runs for B.
    const fs::path from = Plant(a_, "1.4.0", count);
    Prune(b_);
    EXPECT_FALSE(Present(from)) << count;

    DownloadCache cache(MakePreflight(root_, b_, "1.4.0", kSize), 0);
    // After the move, B's own cache finds the record at its own path. The record carries B's
    // identity, the target path is rewritten to b_, and all `count` bytes are reusable.
    const std::optional<CacheRecord> record = ReadCacheRecord(cache.record_path());
    ASSERT_TRUE(record) << count;
    EXPECT_EQ(record->identity, cache.identity());
    EXPECT_EQ(record->target_path, b_.string());
    EXPECT_EQ(cache.ReusableBytes(), count);
    if (count == kSize) {
      // A moved complete download needs no further transfer, so Prepare returns true.
      EXPECT_TRUE(cache.Prepare(cancel_));
      continue;
    }
    // The partial resumes for the new target with the tag it was downloaded under.
    ASSERT_FALSE(cache.Prepare(cancel_));
    EXPECT_EQ(cache.written(), count);
    EXPECT_EQ(cache.etag(), Tag("1.4.0"));
    // The rest of the 100 bytes: the range starts at the 10 bytes already held, and 100 − 10 = 90
    // is the length.
    cache.Accept(
        DownloadResponse{206, ArtifactUrl("1.4.0"), "bytes 10-99/100", "90", Tag("1.4.0"), ""},
        ArtifactUrl("1.4.0"));
    const std::string rest = ArtifactBytes(count, kSize);
    cache.Write(rest.data(), rest.size());
    EXPECT_EQ(cache.Verify(cancel_), kSize);
  }
}

// Moved bytes and their new record must survive a power cut in their new folders.
TEST_F(CachePruningTest, FlushesTheFoldersOfAMovedDownload) {
  // The prune runs in a child process so that its renames and folder flushes can be traced.
  Plant(a_, "1.4.0", 10);
  const std::string trace = test::TraceRenamesAndFlushes(
      scratch_ / "prune.trace", {VELMORA_CACHE_CHILD, "prune", root_.string(), b_.string()});
  DownloadCache cache(MakePreflight(root_, b_, "1.4.0", kSize), 0);
  // The folders that received the partial "0" and the record "0.json" must each be flushed after
  // the rename into them.
  EXPECT_TRUE(test::FolderFlushedAfterRename(trace, "0", cache.partial_path().parent_path()))
      << trace;
  EXPECT_TRUE(test::FolderFlushedAfterRename(trace, "0.json", cache.record_path().parent_path()))
      << trace;
  // The bytes moved by the child are visible to B's cache.
  EXPECT_EQ(cache.ReusableBytes(), 10u);
}

// A record save killed between creating and renaming its temporary leaves it behind.
TEST_F(CachePruningTest, RemovesAnObsoleteSnapshotWithTheTemporaryOfAnInterruptedSave) {
  // Unlike the odd names kept in the earlier test, a dot-prefixed temporary holding truncated JSON
  // does not keep the obsolete snapshot from being removed.
  const fs::path old = Plant(b_, "1.3.0", kSize);
  WriteFile(old / "records" / ".0.json.Ab9xYz", "{\"etag\":");
  Prune(b_);
  EXPECT_FALSE(Present(old));
}

// B already holds 20 bytes of its own. A's 10-byte copy is deleted instead of being moved over
// them, and B's tree stays identical.
TEST_F(CachePruningTest, KeepsTheNewTargetsOwnBytesAndDropsTheOtherCopy) {
  const fs::path from = Plant(a_, "1.4.0", 10);
  const fs::path live = Plant(b_, "1.4.0", 20);
  const auto before = Tree(live);
  Prune(b_);
  EXPECT_FALSE(Present(from));
  EXPECT_EQ(Tree(live), before);
}

// A snapshot of target A whose folders must stay exactly as they are while B is pruned.
class BusyTargetTest : public CachePruningTest {
 protected:
  // Plants an obsolete and a current snapshot for A and prunes for B. Whatever makes A busy must
  // already be set up by the caller. Neither snapshot may change, and B may not receive A's
  // current download.
  void ExpectUntouched(const std::string& why) {
    const fs::path old = Plant(a_, "1.3.0", kSize);
    const fs::path current = Plant(a_, "1.4.0", 10);
    const auto old_before = Tree(old);
    const auto current_before = Tree(current);
    Prune(b_);
    EXPECT_EQ(Tree(old), old_before) << why;
    EXPECT_EQ(Tree(current), current_before) << why;
    EXPECT_EQ(DownloadCache(MakePreflight(root_, b_, "1.4.0", kSize), 0).ReusableBytes(), 0u)
        << why;
  }

  // Rewrites the target path of records/0.json in every snapshot under the downloads base; nullopt
  // writes a record without one. This assumes every snapshot has a readable record 0.json.
  void RewriteTargetPaths(const std::optional<std::string>& target_path) {
    for (const fs::directory_entry& snapshot : fs::directory_iterator(DownloadsBase(root_))) {
      const fs::path path = snapshot.path() / "records" / "0.json";
      CacheRecord record = *ReadCacheRecord(path);
      record.target_path = target_path;
      WriteCacheRecord(path, record);
    }
  }
};

TEST_F(BusyTargetTest, LeavesATargetLockedByAnotherInstallerAlone) {
  {
    // The child process locks A and prints "locked" once it holds the lock. The lock lasts until
    // the block ends and the holder is destroyed.
    test::ChildProcess holder({VELMORA_CACHE_CHILD, "hold", a_.string()});
    ASSERT_TRUE(holder.WaitForStdout("locked", 20s)) << holder.out();
    ExpectUntouched("locked by another process");
  }
  // Once that installer is gone its snapshots are fair game.
  Prune(b_);
  const DownloadCache moved(MakePreflight(root_, b_, "1.4.0", kSize), 0);
  EXPECT_EQ(moved.ReusableBytes(), 10u);
  // Counting with a default-constructed end iterator gives the number of snapshot folders left.
  const auto left = std::distance(fs::directory_iterator(DownloadsBase(root_)), {});
  EXPECT_EQ(left, 1) << "only the moved download is left, in B's folder";
}

TEST_F(BusyTargetTest, LeavesATargetLockedInThisProcessAlone) {
  // A lock held by the pruning process itself also keeps A's snapshots untouched.
  const TargetLock lock(a_);
  ExpectUntouched("locked here");
}

TEST_F(BusyTargetTest, LeavesATargetWithAnUnfinishedInstallAlone) {
  // The mere presence of A's install workspace marks A as busy.
  fs::create_directory(InstallWorkspace(a_, vendor::kProduct));
  ExpectUntouched("workspace");
}

TEST_F(BusyTargetTest, LeavesSnapshotsWhoseRecordedTargetDoesNotMatchAlone) {
  const fs::path other = scratch_ / "C" / "Velmora企业版.app";
  // L is a link to A, so L/Velmora企业版.app reaches the same folder as a_ but through a different
  // path string.
  fs::create_directory_symlink(scratch_ / "A", scratch_ / "L");
  const std::vector<std::optional<std::string>> paths = {
      other.string(),                                   // another folder than the digest names
      "A/Velmora企业版.app",                            // relative
      (scratch_ / "L" / "Velmora企业版.app").string(),  // A, but through a link
      "",
  };
  // Each path differs from the exact absolute target the snapshots were planted for. Pruning for B
  // must then neither delete nor move those snapshots.
  for (const auto& target_path : paths) {
    fs::remove_all(root_);
    const fs::path old = Plant(a_, "1.3.0", kSize);
    const fs::path current = Plant(a_, "1.4.0", 10);
    RewriteTargetPaths(target_path);
    const auto old_before = Tree(old);
    const auto current_before = Tree(current);
    Prune(b_);
    EXPECT_EQ(Tree(old), old_before) << *target_path;
    EXPECT_EQ(Tree(current), current_before) << *target_path;
  }
  // A record without a target path names no target either.
  fs::remove_all(root_);
  const fs::path old = Plant(a_, "1.3.0", kSize);
  // Only the obsolete snapshot is planted in this last case.
  RewriteTargetPaths(std::nullopt);
  const auto before = Tree(old);
  Prune(b_);
  EXPECT_EQ(Tree(old), before);
}

TEST_F(CachePruningTest, PrunesNothingWhileTheCurrentTargetHasAnUnfinishedInstall) {
  const fs::path old = Plant(b_, "1.3.0", kSize);
  const fs::path other = Plant(a_, "1.2.0", kSize);
  const fs::path workspace = InstallWorkspace(b_, vendor::kProduct);
  // The workspace is first a real folder and then a dangling link. Either way it blocks every
  // removal, including the snapshot of target A.
  for (const bool link : {false, true}) {
    if (link) {
      // fs::remove only succeeds here because the workspace folder is empty.
      fs::remove(workspace);
      fs::create_symlink("/nowhere", workspace);
    } else {
      fs::create_directory(workspace);
    }
    Prune(b_);
    EXPECT_TRUE(Present(old / "payload" / "Velmora-1.3.0.dmg")) << link;
    EXPECT_TRUE(Present(other / "payload" / "Velmora-1.2.0.dmg")) << link;
  }
}

class HostileCacheTest : public CachePruningTest {
 public:
  // A complete 1.3.0 download for B, which an ordinary prune for 1.4.0 would delete.
  fs::path OldSnapshot() { return Plant(b_, "1.3.0", kSize); }

  // An old snapshot whose record carries an edited identity.
  fs::path EditedIdentity(const std::function<void(nlohmann::json&)>& edit) {
    const fs::path old = OldSnapshot();
    CacheRecord record = *ReadCacheRecord(old / "records" / "0.json");
    nlohmann::json identity = nlohmann::json::parse(record.identity);
    edit(identity);
    record.identity = identity.dump();
    WriteCacheRecord(old / "records" / "0.json", record);
    return old;
  }

  // A folder outside the cache root, used as the destination of moved folders and links.
  fs::path Elsewhere() { return scratch_ / "elsewhere"; }
};

// Builds a hostile cache below the root and returns the folder that must stay unchanged.
struct HostileCase {
  const char* name;
  // Receives the fixture; the folder it returns is the one compared before and after.
  std::function<fs::path(HostileCacheTest&)> build;
};

TEST_F(HostileCacheTest, LeavesWhatItCannotTrustUntouched) {
  using json = nlohmann::json;
  const std::vector<HostileCase> cases = {
      {"base_is_a_link",
       [](HostileCacheTest& self) {
         self.OldSnapshot();
         // The whole downloads base is moved out and replaced by a link, so the real folder
         // elsewhere is the one checked.
         fs::rename(DownloadsBase(self.root_), self.Elsewhere());
         fs::create_directory_symlink(self.Elsewhere(), DownloadsBase(self.root_));
         return self.Elsewhere();
       }},
      {"snapshot_is_a_link",
       [](HostileCacheTest& self) {
         const fs::path old = self.OldSnapshot();
         fs::rename(old, self.Elsewhere());
         fs::create_directory_symlink(self.Elsewhere(), old);
         return self.Elsewhere();
       }},
      {"records_is_a_link",
       [](HostileCacheTest& self) {
         const fs::path old = self.OldSnapshot();
         // Here the compared folder is the downloads base that contains the snapshot.
         fs::rename(old / "records", self.Elsewhere());
         fs::create_directory_symlink(self.Elsewhere(), old / "records");
         return old.parent_path();
       }},
      {"snapshot_name_not_a_digest",
       [](HostileCacheTest& self) {
         const fs::path old = self.OldSnapshot();
         fs::rename(old, old.parent_path() / "old-release");
         return old.parent_path();
       }},
      {"snapshot_name_in_upper_case",
       [](HostileCacheTest& self) {
         const fs::path old = self.OldSnapshot();
         std::string name = old.filename().string();
         // The toupper pass changes only letters, so the digest stays the same apart from its
         // case.
         for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         fs::rename(old, old.parent_path() / name);
         return old.parent_path();
       }},
      {"partial_hard_linked",
       [](HostileCacheTest& self) {
         const fs::path old = self.Plant(self.b_, "1.3.0", 10);
         // The partial gets a second name outside the cache, which raises its link count to 2.
         fs::create_hard_link(old / "partials" / "0", self.scratch_ / "second-name");
         return old.parent_path();
       }},
      {"payload_place_holds_a_fifo",
       [](HostileCacheTest& self) {
         const fs::path old = self.Plant(self.b_, "1.3.0", 10);
         // The partial is removed, so the FIFO is the only thing left where the artifact would be.
         fs::remove(old / "partials" / "0");
         ::mkfifo((old / "payload" / "Velmora-1.3.0.dmg").c_str(), 0600);
         return old.parent_path();
       }},
      {"payload_place_holds_a_folder",
       [](HostileCacheTest& self) {
         const fs::path old = self.OldSnapshot();
         fs::remove(old / "payload" / "Velmora-1.3.0.dmg");
         fs::create_directory(old / "payload" / "Velmora-1.3.0.dmg");
         return old.parent_path();
       }},
      {"record_hard_linked",
       [](HostileCacheTest& self) {
         const fs::path old = self.OldSnapshot();
         fs::create_hard_link(old / "records" / "0.json", self.scratch_ / "second-name");
         return old.parent_path();
       }},
      {"schema_2",
       [](HostileCacheTest& self) {
         // Each edit below breaks a single member of the identity: schema, bytes, sha256, version,
         // url, name, format, an extra or a missing member, arch or target.
         return self.EditedIdentity([](json& j) { j["schema"] = 2; });
       }},
      {"schema_as_float",
       [](HostileCacheTest& self) {
         return self.EditedIdentity([](json& j) { j["schema"] = 1.0; });
       }},
      {"bytes_0",
       [](HostileCacheTest& self) { return self.EditedIdentity([](json& j) { j["bytes"] = 0; }); }},
      {"bytes_negative",
       [](HostileCacheTest& self) {
         return self.EditedIdentity([](json& j) { j["bytes"] = -1; });
       }},
      {"bytes_as_text",
       [](HostileCacheTest& self) {
         return self.EditedIdentity([](json& j) { j["bytes"] = "100"; });
       }},
      {"sha256_upper_case",
       [](HostileCacheTest& self) {
         return self.EditedIdentity([](json& j) { j["sha256"] = std::string(64, 'A'); });
       }},
      {"version_two_parts",
       [](HostileCacheTest& self) {
         return self.EditedIdentity([](json& j) { j["version"] = "1.3"; });
       }},
      {"url_of_another_name",
       [](HostileCacheTest& self) {
         return self.EditedIdentity([](json& j) { j["url"] = ArtifactUrl("1.3.0") + "x"; });
       }},
      {"name_outside_the_cache",
       [](HostileCacheTest& self) {
         return self.EditedIdentity([](json& j) {
           // The name and the url try to reach the victim file outside the cache through "../"
           // steps.
           j["name"] = "../../../victim.dmg";
           j["url"] = "https://downloads.kestrana.com/../../../victim.dmg";
         });
       }},
      {"role_of_another_format",
       [](HostileCacheTest& self) {
         return self.EditedIdentity([](json& j) { j["format"] = "nsis"; });
       }},
      {"thirteenth_member",
       [](HostileCacheTest& self) { return self.EditedIdentity([](json& j) { j["x"] = ""; }); }},
      {"missing_member",
       [](HostileCacheTest& self) {
         return self.EditedIdentity([](json& j) { j.erase("role"); });
       }},
      {"key_of_another_folder",
       [](HostileCacheTest& self) {
         return self.EditedIdentity([](json& j) { j["arch"] = "x86_64"; });
       }},
      {"target_not_a_digest",
       [](HostileCacheTest& self) {
         return self.EditedIdentity([](json& j) { j["target"] = "../../etc"; });
       }},
      {"identity_not_json",
       [](HostileCacheTest& self) {
         const fs::path old = self.OldSnapshot();
         // The identity "{" cannot be parsed as JSON at all.
         WriteCacheRecord(old / "records" / "0.json", CacheRecord{"{", Tag("1.3.0"), ""});
         return old.parent_path();
       }},
  };
  for (const HostileCase& hostile : cases) {
    // Each case starts clean: no cache, no outside folder, no second hard link, and a fresh victim
    // file.
    fs::remove_all(root_);
    fs::remove_all(Elsewhere());
    fs::remove(scratch_ / "second-name");
    WriteFile(scratch_ / "victim.dmg", "victim");
    const fs::path kept = hostile.build(*this);
    // Folders left empty by the cleanup of other records may go; no file, link or FIFO does.
    const auto before = Tree(kept, false);
    Prune(b_);
    EXPECT_EQ(Tree(kept, false), before) << hostile.name;
    // The victim file outside the cache must keep its content.
    EXPECT_EQ(ReadFile(scratch_ / "victim.dmg"), "victim") << hostile.name;
  }
}

TEST_F(CachePruningTest, StopsWhenCancelled) {
  const fs::path old = Plant(b_, "1.3.0", kSize);
  const auto before = Tree(old);
  // Cancellation is requested before pruning starts.
  cancel_ = true;
  const PreflightError error = RaisedError([&] { Prune(b_); });
  EXPECT_EQ(error.code(), "cancelled");
  EXPECT_STREQ(error.what(), "已取消下载校验。");
  EXPECT_FALSE(error.retryable());
  // The cancelled prune leaves the obsolete snapshot exactly as it was.
  EXPECT_EQ(Tree(old), before);
}

TEST_F(CachePruningTest, RemovesTheDownloadOfAnInstalledRelease) {
  const fs::path installed = Plant(b_, "1.4.0", kSize);
  const fs::path old = Plant(b_, "1.3.0", kSize);
  const fs::path other = Plant(a_, "1.4.0", kSize);
  const auto old_before = Tree(old);
  const auto other_before = Tree(other);
  const PreflightResult preflight = MakePreflight(root_, b_, "1.4.0", kSize);

  // Nothing happens without absolute paths and a manifest text.
  RemoveSnapshotDownloads("cache", b_, preflight.manifest_text, preflight.package);
  RemoveSnapshotDownloads(root_, "B/Velmora企业版.app", preflight.manifest_text, preflight.package);
  RemoveSnapshotDownloads(root_, b_, "", preflight.package);
  // An artifact name that is no file name is never used as one.
  ReleasePackage renamed = preflight.package;
  renamed.files[0].name = "../Velmora-1.4.0.dmg";
  RemoveSnapshotDownloads(root_, b_, preflight.manifest_text, renamed);
  EXPECT_TRUE(Present(installed / "payload" / "Velmora-1.4.0.dmg"));

  // Only B's snapshot of the installed 1.4.0 goes; B's 1.3.0 and A's 1.4.0 keep every entry.
  RemoveInstalledDownload(preflight);
  EXPECT_FALSE(Present(installed));
  EXPECT_EQ(Tree(old), old_before);
  EXPECT_EQ(Tree(other), other_before);
}

}  // namespace
}  // namespace installer

/*
 * Tests InspectPaths, which turns a chosen install location and download-cache folder into a
 * PathInspection: the target bundle path, volume identities for install, cache and temp, the size
 * and version of any existing install, and whether elevation is needed. It raises a non-retryable
 * PreflightError, except for an unusable temporary folder, whose code and message name the
 * problem. The fixture makes a scratch Applications folder and inspects for a macOS host by
 * default. Table cases plant links, files, closed or shared folders and foreign content. Other
 * tests cover other users' ownership and access lists, read-only parents, cancellation, pruning
 * against a pinned manifest, Windows-host locations and CheckInstalledVersion.
 */
#include "preflight/path_inspection.h"

#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>

#include "common/preflight_error.h"
#include "common/vendor.h"
#include "download/cache_fixture.h"
#include "download/download_cache.h"
#include "primitives/install_path.h"
#include "primitives/path_identity.h"
#include "primitives/volume_space.h"
#include "support/bundle_fixture.h"
#include "support/cancel_on_open.h"
#include "support/other_user.h"
#include "support/test_helpers.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using test::RaisedError;
using test::RunningAsRoot;
using test::ScratchFolder;
using test::WriteFile;

const Host kMacHost{"macos", "x86_64", "14.0"};

// A scratch "Applications" location and a cache directory beside it (not created yet).
class InspectPathsTest : public ::testing::Test {
 protected:
  // The cache folder is deliberately left uncreated, so a fresh cache is the default case.
  void SetUp() override {
    apps_ = scratch_ / "Applications";
    cache_ = scratch_ / "cache";
    // The path InspectPaths places the target at for a macOS host, as the first test checks.
    bundle_ = apps_ / "Velmora企业版.app";
    fs::create_directory(apps_);
  }

  PathInspection Inspect(const std::string& location, const fs::path& cache,
                         const Host& host = kMacHost) {
    // The last argument is the manifest text; empty here, while the pruning test shows that a
    // pinned manifest prunes other releases.
    return InspectPaths(location, cache, host, cancel_, vendor::kProduct, "");
  }
  PathInspection Inspect() { return Inspect(apps_.native(), cache_); }

  PreflightError InspectError(const std::string& location, const fs::path& cache,
                              const Host& host = kMacHost) {
    return RaisedError([&] { Inspect(location, cache, host); });
  }

  ScratchFolder scratch_;
  fs::path apps_;
  fs::path cache_;
  fs::path bundle_;
  std::atomic<bool> cancel_{false};
};

TEST_F(InspectPathsTest, FreshInstallDescribesTargetCacheAndVolumes) {
  // Repeated and trailing separators, and a cache folder that does not exist yet.
  const PathInspection inspection = Inspect(apps_.native() + "//", cache_.native() + "/");
  EXPECT_EQ(inspection.target, bundle_);
  EXPECT_EQ(inspection.cache_directory, cache_);
  // The cache folder does not exist yet, so its volume is that of its nearest existing parent, the
  // scratch folder.
  EXPECT_EQ(inspection.install_volume.id, InspectVolume(apps_).id);
  EXPECT_EQ(inspection.cache_volume.id, InspectVolume(scratch_.path()).id);
  const VolumeSpace temp = InspectVolume("/tmp");
  EXPECT_EQ(inspection.temp_volume.id, temp.id);
  EXPECT_EQ(inspection.temp_volume.mount_point, temp.mount_point);
  EXPECT_FALSE(inspection.install_volume.id.empty());
  EXPECT_EQ(inspection.existing_bytes, 0u);
  EXPECT_FALSE(inspection.installed_version);
  EXPECT_FALSE(inspection.needs_elevation);
}

TEST_F(InspectPathsTest, MissingTailAndEmptyBundleAreFreshInstalls) {
  PathInspection inspection = Inspect((apps_ / "new/deeper").native(), cache_);
  EXPECT_EQ(inspection.target, apps_ / "new/deeper/Velmora企业版.app");
  // The target is derived for a missing tail, yet the inspection itself creates no folder.
  EXPECT_FALSE(fs::exists(apps_ / "new"));  // inspection creates nothing

  // An existing but empty bundle still counts as a fresh install with nothing to count.
  fs::create_directory(bundle_);
  inspection = Inspect();
  EXPECT_FALSE(inspection.installed_version);
  EXPECT_EQ(inspection.existing_bytes, 0u);
}

TEST_F(InspectPathsTest, CancelledBeforeAnythingIsRead) {
  cancel_ = true;
  PreflightError error = InspectError(apps_.native(), cache_);
  EXPECT_EQ(error.code(), "cancelled");
  EXPECT_STREQ(error.what(), "已取消预检。");
  EXPECT_FALSE(error.retryable());
  // The location is judged first.
  error = InspectError("Applications", cache_);
  EXPECT_EQ(error.code(), "path-invalid");
}

struct RefusalCase {
  const char* name;
  // Prepares the scratch folder; returns the location and cache directory to inspect.
  std::function<std::pair<std::string, fs::path>(const fs::path& scratch)> plant;
  const char* code;
  std::string message;  // empty: the cache-link message for the cache directory as written
  // Permission-based cases are skipped under root, which ignores mode bits.
  bool needs_ordinary_user = false;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class InspectRefusal : public InspectPathsTest,
                       public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(InspectRefusal, NamesTheProblem) {
  const RefusalCase& c = GetParam();
  if (c.needs_ordinary_user && RunningAsRoot()) GTEST_SKIP() << "root ignores permissions";
  // Each plant receives the scratch path and returns the location and cache to inspect.
  const auto [location, cache] = c.plant(scratch_.path());
  const PreflightError error = InspectError(location, cache);
  EXPECT_EQ(error.code(), c.code);
  // An empty case message means the cache-link message, which embeds the cache path exactly as
  // passed.
  const std::string message =
      c.message.empty() ? "下载缓存目录 " + cache.native() +
                              " 经过符号链接或目录联接。请点击重试，选择“更换下载缓存目录”。"
                        : c.message;
  EXPECT_EQ(error.what(), message);
  EXPECT_FALSE(error.retryable());
}

const std::string kPathLink = "安装目录不能经过符号链接或重解析点。";
const std::string kOpenToOthers =
    "安装目录或其上级目录属于其他用户或可被其他用户修改，请选择其他安装目录。";
const std::string kNesting = "缓存与产品目录不能互相嵌套。";
const std::string kNotFolder = "路径中的已有组件不是目录。";

// The normal location and a not-yet-created cache beside it.
std::pair<std::string, fs::path> Default(const fs::path& scratch) {
  return {(scratch / "Applications").native(), scratch / "cache"};
}

fs::path Bundle(const fs::path& scratch) { return scratch / "Applications/Velmora企业版.app"; }

// Links on the way, at the location or at the bundle give "path-link"; a file where a folder is
// needed gives "path-invalid"; a closed folder above or at the bundle gives "path-inaccessible"
// with messages for the stage reached; a relative, linked, unwritable or nested cache gives
// "cache-invalid" or "cache-unwritable"; content without a valid record or another product's
// bundle gives "installed-unknown"; and folders others may write give "path-permission".
INSTANTIATE_TEST_SUITE_P(
    InspectPathsTest, InspectRefusal,
    ::testing::Values(
        RefusalCase{"ParentIsLink",
                    [](const fs::path& s) {
                      fs::create_symlink(s / "Applications", s / "linked");
                      return std::pair{(s / "linked/Sub").native(), s / "cache"};
                    },
                    "path-link", kPathLink},
        RefusalCase{"LocationIsLink",
                    [](const fs::path& s) {
                      fs::create_symlink(s / "Applications", s / "linked");
                      // The trailing slash still names the link itself as the location, and it is
                      // caught.
                      return std::pair{(s / "linked/").native(), s / "cache"};
                    },
                    "path-link", kPathLink},
        RefusalCase{"BundleIsLink",
                    [](const fs::path& s) {
                      fs::create_directory(s / "real");
                      fs::create_symlink(s / "real", Bundle(s));
                      return Default(s);
                    },
                    "path-link", kPathLink},
        RefusalCase{"BundleIsFile",
                    [](const fs::path& s) {
                      WriteFile(Bundle(s), "x");
                      return Default(s);
                    },
                    "path-invalid", kNotFolder},
        RefusalCase{"FileOnTheWay",
                    [](const fs::path& s) {
                      WriteFile(s / "file", "x");
                      return std::pair{(s / "file/Sub").native(), s / "cache"};
                    },
                    "path-invalid", kNotFolder},
        RefusalCase{"RelativeLocation",
                    [](const fs::path& s) {
                      // A relative location is refused before its cache is examined.
                      return std::pair{std::string("Applications"), s};
                    },
                    "path-invalid", "请选择绝对目录，不能安装到文件系统根目录。"},
        RefusalCase{"ClosedFolderOnTheWay",
                    [](const fs::path& s) {
                      fs::create_directory(s / "closed");
                      ::chmod((s / "closed").c_str(), 0);
                      // Mode 0 on a folder above the target stops its attributes being read.
                      return std::pair{(s / "closed/Apps").native(), s / "cache"};
                    },
                    "path-inaccessible", "无法读取目录属性。", true},
        RefusalCase{"ClosedBundle",
                    [](const fs::path& s) {
                      fs::create_directory(Bundle(s));
                      ::chmod(Bundle(s).c_str(), 0);
                      // Here the bundle itself is closed, so the failure comes later, while
                      // reading its space, permissions and files.
                      return Default(s);
                    },
                    "path-inaccessible", "无法读取安装目录或缓存的空间、权限和文件信息。", true},
        RefusalCase{"RelativeCache",
                    [](const fs::path& s) {
                      return std::pair{(s / "Applications").native(), fs::path("cache")};
                    },
                    "cache-invalid", "缓存目录必须是绝对路径。"},
        RefusalCase{"CacheThroughLink",
                    [](const fs::path& s) {
                      fs::create_directory(s / "real");
                      fs::create_symlink(s / "real", s / "linked");
                      // Echoed exactly as written, separators and all.
                      return std::pair{(s / "Applications").native(),
                                       fs::path((s / "linked").native() + "//cache/")};
                    },
                    "cache-invalid", ""},
        RefusalCase{"CacheIsLink",
                    [](const fs::path& s) {
                      fs::create_directory(s / "real");
                      fs::create_symlink(s / "real", s / "cache");
                      return Default(s);
                    },
                    "cache-invalid", ""},
        RefusalCase{"CacheUnwritable",
                    [](const fs::path& s) {
                      fs::create_directory(s / "readonly");
                      ::chmod((s / "readonly").c_str(), 0555);
                      // The cache does not exist and its read-only parent cannot take it.
                      return std::pair{(s / "Applications").native(), s / "readonly/cache"};
                    },
                    "cache-unwritable", "下载缓存目录不可写。", true},
        RefusalCase{"CacheInsideBundle",
                    [](const fs::path& s) {
                      // Nesting is checked both ways and for equality, in this and the next two
                      // cases.
                      return std::pair{(s / "Applications").native(), Bundle(s) / "cache"};
                    },
                    "cache-invalid", kNesting},
        RefusalCase{"CacheIsBundle",
                    [](const fs::path& s) {
                      return std::pair{(s / "Applications").native(), Bundle(s)};
                    },
                    "cache-invalid", kNesting},
        RefusalCase{"BundleInsideCache",
                    [](const fs::path& s) {
                      return std::pair{(s / "Applications").native(), s / "Applications"};
                    },
                    "cache-invalid", kNesting},
        // Identities fold letter case, as the platform's file systems compare names.
        RefusalCase{"CacheInsideBundleByIdentity",
                    [](const fs::path& s) {
                      // The upper-case folders need not exist; the nesting is found by comparing
                      // identities.
                      return std::pair{(s / "Applications").native(),
                                       s / "APPLICATIONS/velmora企业版.APP/cache"};
                    },
                    "cache-invalid", kNesting},
        RefusalCase{"DownloadsFolderIsLink",
                    [](const fs::path& s) {
                      fs::create_directories(s / "real");
                      fs::create_directories(s / "cache");
                      // The downloads folder inside the cache is a link, refused even though the
                      // cache itself is a real folder.
                      fs::create_symlink(s / "real", s / "cache/downloads-v1");
                      return Default(s);
                    },
                    "cache-invalid", "下载缓存目录不能是链接或重解析点。"},
        RefusalCase{"ForeignContent",
                    [](const fs::path& s) {
                      fs::create_directory(Bundle(s));
                      WriteFile(Bundle(s) / "notes.txt", "mine");
                      return Default(s);
                    },
                    "installed-unknown",
                    "安装目录已有内容，但缺少有效的产品安装记录。请选择空目录。"},
        RefusalCase{"DamagedInstallRecord",
                    [](const fs::path& s) {
                      fs::create_directory(Bundle(s));
                      // A record of "{}" is present but invalid, so the general refusal applies.
                      WriteFile(Bundle(s) / kInstallRecordName, "{}");
                      return Default(s);
                    },
                    "installed-unknown", "已有产品安装记录或拥有文件无效，拒绝覆盖。"},
        RefusalCase{"LocationOthersMayWrite",
                    [](const fs::path& s) {
                      ::chmod((s / "Applications").c_str(), 0777);
                      return Default(s);
                    },
                    "path-permission", kOpenToOthers},
        RefusalCase{"BundleOthersMayWrite",
                    [](const fs::path& s) {
                      // Mode 0757 gives others write on the bundle only, and that alone is
                      // refused.
                      fs::create_directory(Bundle(s));
                      ::chmod(Bundle(s).c_str(), 0757);
                      return Default(s);
                    },
                    "path-permission", kOpenToOthers},
        RefusalCase{"WorkspaceOthersMayWrite",
                    [](const fs::path& s) {
                      // The transaction folder for this bundle; a world-writable one is refused
                      // even though the bundle does not exist.
                      const fs::path workspace = InstallWorkspace(Bundle(s), vendor::kProduct);
                      fs::create_directory(workspace);
                      ::chmod(workspace.c_str(), 0777);
                      return Default(s);
                    },
                    "path-permission", kOpenToOthers},
        RefusalCase{"ForeignBundle",
                    [](const fs::path& s) {
                      // A bundle with another identifier is refused with its own message.
                      test::MakeAppBundle(Bundle(s),
                                          {test::ProductInfoPlist("com.example.other", "2.0.0"),
                                           test::PlistFormat::kBinary,
                                           {}});
                      return Default(s);
                    },
                    "installed-unknown", "安装目录已有其他产品。"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InspectPathsTest, SiblingsOfTheBundlePass) {
  // A common name prefix is no nesting.
  for (const fs::path& cache : {apps_ / "cache", apps_ / "Velmora企业版.app-cache"}) {
    // A shared name prefix, or a cache beside the bundle, is not nesting, so no error is raised.
    EXPECT_EQ(InspectError(apps_.native(), cache).code(), "") << cache;
  }
}

TEST_F(InspectPathsTest, FoldersOnlyThisUserMayChangePass) {
  // Its own group, which holds no one else; and a sticky folder, where others may add
  // entries but never rename or remove this user's.
  for (const mode_t mode : {0775, 01777}) {
    ::chmod(apps_.c_str(), mode);
    EXPECT_EQ(InspectError(apps_.native(), cache_).code(), "") << std::oct << mode;
  }
}

// Another local user who may change a folder on the way could exchange the application between
// its verification and its start, or at any time later.
TEST_F(InspectPathsTest, LocationsAnotherUserMayChangeAreRefused) {
  // Skipped unless a second local user exists to own folders and run commands.
  VELMORA_REQUIRE_FACILITY(test::OtherUserAvailable(), "second user velmora-other");
  const test::OtherUserFolder theirs("0755");
  const test::OtherUserFolder shared("0777");
  ::chmod(scratch_.path().c_str(), 0755);  // the other user reaches in
  const fs::path sticky = scratch_ / "Sticky";
  fs::create_directory(sticky);
  ::chmod(sticky.c_str(), 01777);
  // The sticky folder alone passes, so a later refusal of the same location comes from what the
  // other user added.
  ASSERT_EQ(InspectError(sticky.native(), cache_).code(), "");
  struct Case {
    const char* name;
    std::function<std::string()> plant;
  };
  const std::vector<Case> cases = {
      {"a folder of another user", [&] { return (theirs.path() / "Applications").native(); }},
      {"a folder another user shares with everyone", [&] { return shared.path().native(); }},
      {"a transaction folder another user made",
       [&] {
         // The sticky bit lets the other user add this folder inside a folder this user owns.
         test::RunAsOtherUser(
             {"/bin/mkdir", InstallWorkspace(sticky / "Velmora企业版.app", vendor::kProduct)});
         return sticky.native();
       }},
      {"an access list that lets another user write",
       [&] {
         // The mode bits stay 0755-like, but the named entry and mask grant the other user write.
         const acl_t acl = acl_from_text(
             ("u::rwx,g::r-x,o::r-x,m::rwx,u:" + std::string(test::kOtherUser) + ":rwx").c_str());
         EXPECT_EQ(acl_set_file(apps_.c_str(), ACL_TYPE_ACCESS, acl), 0);
         acl_free(acl);
         return apps_.native();
       }},
  };
  for (const Case& c : cases) {
    const PreflightError error = InspectError(c.plant(), cache_);
    EXPECT_EQ(error.code(), "path-permission") << c.name;
    EXPECT_EQ(error.what(), kOpenToOthers) << c.name;
    EXPECT_FALSE(error.retryable()) << c.name;
    // This code must send the user back to choose a different location.
    EXPECT_TRUE(NeedsPathSelection(error.code())) << c.name;
  }
}

TEST_F(InspectPathsTest, ReadOnlyParentNeedsElevationWithoutFailing) {
  if (RunningAsRoot()) GTEST_SKIP() << "root may write anywhere";
  struct Case {
    const char* name;
    std::function<std::string()> plant;
  };
  const std::vector<Case> cases = {
      {"read-only location",
       [&] {
         ::chmod(apps_.c_str(), 0555);
         return apps_.native();
       }},
      {"missing tail below a read-only folder",
       [&] {
         ::chmod(apps_.c_str(), 0555);
         return (apps_ / "a/b").native();
       }},
      {"writable bundle in a read-only location",
       [&] {
         fs::create_directory(bundle_);
         ::chmod(apps_.c_str(), 0555);
         return apps_.native();
       }},
      {"read-only bundle in a writable location",
       [&] {
         fs::create_directory(bundle_);
         ::chmod(bundle_.c_str(), 0555);
         return apps_.native();
       }},
  };
  for (const Case& c : cases) {
    ::chmod(apps_.c_str(), 0755);
    fs::remove_all(apps_);
    fs::create_directory(apps_);
    const std::string location = c.plant();
    // The expectation sits inside the lambda because the inspection is only returned when nothing
    // throws.
    const PreflightError error = RaisedError([&] {
      const PathInspection inspection = Inspect(location, cache_);
      EXPECT_TRUE(inspection.needs_elevation) << c.name;
    });
    EXPECT_EQ(error.code(), "") << c.name << ": " << error.what();
    ::chmod(bundle_.c_str(), 0755);
  }
}

TEST_F(InspectPathsTest, RecognisesTheInstalledBundle) {
  const std::uint64_t bytes = test::MakeAppBundle(
      bundle_, {test::ProductInfoPlist("com.kestrana.app", "2.1.0"), test::PlistFormat::kXml, {}});
  const PathInspection inspection = Inspect();
  EXPECT_EQ(inspection.installed_version, "2.1.0");
  // The counted size equals the byte total MakeAppBundle reports for the bundle it built.
  EXPECT_EQ(inspection.existing_bytes, bytes);
}

TEST_F(InspectPathsTest, ReadsTheInstallRecordOfAForeignLayout) {
  fs::create_directories(bundle_ / "bin");
  WriteFile(bundle_ / "bin/app", std::string(300, 'a'));
  const std::string record =
      R"({"schema_version":1,"product":"ordane-morvel","version":"1.9.0","owned_files":["bin/app"]})";
  WriteFile(bundle_ / kInstallRecordName, record);
  const PathInspection inspection = Inspect();
  EXPECT_EQ(inspection.installed_version, "1.9.0");
  // A bundle holding a record instead of an app layout: the version comes from the record, and the
  // size is the record plus the 300-byte file.
  EXPECT_EQ(inspection.existing_bytes, record.size() + 300);
}

TEST_F(InspectPathsTest, UnfinishedInstallOfAnotherJournalKindIsCounted) {
  const fs::path workspace = InstallWorkspace(bundle_, vendor::kProduct);
  fs::create_directories(workspace / "stage");
  WriteFile(workspace / "stage/payload", std::string(700, 'p'));
  const nlohmann::json journal = {
      {"schema", 1}, {"target", TargetLockIdentity(bundle_)}, {"old", {{"version", "1.2.3"}}}};
  WriteFile(workspace / "journal.json", journal.dump());
  PathInspection inspection = Inspect();
  EXPECT_EQ(inspection.installed_version, "1.2.3");
  // The staged payload and the journal are counted: 700 bytes plus the journal text.
  EXPECT_EQ(inspection.existing_bytes, 700 + journal.dump().size());

  // Links inside such a workspace are refused, whatever the journal says.
  fs::create_symlink(scratch_ / "anything", workspace / "stage/link");
  // The added link makes the same inspection fail, this time as a cache problem.
  const PreflightError error = InspectError(apps_.native(), cache_);
  EXPECT_EQ(error.code(), "cache-invalid");
  EXPECT_STREQ(error.what(), "缓存包含链接或重解析点。");
}

TEST_F(InspectPathsTest, PrunesDownloadsOfOtherReleasesWhenAManifestIsPinned) {
  DownloadCache cache(test::MakePreflight(cache_, bundle_, "1.3.0", 10), 0);
  ASSERT_FALSE(cache.Prepare(cancel_));
  const std::string url = test::ArtifactUrl("1.3.0");
  // An accepted response with a strong validator, then 10 bytes written and closed, leaves a
  // partial download and its record on disk.
  cache.Accept(DownloadResponse{200, url, "", "", "\"e-1.3.0\"", ""}, url);
  const std::string bytes = test::ArtifactBytes(0, 10);
  cache.Write(bytes.data(), bytes.size());
  cache.Close();
  // Two levels above the record: the folder holding this release's downloads, which pruning
  // removes as a whole.
  const fs::path snapshot = cache.record_path().parent_path().parent_path();

  // Without a manifest nothing is pruned.
  InspectPaths(apps_.native(), cache_, kMacHost, cancel_, vendor::kProduct, "");
  EXPECT_TRUE(fs::exists(cache.partial_path()));
  // A manifest pinning another release removes the 1.3.0 downloads.
  InspectPaths(apps_.native(), cache_, kMacHost, cancel_, vendor::kProduct,
               test::ManifestText("1.4.0"));
  EXPECT_FALSE(fs::exists(snapshot));
}

// Cancelled from another thread while the installed bundle is being counted: the walk
// stops midway, and the inspection ends there, before the cache is pruned.
TEST_F(InspectPathsTest, CancelledDuringTheWalkStopsBeforePruning) {
  DownloadCache cache(test::MakePreflight(cache_, bundle_, "1.3.0", 10), 0);
  ASSERT_FALSE(cache.Prepare(cancel_));
  cache.Close();
  test::MakeAppBundle(
      bundle_, {test::ProductInfoPlist("com.kestrana.app", "2.1.0"), test::PlistFormat::kXml, {}});
  // Folders rather than files: the walk opens each one, so how far it went can be seen.
  const fs::path resources = bundle_ / "Contents/Resources";
  fs::create_directories(resources);
  // More folders than the watcher outlasts, so a walk that ignored cancellation would open every
  // one.
  for (int i = 0; i < test::kEntriesOutlastingTheWatcher; ++i) {
    ASSERT_EQ(::mkdir((resources / ("d" + std::to_string(i))).c_str(), 0755), 0);
  }
  test::SubfolderOpens opened(resources);
  // Sets cancel_ from another thread once the resources folder is opened.
  const test::CancelOnOpen canceller(resources, cancel_);
  const PreflightError error = RaisedError([&] {
    InspectPaths(apps_.native(), cache_, kMacHost, cancel_, vendor::kProduct,
                 test::ManifestText("1.4.0"));
  });
  ASSERT_TRUE(canceller.fired());
  EXPECT_EQ(error.code(), "cancelled");
  const std::size_t walked = opened.Count();
  // Fewer folders were opened than exist, so the walk stopped on cancellation.
  EXPECT_LT(walked, static_cast<std::size_t>(test::kEntriesOutlastingTheWatcher))
      << "the walk ran to its end after the cancellation";
  // The cache record is still there, so pruning never began.
  EXPECT_TRUE(fs::exists(cache.record_path())) << "pruned after the cancellation";
}

// A Windows host, whose locations ("C:/...") this machine reads relative to the working
// folder: the scratch folder holds a "C:" folder.
class InspectWindowsPaths : public InspectPathsTest {
 protected:
  void SetUp() override {
    InspectPathsTest::SetUp();
    previous_ = fs::current_path();
    // "C:/..." is relative on this machine, so changing into the scratch folder makes it resolve
    // under scratch/C:.
    fs::current_path(scratch_.path());
    fs::create_directory("C:");
  }
  // Restores the working folder so later tests resolve relative paths as before.
  void TearDown() override { fs::current_path(previous_); }

  const Host host_{"windows", "x64", "10.0.19045"};
  fs::path previous_;
};

TEST_F(InspectWindowsPaths, OwnedMaintenanceProgramExcusesMissingFiles) {
  const fs::path product = scratch_ / "C:/Velmora";
  fs::create_directories(product);
  WriteFile(product / kMaintenanceName, std::string(100, 'm'));
  const std::string record =
      R"({"schema_version":1,"product":"ordane-morvel","version":"1.9.0","owned_files":)"
      R"(["installer-maintenance.exe","Velmora.exe"]})";
  WriteFile(product / kInstallRecordName, record);

  // On a Windows host the location itself is the target, not a bundle inside it.
  const PathInspection inspection = Inspect("C:/Velmora", cache_, host_);
  EXPECT_EQ(inspection.target, product);
  EXPECT_EQ(inspection.installed_version, "1.9.0");
  // The missing executable is excused by the present maintenance program, so only the record and
  // its 100 bytes are counted.
  EXPECT_EQ(inspection.existing_bytes, record.size() + 100);
  // The same installation seen from a macOS host must be complete.
  EXPECT_EQ(InspectError((scratch_ / "C:/Velmora").native(), cache_).code(), "");
}

TEST_F(InspectWindowsPaths, UnusableTemporaryFolderIsRetryable) {
  WriteFile(scratch_ / "not-a-folder", "x");
  const char* previous = std::getenv("TMPDIR");
  const std::optional<std::string> saved =
      previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("TMPDIR", (scratch_ / "not-a-folder").c_str(), 1);
  const PreflightError error = InspectError("C:/Velmora", cache_, host_);
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_EQ(error.code(), "temp-unavailable");
  EXPECT_STREQ(error.what(),
               "无法使用系统临时目录。请确认 TEMP 和 TMP 环境变量指向本机可写的磁盘后重试。");
  // Unlike the other refusals this one is retryable, since changing the environment is enough.
  EXPECT_TRUE(error.retryable());
}

struct VersionCase {
  const char* name;
  const char* new_version;
  std::optional<std::string> installed;
  // When null, CheckInstalledVersion must raise code instead of returning a kind.
  const char* kind;  // nullptr: refused
  const char* code;
};

void PrintTo(const VersionCase& c, std::ostream* out) { *out << c.name; }

class InstalledVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(InstalledVersion, ClassifiesTheInstall) {
  const VersionCase& c = GetParam();
  if (c.kind != nullptr) {
    EXPECT_EQ(CheckInstalledVersion(c.new_version, c.installed), c.kind);
    return;
  }
  const PreflightError error =
      RaisedError([&] { CheckInstalledVersion(c.new_version, c.installed); });
  EXPECT_EQ(error.code(), c.code);
  EXPECT_FALSE(error.retryable());
  // Only the downgrade message is checked; other refusals compare the code alone.
  if (std::string(c.code) == "downgrade") {
    EXPECT_STREQ(error.what(), "已安装的版本更新，禁止自动降级。");
  }
}

// A pre-release sorts below its release, numeric parts compare as numbers so 1.10.0 exceeds 1.9.0,
// and a two-part installed version is refused as malformed.
INSTANTIATE_TEST_SUITE_P(
    CheckInstalledVersion, InstalledVersion,
    ::testing::Values(
        VersionCase{"Nothing", "2.0.0", std::nullopt, "fresh", ""},
        VersionCase{"Same", "2.0.0", "2.0.0", "reinstall", ""},
        VersionCase{"Older", "2.0.0", "1.9.9", "upgrade", ""},
        VersionCase{"PreRelease", "2.0.0", "2.0.0-beta.1", "upgrade", ""},
        VersionCase{"LongParts", "1.10.0", "1.9.0", "upgrade", ""},
        VersionCase{"Newer", "1.9.0", "2.0.0", nullptr, "downgrade"},
        VersionCase{"ReleaseOverPreRelease", "2.0.0-beta.2", "2.0.0", nullptr, "downgrade"},
        VersionCase{"MalformedInstalled", "2.0.0", "2.0", nullptr, "manifest-invalid"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace installer

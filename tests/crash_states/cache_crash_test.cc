// Power cuts during the installer's own durable writes: the cache location file, the
// download record and the payload promotion.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "common/preflight_error.h"
#include "crash_states/crash_explorer.h"
#include "download/cache_fixture.h"
#include "download/download_cache.h"
#include "preflight/cache_directory.h"
#include "support/scratch_folder.h"

namespace installer::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSize = 6000;
constexpr char kEtag[] = "\"velmora-2\"";

void Summarise(const std::string& scenario, const ExplorationReport& report) {
  std::printf("%s: %zu operations, %zu crash points, %zu states, %zu violations%s%s\n",
              scenario.c_str(), report.operations, report.crash_points, report.states,
              report.violations.size(), report.violations.empty() ? "" : "; first: ",
              report.violations.empty() ? "" : report.violations.front().c_str());
}

void ExpectNoViolation(const ExplorationReport& report) {
  EXPECT_TRUE(report.outside_changes.empty()) << report.outside_changes.front();
  for (const std::string& violation : report.violations) ADD_FAILURE() << violation;
}

std::optional<std::string> Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Stores a new cache choice over `existing` or a first one (no folder yet), and checks each
// crash state; with `durable`, also that the choice survives once the store returned.
ExplorationReport ExploreLocation(bool existing, bool durable) {
  ScratchFolder scratch(MemoryScratchPrefix("velmora-crash"));
  const fs::path folder = fs::canonical(scratch.path());
  const fs::path location = folder / "config" / "cache-location";
  const fs::path fallback = "/srv/default-cache";
  const fs::path old_choice = existing ? fs::path("/srv/old-cache") : fallback;
  if (existing) {
    fs::create_directories(location.parent_path());
    std::ofstream(location) << old_choice.native();
  }
  const fs::path new_choice = "/srv/new-cache";
  CrashExplorer explorer(folder);
  explorer.Record({VELMORA_CACHE_SCENARIOS, "location", location.string(), new_choice.string()});
  const ExplorationReport report = explorer.Explore([&](const CrashState& state) -> std::string {
    const fs::path stored = StoredCacheDirectory(location, fallback);
    if (stored != old_choice && stored != new_choice) {
      return "location file holds " + stored.string();
    }
    if (durable && state.final && stored != new_choice) return "the stored choice is not durable";
    return "";
  });
  Summarise(existing ? "location, replacing a choice" : "location, first choice", report);
  EXPECT_EQ(StoredCacheDirectory(location, fallback), new_choice);
  return report;
}

TEST(LocationCrashTest, ReplacedChoiceIsTheOldOrTheNewAndDurableOnceStored) {
  VELMORA_REQUIRE_TRACING();
  ExpectNoViolation(ExploreLocation(true, true));
}

TEST(LocationCrashTest, FirstChoiceIsTheFallbackOrTheNew) {
  VELMORA_REQUIRE_TRACING();
  ExpectNoViolation(ExploreLocation(false, false));
}

// The folder the store creates for the file must itself reach its parent durably.
TEST(LocationCrashTest, FirstChoiceIsDurableOnceStored) {
  VELMORA_REQUIRE_TRACING();
  ExpectNoViolation(ExploreLocation(false, true));
}

// Downloads the artifact into an existing cache folder (with `folders`, its snapshot folders
// exist too) and promotes it, checking each crash state through the cache's own preparation;
// with `durable`, also that the promotion and the record survive once the verification
// returned.
ExplorationReport ExploreDownload(bool folders, bool durable) {
  ScratchFolder scratch(MemoryScratchPrefix("velmora-crash"));
  const fs::path folder = fs::canonical(scratch.path());
  const fs::path root = folder / "cache";
  fs::create_directory(root);
  const fs::path target = "/Applications/Velmora.app";
  const std::string artifact = ArtifactBytes(0, kSize);
  const PreflightResult preflight = MakePreflight(root, target, "1.4.0", kSize);
  if (folders) {
    const DownloadCache cache(preflight, 0);
    for (const fs::path& member :
         {cache.partial_path(), cache.record_path(), cache.payload_path()}) {
      fs::create_directories(member.parent_path());
    }
  }
  CrashExplorer explorer(folder);
  explorer.Record(
      {VELMORA_CACHE_SCENARIOS, "download", root.string(), target.string(), std::to_string(kSize)});
  const ExplorationReport report = explorer.Explore([&](const CrashState& state) -> std::string {
    DownloadCache cache(preflight, 0);
    if (fs::exists(cache.payload_path()) && Read(cache.payload_path()) != artifact) {
      return "a payload that is not the verified artifact";
    }
    try {
      if (const auto record = ReadCacheRecord(cache.record_path())) {
        if (record->identity != cache.identity()) return "record of another artifact";
        if (!record->etag.empty() && record->etag != kEtag) return "record holds a strange tag";
      }
      const std::atomic<bool> cancel{false};
      const bool promoted = cache.Prepare(cancel);
      if (promoted && Read(cache.payload_path()) != artifact) return "promoted unverified bytes";
      if (durable && state.final && !promoted) return "the promoted payload was lost";
      if (durable && state.final && ReadCacheRecord(cache.record_path())->etag != kEtag) {
        return "the saved record was lost";
      }
    } catch (const PreflightError& error) {
      return "recovery failed: " + error.code();
    }
    return "";
  });
  Summarise(std::string("download and promotion") + (folders ? " into existing folders" : ""),
            report);
  return report;
}

TEST(DownloadCacheCrashTest, RecoveryNeverPromotesUnverifiedBytes) {
  VELMORA_REQUIRE_TRACING();
  ExpectNoViolation(ExploreDownload(false, false));
}

TEST(DownloadCacheCrashTest, PromotionAndRecordAreDurableOnceVerified) {
  VELMORA_REQUIRE_TRACING();
  ExpectNoViolation(ExploreDownload(true, true));
}

// The snapshot folders the preparation creates must reach their parents durably too.
TEST(DownloadCacheCrashTest, PromotionIntoNewFoldersIsDurableOnceVerified) {
  VELMORA_REQUIRE_TRACING();
  ExpectNoViolation(ExploreDownload(false, true));
}

}  // namespace
}  // namespace installer::test

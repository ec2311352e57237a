// A second process for the cache tests. It waits to be killed once its work is done.
//   write ROOT TARGET SIZE   downloads all but the last byte of the artifact into the cache,
//                            printing "writing" once the first chunk is on disk
//   records ROOT TARGET      saves the artifact's record over and over with two entity
//                            tags in turn, printing "saving" after the first
//   hold TARGET              holds the target lock, printing "locked"
//   complete ROOT TARGET SIZE  downloads and verifies the whole artifact, then ends
//   prune ROOT TARGET        prunes the cache for release 1.4.0 at TARGET, then ends
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/preflight_error.h"
#include "download/cache_fixture.h"
#include "download/cache_pruning.h"
#include "download/download_cache.h"
#include "primitives/target_lock.h"

namespace {

using installer::DownloadCache;
using installer::DownloadResponse;

[[noreturn]] void WaitToBeKilled(const char* message) {
  std::printf("%s\n", message);
  std::fflush(stdout);
  for (;;) ::pause();
}

DownloadResponse FullAnswer(const std::string& etag, std::uint64_t size) {
  return DownloadResponse{
      200, installer::test::ArtifactUrl("1.4.0"), "", std::to_string(size), etag, ""};
}

int Write(const char* root, const char* target, std::uint64_t size) {
  DownloadCache cache(installer::test::MakePreflight(root, target, "1.4.0", size), 0);
  const std::atomic<bool> cancel{false};
  if (cache.Prepare(cancel)) return 3;
  cache.Accept(FullAnswer("\"velmora-1\"", size), installer::test::ArtifactUrl("1.4.0"));
  constexpr std::uint64_t kChunk = 4096;
  bool announced = false;
  for (std::uint64_t at = 0; at + 1 < size;) {
    const std::uint64_t end = std::min(at + kChunk, size - 1);
    const std::string chunk = installer::test::ArtifactBytes(at, end);
    cache.Write(chunk.data(), chunk.size());
    at = end;
    if (!announced) {
      std::printf("writing\n");
      std::fflush(stdout);
      announced = true;
    }
  }
  WaitToBeKilled("written");
}

int Records(const char* root, const char* target) {
  DownloadCache cache(installer::test::MakePreflight(root, target, "1.4.0", 100), 0);
  const std::atomic<bool> cancel{false};
  if (cache.Prepare(cancel)) return 3;
  const std::string tags[] = {"\"" + std::string(1000, 'a') + "\"", "\"b\""};
  for (unsigned long round = 0;; ++round) {
    cache.Accept(FullAnswer(tags[round % 2], 100), installer::test::ArtifactUrl("1.4.0"));
    if (round == 0) {
      std::printf("saving\n");
      std::fflush(stdout);
    }
  }
}

int Complete(const char* root, const char* target, std::uint64_t size) {
  DownloadCache cache(installer::test::MakePreflight(root, target, "1.4.0", size), 0);
  const std::atomic<bool> cancel{false};
  if (cache.Prepare(cancel)) return 3;
  cache.Accept(FullAnswer("\"velmora-1\"", size), installer::test::ArtifactUrl("1.4.0"));
  const std::string bytes = installer::test::ArtifactBytes(0, size);
  cache.Write(bytes.data(), bytes.size());
  return cache.Verify(cancel) == size ? 0 : 4;
}

int Prune(const char* root, const char* target) {
  installer::PathInspection inspection;
  inspection.target = target;
  inspection.cache_directory = root;
  const std::atomic<bool> cancel{false};
  installer::PruneObsoleteDownloads(inspection, installer::test::ManifestText("1.4.0"), cancel,
                                    installer::vendor::kProduct);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "write" && argc == 5) return Write(argv[2], argv[3], std::stoull(argv[4]));
    if (mode == "records" && argc == 4) return Records(argv[2], argv[3]);
    if (mode == "complete" && argc == 5) return Complete(argv[2], argv[3], std::stoull(argv[4]));
    if (mode == "prune" && argc == 4) return Prune(argv[2], argv[3]);
    if (mode == "hold" && argc == 3) {
      const installer::TargetLock lock{std::filesystem::path(argv[2])};
      WaitToBeKilled("locked");
    }
  } catch (const installer::PreflightError& error) {
    std::printf("failed %s %s\n", error.code().c_str(), error.what());
    return 1;
  }
  return 2;
}

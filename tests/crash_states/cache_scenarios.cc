// Runs one of the installer's own durable writes for the crash explorer.
//   cache_scenarios location LOCATION_FILE DIRECTORY   remembers DIRECTORY as the cache
//   cache_scenarios download ROOT TARGET SIZE          downloads the artifact into the cache
//                                                      at ROOT and promotes it
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "download/cache_fixture.h"
#include "download/download_cache.h"
#include "preflight/cache_directory.h"

namespace {

constexpr char kEtag[] = "\"velmora-2\"";

int Download(const char* root, const char* target, std::uint64_t size) {
  using installer::test::ArtifactUrl;
  installer::DownloadCache cache(installer::test::MakePreflight(root, target, "1.4.0", size), 0);
  const std::atomic<bool> cancel{false};
  if (cache.Prepare(cancel)) return 3;
  cache.Accept(
      installer::DownloadResponse{200, ArtifactUrl("1.4.0"), "", std::to_string(size), kEtag, ""},
      ArtifactUrl("1.4.0"));
  constexpr std::uint64_t kChunk = 1024;
  for (std::uint64_t at = cache.written(); at < size; at += kChunk) {
    const std::string chunk = installer::test::ArtifactBytes(at, std::min(at + kChunk, size));
    cache.Write(chunk.data(), chunk.size());
  }
  cache.Verify(cancel);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "location" && argc == 4) {
      installer::StoreCacheDirectory(argv[2], argv[3]);
      return 0;
    }
    if (mode == "download" && argc == 5) {
      return Download(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 2;
}

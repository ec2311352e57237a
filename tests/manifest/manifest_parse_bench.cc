// Parsing speed of a manifest near the 1 MiB limit (a Windows package with thousands of
// data files).
#include <benchmark/benchmark.h>

#include <string>

#include "manifest/manifest_samples.h"
#include "manifest/release_manifest.h"

namespace {

void BM_ParseManifestNearOneMebibyte(benchmark::State& state) {
  std::size_t files = 0;
  std::string text;
  // The largest manifest of this shape that still fits the limit.
  for (std::size_t step = 4096; step > 0; step /= 2) {
    const std::string larger = installer::test::ManifestWithDataFiles(files + step).dump();
    if (larger.size() <= 1024 * 1024) {
      files += step;
      text = larger;
    }
  }
  for (auto _ : state) {
    installer::ReleaseManifest manifest = installer::ParseManifest(text, false, "ordane-morvel");
    benchmark::DoNotOptimize(manifest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["files"] = static_cast<double>(files + 2);
}
BENCHMARK(BM_ParseManifestNearOneMebibyte)->Unit(benchmark::kMillisecond);

}  // namespace

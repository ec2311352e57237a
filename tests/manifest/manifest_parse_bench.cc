// Parsing speed near the 1 MiB limit: a valid manifest (a Windows package with thousands of
// data files), and a refused body of the shape that costs the most per byte (hundreds of
// thousands of small containers), which must stay linear too.
#include <benchmark/benchmark.h>

#include <string>

#include "common/preflight_error.h"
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

void BM_RefuseOneMebibyteOfSmallContainers(benchmark::State& state) {
  const std::string item = state.range(0) == 0 ? "{}" : "[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]";
  std::string text = "[" + item;
  while (text.size() + item.size() + 2 <= 1024 * 1024) text += "," + item;
  text += "]";
  for (auto _ : state) {
    try {
      installer::ParseManifest(text, false, "ordane-morvel");
      state.SkipWithError("accepted");
    } catch (const installer::PreflightError&) {
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RefuseOneMebibyteOfSmallContainers)
    ->ArgName("nested")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// VerifyMacBundle against `openssl dgst -sha256` over the same member files:
//   bundle_verification_bench [files] [bytes per file]   (default 2000 x 512 KiB = 1000 MiB;
//   the signed bundle is made in /tmp and removed afterwards)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/vendor.h"
#include "platform/macos/bundle_verification.h"
#include "support/scratch_folder.h"
#include "support/signed_bundle.h"

namespace {

namespace fs = std::filesystem;

// The signed bundle both benchmarks read; main sets it before any benchmark runs.
fs::path g_bundle;
// Total bundle size from ScanBundleTree, so both benchmarks report the same throughput basis.
std::int64_t g_bytes = 0;

// Each byte takes the low 8 bits of a state shifted and xored by 13, 7 and 17. Seeding with the
// file index gives each member distinct content.
std::string Noise(std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  std::uint64_t state = 88172645463325252ull ^ seed;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state);
  }
  return bytes;
}

// User plus system time of reaped children, so openssl's work, done in other processes, can be
// measured.
double ChildrenCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_VerifyMacBundle(benchmark::State& state) {
  const installer::MacPolicy policy{installer::vendor::kTestProduct, installer::vendor::kTeamId};
  // DoNotOptimize keeps the verification result from being discarded.
  for (auto _ : state) benchmark::DoNotOptimize(installer::VerifyMacBundle(g_bundle, policy, ""));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * g_bytes);
}

void BM_OpensslDgst(benchmark::State& state) {
  // Hashes every file of the bundle in child processes.
  const std::string command = "find '" + g_bundle.native() +
                              "' -type f -print0 | xargs -0 openssl dgst -sha256 > /dev/null";
  const double cpu_before = ChildrenCpuSeconds();
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("openssl dgst failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * g_bytes);
  // Children's CPU time per iteration, in milliseconds.
  state.counters["child_cpu_ms"] =
      (ChildrenCpuSeconds() - cpu_before) * 1000.0 / static_cast<double>(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Defaults: 2000 files of 512 KiB each.
  const int files = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::size_t size = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 512 * 1024;
  installer::test::ScratchFolder folder("velmora-bundle-bench");
  g_bundle = folder / "OrdaneInstallerTest.app";
  installer::test::MakeSignedBundle(g_bundle);
  for (int i = 0; i < files; ++i) {
    // Groups 100 members per folder: member 250 goes into set2.
    const fs::path member = g_bundle / "Contents/Resources" / ("set" + std::to_string(i / 100)) /
                            ("member" + std::to_string(i));
    fs::create_directories(member.parent_path());
    std::ofstream(member, std::ios::binary) << Noise(size, static_cast<std::uint64_t>(i));
  }
  // Signing again after adding members makes the signature cover them.
  installer::test::SignTestBundle(g_bundle, "io.github.pellwick.installer.test-app");
  g_bytes = static_cast<std::int64_t>(installer::ScanBundleTree(g_bundle, false));
  // Interleaved and repeated, so page-cache and frequency effects fall on both alike.
  for (int round = 0; round < 3; ++round) {
    // Registering inside the round loop runs each benchmark three times, alternating with the
    // other.
    benchmark::RegisterBenchmark("VerifyMacBundle", BM_VerifyMacBundle)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(2)
        ->UseRealTime();
    benchmark::RegisterBenchmark("openssl_dgst_sha256", BM_OpensslDgst)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(2)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// FileSha256 against `openssl dgst -sha256` on one large file:
//   sha256_bench [bytes]   (default 1 GiB; the file is made in /tmp and removed afterwards)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "primitives/sha256.h"

namespace {

std::string g_file;

void MakeFile(const std::string& path, std::uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::vector<unsigned char> block(1 << 20);
  std::uint64_t state = 88172645463325252ull;
  for (std::uint64_t written = 0; written < bytes;) {
    for (unsigned char& byte : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      byte = static_cast<unsigned char>(state);
    }
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - written));
    if (::write(fd, block.data(), count) != static_cast<ssize_t>(count)) std::abort();
    written += count;
  }
  ::close(fd);
}

double ChildrenCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_FileSha256(benchmark::State& state) {
  const std::atomic<bool> cancel{false};
  for (auto _ : state) {
    benchmark::DoNotOptimize(installer::FileSha256(g_file, cancel, nullptr));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_OpensslDgst(benchmark::State& state) {
  const std::string command = "openssl dgst -sha256 '" + g_file + "' > /dev/null";
  const double cpu_before = ChildrenCpuSeconds();
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("openssl dgst failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  // The work happens in child processes, which the CPU column does not see.
  state.counters["child_cpu_ms"] =
      (ChildrenCpuSeconds() - cpu_before) * 1000.0 / static_cast<double>(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::uint64_t bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (1ull << 30);
  char name[] = "/tmp/velmora-sha256-bench-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) return 1;
  ::close(fd);
  g_file = name;
  MakeFile(g_file, bytes);
  // Interleaved and repeated, so page-cache and frequency effects fall on both alike.
  const auto size = static_cast<std::int64_t>(bytes);
  for (int round = 0; round < 3; ++round) {
    benchmark::RegisterBenchmark("FileSha256", BM_FileSha256)
        ->Arg(size)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->UseRealTime();
    benchmark::RegisterBenchmark("openssl_dgst_sha256", BM_OpensslDgst)
        ->Arg(size)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::unlink(g_file.c_str());
  return 0;
}

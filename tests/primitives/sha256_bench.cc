// SHA-256 next to the standard tools, on files made in /tmp and removed afterwards:
//   sha256_bench [bytes [rounds]]   (default 1 GiB, 3 rounds; --benchmark_filter=... picks)
//
// - FileSha256 of one file against `openssl dgst -sha256`;
// - CopyWithSha256 of that file against `cp` followed by `openssl dgst -sha256` of the copy;
// - a bundle-like tree (that file and 2,000 small ones of mixed sizes) and a tree of the small
//   ones alone, hashed member by member on one thread, with the digest pool, and with
//   `openssl dgst -sha256` over every file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "platform/host/read_ahead.h"
#include "platform/host/sha256_digest.h"
#include "primitives/sha256.h"
#include "primitives/sha256_copy.h"

namespace {

namespace fs = std::filesystem;
using installer::UniqueFd;

constexpr int kSmallFiles = 2000;

fs::path g_folder;
std::string g_file;
std::uint64_t g_bytes = 0;
// Member lists of the two trees, and the same as NUL-separated lists for xargs.
std::vector<fs::path> g_bundle;
std::vector<fs::path> g_small;
std::string g_bundle_list;
std::string g_small_list;

std::uint64_t g_state = 88172645463325252ull;

void MakeFile(const std::string& path, std::uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::vector<unsigned char> block(1 << 20);
  for (std::uint64_t written = 0; written < bytes;) {
    for (unsigned char& byte : block) {
      g_state ^= g_state << 13;
      g_state ^= g_state >> 7;
      g_state ^= g_state << 17;
      byte = static_cast<unsigned char>(g_state);
    }
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - written));
    if (::write(fd, block.data(), count) != static_cast<ssize_t>(count)) std::abort();
    written += count;
  }
  ::close(fd);
}

// Sizes like a bundle's resources: mostly a few KiB, some tens or hundreds, a few MiB.
std::uint64_t SmallSize(int i) {
  if (i % 200 == 0) return (1 + i % 3) << 20;
  if (i % 10 == 0) return 64 * 1024 + (i * 7919) % (192 * 1024);
  return 512 + (i * 104729) % (24 * 1024);
}

std::string WriteList(const std::vector<fs::path>& files, const std::string& name) {
  const std::string list = (g_folder / name).native();
  std::ofstream out(list, std::ios::binary);
  for (const fs::path& file : files) out << file.native() << '\0';
  return list;
}

void MakeTrees() {
  g_bundle.push_back(g_file);
  for (int i = 0; i < kSmallFiles; ++i) {
    const fs::path member = g_folder / "bundle/Resources" / ("r" + std::to_string(i));
    MakeFile(member.native(), SmallSize(i));
    g_bundle.push_back(member);
    g_small.push_back(member);
  }
  g_bundle_list = WriteList(g_bundle, "bundle.list");
  g_small_list = WriteList(g_small, "small.list");
}

double ChildrenCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs a shell command per iteration; the CPU column does not see child processes.
void RunCommand(benchmark::State& state, const std::string& command, std::uint64_t bytes) {
  const double cpu_before = ChildrenCpuSeconds();
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError(command.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["child_cpu_ms"] =
      (ChildrenCpuSeconds() - cpu_before) * 1000.0 / static_cast<double>(state.iterations());
}

std::uint64_t TreeBytes(const std::vector<fs::path>& files) {
  std::uint64_t total = 0;
  for (const fs::path& file : files) total += fs::file_size(file);
  return total;
}

// ---- one file ----

void BM_FileSha256(benchmark::State& state) {
  const std::atomic<bool> cancel{false};
  for (auto _ : state) {
    benchmark::DoNotOptimize(installer::FileSha256(g_file, cancel, nullptr));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_bytes));
}

void BM_OpensslDgst(benchmark::State& state) {
  RunCommand(state, "openssl dgst -sha256 '" + g_file + "' > /dev/null", g_bytes);
}

// ---- copy and hash ----

void BM_CopyWithSha256(benchmark::State& state) {
  const std::atomic<bool> cancel{false};
  const std::string copy = (g_folder / "copy").native();
  for (auto _ : state) {
    const UniqueFd from(::open(g_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const UniqueFd to(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    struct stat opened {};
    ::fstat(from.get(), &opened);
    const auto digest = installer::CopyWithSha256(
        from.get(), to.get(), static_cast<std::uint64_t>(opened.st_size), cancel, nullptr);
    if (!digest) state.SkipWithError("copy failed");
    state.PauseTiming();
    ::unlink(copy.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_bytes));
}

void BM_CpOpensslDgst(benchmark::State& state) {
  const std::string copy = (g_folder / "copy").native();
  const std::string command = "cp '" + g_file + "' '" + copy + "' && openssl dgst -sha256 '" +
                              copy + "' > /dev/null && rm '" + copy + "'";
  RunCommand(state, command, g_bytes);
}

// ---- trees ----

const std::vector<fs::path>& Tree(const benchmark::State& state) {
  return state.range(0) == 0 ? g_bundle : g_small;
}

// Each member opened as a walk opens it, then hashed to its size before the next one: the way
// the bundle verification hashes today.
void BM_TreeOneThread(benchmark::State& state) {
  const std::atomic<bool> cancel{false};
  for (auto _ : state) {
    for (const fs::path& member : Tree(state)) {
      const UniqueFd file(::open(member.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      struct stat opened {};
      ::fstat(file.get(), &opened);
      installer::host::BlockReader reader(file.get(), 0, static_cast<std::uint64_t>(opened.st_size),
                                          -1, false);
      installer::host::Sha256Stream digest;
      std::uint64_t total = 0;
      installer::host::DigestBlocks(reader, digest, cancel, nullptr, nullptr, total);
      benchmark::DoNotOptimize(digest.HexDigest());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TreeBytes(Tree(state))));
}

void BM_TreeDigestPool(benchmark::State& state) {
  const std::atomic<bool> cancel{false};
  for (auto _ : state) {
    installer::host::DigestPool pool(cancel, static_cast<unsigned>(state.range(1)));
    for (const fs::path& member : Tree(state)) {
      UniqueFd file(::open(member.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      struct stat opened {};
      ::fstat(file.get(), &opened);
      pool.Add(std::move(file), static_cast<std::uint64_t>(opened.st_size));
    }
    const auto outcome = pool.Finish();
    if (outcome.failure != installer::host::DigestPool::Failure::kNone) {
      state.SkipWithError("pool failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TreeBytes(Tree(state))));
}

void BM_TreeOpensslDgst(benchmark::State& state) {
  const std::string& list = state.range(0) == 0 ? g_bundle_list : g_small_list;
  RunCommand(state, "xargs -0 -a '" + list + "' openssl dgst -sha256 > /dev/null",
             TreeBytes(Tree(state)));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (1ull << 30);
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  char name[] = "/tmp/velmora-sha256-bench-XXXXXX";
  if (::mkdtemp(name) == nullptr) return 1;
  g_folder = name;
  // The one file is also the bundle's large member.
  fs::create_directories(g_folder / "bundle/Resources");
  g_file = (g_folder / "bundle/large").native();
  MakeFile(g_file, g_bytes);
  MakeTrees();
  // Interleaved and repeated, so page-cache and frequency effects fall on each side alike.
  // Tree argument 0: the bundle-like tree, 1: its small files alone; then the pool's threads
  // (0: one per usable core).
  for (int round = 0; round < rounds; ++round) {
    const auto add = [](const char* label, auto function) {
      return benchmark::RegisterBenchmark(label, function)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(3)
          ->MeasureProcessCPUTime()  // every thread of ours; child_cpu_ms for the tools
          ->UseRealTime();
    };
    add("FileSha256", BM_FileSha256);
    add("openssl_dgst_sha256", BM_OpensslDgst);
    add("CopyWithSha256", BM_CopyWithSha256);
    add("cp_then_openssl_dgst", BM_CpOpensslDgst);
    for (const int tree : {0, 1}) {
      add("tree_one_thread", BM_TreeOneThread)->Args({tree});
      add("tree_digest_pool", BM_TreeDigestPool)->Args({tree, 0});
      add("tree_digest_pool", BM_TreeDigestPool)->Args({tree, 1});
      add("tree_openssl_dgst", BM_TreeOpensslDgst)->Args({tree});
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(g_folder);
  return 0;
}

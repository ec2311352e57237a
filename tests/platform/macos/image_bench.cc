// Preparing a release image against the standard tools, side by side on one image:
//   image_bench [bytes]   (default 1 GiB of resources in the bundle; made in /tmp, removed after)
// Ours: snapshot copy + digest + read-only mount + bundle verification + detach.
// Tools: cp of the image + `openssl dgst -sha256` of it + `openssl dgst -sha256` over the
// bundle's files read through a squashfuse mount.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/host/disk_image.h"
#include "platform/host/process.h"
#include "platform/macos/bundle_verification.h"
#include "platform/macos/image_fixture.h"
#include "platform/macos/image_mount.h"
#include "primitives/sha256.h"
#include "support/signed_bundle.h"
#include "support/test_helpers.h"

namespace {

namespace fs = std::filesystem;
using installer::test::TestPolicy;

// Set once by Setup before any benchmark runs and shared by both: the working root, the image, its
// digest and the install target that MountImage is given.
fs::path g_root;
fs::path g_image;
std::string g_digest;
fs::path g_target;

// Fills the file in 1 MiB blocks of bytes from a shift-xor generator, so the resources do not
// shrink when the image compresses them and both sides read the full size.
void WriteNoise(const fs::path& path, std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  std::uint64_t state = 88172645463325252ull;
  for (std::uint64_t written = 0; written < bytes; written += block.size()) {
    for (char& byte : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      byte = static_cast<char>(state);
    }
    // The last block is cut to what remains: for 2.5 MiB the writes are 1 MiB, 1 MiB and 0.5 MiB.
    out.write(block.data(),
              static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), bytes - written)));
  }
}

void Setup(std::uint64_t bytes) {
  g_root = fs::temp_directory_path() / "velmora-image-bench";
  fs::remove_all(g_root);
  const fs::path bundle = g_root / "content" / TestPolicy().BundleName();
  installer::test::SignedBundleOptions options;
  options.identifier = TestPolicy().Identifier();
  options.version = "2.1.0";
  fs::create_directories(bundle / "Contents" / "Resources");
  constexpr int kParts = 8;
  for (int i = 0; i < kParts; ++i) {
    const std::string name = "Contents/Resources/part" + std::to_string(i) + ".bin";
    // Empty placeholders are listed so the first signing includes them; the noise is written
    // afterwards, and the bundle is signed again to match it.
    options.files.push_back({name, ""});
  }
  installer::test::MakeSignedBundle(bundle, options);
  for (int i = 0; i < kParts; ++i) {
    WriteNoise(bundle / "Contents/Resources" / ("part" + std::to_string(i) + ".bin"),
               bytes / kParts);
  }
  installer::test::SignTestBundle(bundle, options.identifier);
  g_image = g_root / "Velmora.dmg";
  installer::test::MakeDiskImage(g_root / "content", g_image);
  // A cancellation flag that stays false, so the digest runs over the whole image.
  const std::atomic<bool> never(false);
  g_digest = installer::FileSha256(g_image, never, {});
  fs::create_directories(g_root / "OrdaneInstallerTest");
  g_target = g_root / "OrdaneInstallerTest" / TestPolicy().BundleName();
  // Only the image is needed from here on; each iteration works from it.
  fs::remove_all(g_root / "content");
}

void BM_PrepareImage(benchmark::State& state) {
  for (auto _ : state) {
    // Each iteration snapshots, checks the digest and mounts, verifies the bundle against the
    // pinned version and detaches, so the next one starts with nothing mounted.
    installer::ImageMount mount = installer::MountImage(g_image, g_digest, g_target);
    installer::VerifyMacBundle(installer::LocateImageBundle(mount, TestPolicy()), TestPolicy(),
                               "2.1.0");
    installer::DetachImage(mount);
  }
}

void BM_StandardTools(benchmark::State& state) {
  const fs::path copy = g_root / "copy.dmg";
  const fs::path volume = g_root / "volume";
  fs::create_directories(volume);
  for (auto _ : state) {
    // The tools side does the same stages by hand: copy, hash the copy, mount it, hash every file
    // of the volume, detach, then remove the copy.
    installer::host::RunProcess("/bin/cp", {g_image.string(), copy.string()});
    installer::host::RunProcess("/usr/bin/openssl", {"dgst", "-sha256", copy.string()});
    installer::host::AttachDiskImage(copy.string(), volume.string());
    installer::host::RunProcess(
        "/bin/sh", {"-c", "find \"$0\" -type f -exec /usr/bin/openssl dgst -sha256 {} + >/dev/null",
                    volume.string()});
    installer::host::DetachDiskImage(volume.string());
    fs::remove(copy);
  }
}

// Three fixed iterations per side, since each one reads the whole image several times.
BENCHMARK(BM_PrepareImage)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StandardTools)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t bytes = 1ull << 30;
  // A first argument not starting with '-' is the byte count, split evenly over the eight parts (1
  // GiB gives 128 MiB each); anything else is left to the benchmark library's flags. Setup runs
  // before Initialize, so both sides see the same image.
  if (argc > 1 && argv[1][0] != '-') bytes = std::strtoull(argv[1], nullptr, 10);
  Setup(bytes);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(g_root);
  return 0;
}

// Staging copy and whole install against the standard tools, side by side on one volume:
//   install_bench [megabytes] [files] [rounds]   (default 1024 MiB in 2000 files, 3 rounds,
//                                                 under /tmp)
// CopyTree vs `cp -a` + `sync`; InstallMacBundle (fresh) vs `cp -a` + `sync` + the three
// hashing passes the install's verifications make (source, staged copy, target), each timed
// as `openssl dgst -sha256` over the files. Runs each measure `rounds` times, prints each
// round's staging times and the medians.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "common/vendor.h"
#include "platform/macos/bundle_verification.h"
#include "platform/macos/copy_tree.h"
#include "platform/macos/held_directory.h"
#include "platform/macos/install_transaction.h"
#include "support/scratch_folder.h"
#include "support/signed_bundle.h"

namespace {

namespace fs = std::filesystem;
using installer::test::ScratchFolder;

// Times `run` on the steady clock, which never jumps back, and returns the elapsed wall time in
// seconds.
double Seconds(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sorting a by-value copy leaves the caller's list as it was; with an even count the upper middle
// is taken, so {3, 1, 4, 2} sorts to {1, 2, 3, 4} and gives 3.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A nonzero status from any command ends the whole bench with exit code 1, so a failed copy or
// hash never yields a timing.
void Shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// Xorshift over a 64-bit state, keeping the low byte of each step; the same seed always gives the
// same bytes, and seed 0 still starts from a nonzero state.
std::string Pseudorandom(std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  std::uint64_t state = seed * 2654435761u + 88172645463325252ull;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state);
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int files = argc > 2 ? std::atoi(argv[2]) : 2000;
  // Clamped to at least one round so that each Median has a value to pick.
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  ScratchFolder scratch("velmora-install-bench");
  const installer::MacPolicy policy{installer::vendor::kTestProduct, "H3N8W2R6TD"};
  const fs::path source = scratch / "source" / policy.BundleName();
  installer::test::SignedBundleOptions options;
  options.version = "2.0.0";
  // Integer division spreads the total evenly and drops the remainder: 1024 MiB over 2000 files
  // gives 536870 bytes each.
  const std::size_t each = static_cast<std::size_t>(megabytes * 1048576 / files);
  for (int i = 0; i < files; ++i) {
    // File i goes into folder d(i % 40), so 2000 files put 50 in each of 40 folders.
    options.files.emplace_back(
        "Contents/Resources/d" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".bin",
        Pseudorandom(each, static_cast<std::uint64_t>(i)));
  }
  installer::test::MakeSignedBundle(source, options);
  // The bundle is on disk now, so the generated contents, about the whole bundle's size in memory,
  // are released.
  options.files.clear();
  const std::string quoted_source = "'" + source.string() + "'";
  Shell("cat $(find " + quoted_source + " -type f) > /dev/null");  // same cache state for all

  std::vector<double> copy_tree, cp, install, hash, verify, scan;
  for (int round = 0; round < rounds; ++round) {
    const fs::path into = scratch / ("copy" + std::to_string(round));
    fs::create_directory(into);
    // The timing includes opening both folders, so it compares with `cp -a` starting from a path.
    copy_tree.push_back(Seconds([&] {
      const installer::UniqueFd from(installer::OpenFolderAt(AT_FDCWD, source.c_str()));
      const installer::UniqueFd to(installer::OpenFolderAt(AT_FDCWD, into.c_str()));
      installer::CopyTree(from.get(), to.get(), "stage.app");
    }));
    // A verification of the fresh copy, timed apart from the copy itself.
    scan.push_back(
        Seconds([&] { installer::VerifyMacBundle(into / "stage.app", policy, "2.0.0"); }));
    const std::string cp_into = "'" + (scratch / ("cp" + std::to_string(round))).string() + "'";
    // `sync` is inside the timing, so `cp` is charged for flushing its writes to disk.
    cp.push_back(Seconds([&] { Shell("cp -a " + quoted_source + " " + cp_into + " && sync"); }));
    hash.push_back(Seconds([&] {
      Shell("find " + quoted_source + " -type f -exec openssl dgst -sha256 {} + > /dev/null");
    }));
    verify.push_back(Seconds([&] { installer::VerifyMacBundle(source, policy, "2.0.0"); }));
    // Each round installs into a folder of its own that holds no bundle yet, so every install is a
    // fresh one.
    const fs::path target =
        scratch / "OrdaneInstallerTest" / std::to_string(round) / policy.BundleName();
    std::string stages;  // seconds since the start at each stage
    // Taken just before the install is timed, so each stage's seconds add up from the install's
    // start.
    const auto start = std::chrono::steady_clock::now();
    install.push_back(Seconds([&] {
      installer::InstallMacBundle(source, target, policy, "2.0.0", [&](const std::string& stage) {
        const std::chrono::duration<double> at = std::chrono::steady_clock::now() - start;
        stages += " " + stage + " " + std::to_string(at.count());
      });
    }));
    std::printf("round %d: CopyTree %.2f s; stages:%s\n", round, copy_tree.back(), stages.c_str());
    std::fflush(stdout);
    // Each round's copies and install are removed before the next round, so the volume holds only
    // one round's output at a time.
    fs::remove_all(into);
    fs::remove_all(target);
    Shell("rm -rf " + cp_into);
  }
  const double tree = Median(copy_tree), copy = Median(cp), digest = Median(hash),
               whole = Median(install);
  std::printf("bundle: %llu MiB in %d files\n", static_cast<unsigned long long>(megabytes), files);
  std::printf("CopyTree %.2f s, cp -a + sync %.2f s: throughput ratio %.2f (>= 0.9 wanted)\n", tree,
              copy, copy / tree);
  std::printf(
      "InstallMacBundle %.2f s, cp -a + sync + 3 x openssl %.2f s: ratio %.2f "
      "(<= 1.15 wanted)\n",
      whole, copy + 3 * digest, whole / (copy + 3 * digest));
  std::printf("VerifyMacBundle of the fresh copy %.2f s\n", Median(scan));
  std::printf("one VerifyMacBundle %.2f s, one openssl pass %.2f s: ratio %.2f\n", Median(verify),
              digest, Median(verify) / digest);
  return 0;
}

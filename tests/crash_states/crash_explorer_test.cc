/*
 * Tests the crash explorer by running a small transaction program in each of its flush variants,
 * and tests the trace parser on a hand-written strace log. Each parameterised case puts an old app
 * and a source in a scratch folder, records the program, and checks every explored crash state
 * with CheckTransaction. It expects violations exactly for the variants marked broken. The
 * expected new content depends on the mode's prefix, because the tmpfile and attributes modes
 * write fixed text instead of copying the source.
 */
#include "crash_states/crash_explorer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "support/scratch_folder.h"

namespace installer::test {
namespace {

namespace fs = std::filesystem;

std::string Pattern(char seed, std::size_t size) {
  std::string bytes;
  // Bytes cycle through 23 values from the seed, so the old and new contents differ at almost
  // every offset and a torn write cannot pass for either whole version.
  for (std::size_t i = 0; i < size; ++i) bytes += static_cast<char>(seed + i % 23);
  return bytes;
}

const std::string kOld = Pattern('a', 2000);
const std::string kNew = Pattern('A', 3000);
const std::string kTmpfileNew = "new app by tmpfile\n";
const std::string kAttributesNew = "new app with attributes\n";

std::optional<std::string> Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void Put(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// What recovery of the transaction relies on, and what its caller may rely on afterwards.
std::string CheckTransaction(const fs::path& folder, const std::string& fresh,
                             const CrashState& state) {
  const auto app = Read(folder / "app");
  const auto journal = Read(folder / "journal");
  // A missing app reads as nullopt, which equals neither version, so its absence is a violation
  // too.
  if (app != kOld && app != fresh) return "app is neither the old nor the new version";
  if (journal && *journal != "copying\n" && *journal != "copied\n") return "journal damaged";
  // A "copied" journal promises a complete staged copy: if the app is still old, recovery would
  // install whatever staging/app holds, so it must equal the fresh content.
  if (journal == "copied\n" && app == kOld && Read(folder / "staging" / "app") != fresh) {
    return "journal says copied but the copy is not complete";
  }
  // In the final state the rename and the journal removal must both have been made durable.
  if (state.final && (app != fresh || journal)) return "the finished run is not durable";
  // Only the attributes modes produce this content, so only they are checked for mode,
  // modification time and the extended attribute.
  if (app == kAttributesNew) {
    struct stat info {};
    std::string kind(32, '\0');
    const ssize_t size =
        ::getxattr((folder / "app").c_str(), "user.velmora.kind", kind.data(), kind.size());
    // getxattr returns -1 on failure; clamping to 0 leaves an empty kind, which fails the
    // comparison below.
    kind.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
    if (::stat((folder / "app").c_str(), &info) != 0 || (info.st_mode & 07777) != 0755 ||
        info.st_mtim.tv_sec != 1600000000 || kind != "application") {
      return "the new app lost its mode, times or attribute";
    }
  }
  return "";
}

ExplorationReport Explore(const fs::path& folder, const std::string& mode,
                          const std::string& fresh) {
  CrashExplorer explorer(folder);
  // The program gets MODE then FOLDER, matching the two arguments flush_variants expects.
  explorer.Record({VELMORA_FLUSH_VARIANTS, mode, folder.string()});
  ExplorationReport report = explorer.Explore(
      [&](const CrashState& state) { return CheckTransaction(folder, fresh, state); });
  std::printf("%s: %zu operations, %zu crash points, %zu states, %zu violations%s%s\n",
              mode.c_str(), report.operations, report.crash_points, report.states,
              report.violations.size(), report.violations.empty() ? "" : "; first: ",
              report.violations.empty() ? "" : report.violations.front().c_str());
  return report;
}

struct Variant {
  const char* mode;
  bool broken;
};

class FlushVariantTest : public ::testing::TestWithParam<Variant> {};

TEST_P(FlushVariantTest, ExplorerPassesTheCorrectRunAndCatchesEachMissingFlush) {
  VELMORA_REQUIRE_TRACING();
  ScratchFolder scratch(MemoryScratchPrefix("velmora-crash"));
  const fs::path folder = fs::canonical(scratch.path());
  Put(folder / "app", kOld);
  Put(folder / "source", kNew);
  const std::string mode = GetParam().mode;
  // rfind(prefix, 0) == 0 is a prefix test, so "tmpfile-no-fsync" also expects the tmpfile text.
  const std::string fresh = mode.rfind("tmpfile", 0) == 0      ? kTmpfileNew
                            : mode.rfind("attributes", 0) == 0 ? kAttributesNew
                                                               : kNew;
  const ExplorationReport report = Explore(folder, mode, fresh);
  // More than two states shows the explorer found unflushed operations to vary, not just the start
  // and the end.
  EXPECT_GT(report.states, 2u);
  EXPECT_TRUE(report.outside_changes.empty());
  if (GetParam().broken) {
    EXPECT_FALSE(report.violations.empty()) << mode << " was not caught";
  } else {
    // The streamed message is evaluated only when the expectation fails, so front() is reached
    // only when violations exist.
    EXPECT_TRUE(report.violations.empty()) << report.violations.front();
  }
  // The folder is left as the run left it.
  EXPECT_EQ(Read(folder / "app"), fresh);
  EXPECT_FALSE(fs::exists(folder / "journal"));
}

INSTANTIATE_TEST_SUITE_P(
    Variants, FlushVariantTest,
    ::testing::Values(Variant{"correct", false}, Variant{"no-file-fsync", true},
                      Variant{"no-folder-fsync", true}, Variant{"no-subfolder-fsync", true},
                      Variant{"no-journal-fsync", true}, Variant{"tmpfile", false},
                      Variant{"tmpfile-no-fsync", true}, Variant{"attributes", false},
                      Variant{"attributes-datasync", true}),
    [](const auto& info) {
      std::string name = info.param.mode;
      // gtest parameter names accept only letters, digits and underscores.
      for (char& c : name) c = c == '-' ? '_' : c;
      return name;
    });

TEST(StraceLogTest, JoinsUnfinishedCallsAndDecodesDescriptorPaths) {
  const std::string text =
      "41 write(3<\\x2f\\x74\\x2f\\x61>, \"\\x68\\x69\\x2c\", 3 <unfinished ...>\n"
      "42 fsync(4<\\x2f\\x74>) = 0\n"
      "41 <... write resumed>) = 3\n"
      "41 openat(AT_FDCWD<\\x2f\\x74>, \"\\x62\", O_RDONLY) = -1 ENOENT (No such file)\n"
      "41 +++ exited with 0 +++\n";
  const std::vector<TraceCall> calls = ParseTrace(text);
  // The unfinished write and its resumption become one call, and the exit line is not a call;
  // calls are ordered by completion, so fsync comes first.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].name, "fsync");
  EXPECT_EQ(calls[1].name, "write");
  EXPECT_EQ(calls[1].pid, 41);
  EXPECT_EQ(calls[1].args[0].path, "/t/a");
  EXPECT_EQ(calls[1].args[1].bytes, "hi,");
  EXPECT_EQ(*calls[1].result.number, 3);
  EXPECT_TRUE(calls[2].failed);
  // AT_FDCWD is parsed as its numeric value, -100 on Linux.
  EXPECT_EQ(calls[2].args[0].number, -100);
}

}  // namespace
}  // namespace installer::test

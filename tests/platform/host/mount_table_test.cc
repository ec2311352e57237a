/*
 * Tests the mount table parser on mountinfo-style lines: the mount point with "\040" decoded to a
 * space, the filesystem type after the " - " separator, and the read-only flag from the per-mount
 * options. Lines that do not parse are dropped. FindMount chooses the deepest mount point that is
 * a whole-component prefix of a path. Size limits, the live table of this process and a fuzz
 * corpus are checked too.
 */
#include "platform/host/mount_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace installer::host {
namespace {

TEST(MountTable, ReadsMountPointTypeAndReadOnlyState) {
  const auto table = ParseMountTable(
      "22 1 252:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "90 22 0:50 / /tmp/a\\040b/volume ro,nosuid,nodev shared:7 master:2 - fuse.squashfuse "
      "squashfuse ro,user_id=1001\n"
      "broken line\n");
  ASSERT_TRUE(table);
  // Two entries from three lines: the broken line is skipped rather than failing the whole table.
  ASSERT_EQ(table->size(), 2u);
  EXPECT_EQ((*table)[1].mount_point, "/tmp/a b/volume");
  EXPECT_EQ((*table)[1].fs_type, "fuse.squashfuse");
  EXPECT_TRUE((*table)[1].read_only);
  EXPECT_FALSE((*table)[0].read_only);

  EXPECT_EQ(FindMount(*table, "/tmp/a b/volume/App.app")->mount_point, "/tmp/a b/volume");
  // "/tmp/a b/volumes" shares only characters, not a component, with the volume, so the match
  // falls back to "/".
  EXPECT_EQ(FindMount(*table, "/tmp/a b/volumes")->mount_point, "/");
}

TEST(MountTable, RefusesTextBeyondItsLimits) {
  // One character over the line limit fails the whole parse.
  EXPECT_FALSE(ParseMountTable(std::string(kMountLineLimit + 1, 'x')));
  EXPECT_FALSE(ParseMountTable(std::string(kMountTableLimit + 1, '\n')));
  // A text exactly kMountTableLimit bytes long is accepted, so that limit is inclusive.
  EXPECT_TRUE(ParseMountTable(std::string(kMountTableLimit, '\n')));
}

TEST(MountTable, ThisProcessSeesTheRoot) {
  const auto table = ReadMountTable();
  ASSERT_TRUE(table);
  EXPECT_TRUE(FindMount(*table, "/"));
}

// The fuzzer's checked-in corpus parses within its limits.
TEST(MountTable, ReplaysTheFuzzCorpus) {
  int replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(VELMORA_MOUNT_TABLE_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto table = ParseMountTable(text);
    ASSERT_TRUE(table) << entry.path();
    for (const MountEntry& mount : *table) EXPECT_FALSE(mount.mount_point.empty());
    ++replayed;
  }
  EXPECT_GE(replayed, 3);
}

}  // namespace
}  // namespace installer::host

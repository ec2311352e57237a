#include "platform/host/mount_table.h"

#include <gtest/gtest.h>

namespace installer::host {
namespace {

TEST(MountTable, ReadsMountPointTypeAndReadOnlyState) {
  const auto table = ParseMountTable(
      "22 1 252:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "90 22 0:50 / /tmp/a\\040b/volume ro,nosuid,nodev shared:7 master:2 - fuse.squashfuse "
      "squashfuse ro,user_id=1001\n"
      "broken line\n");
  ASSERT_TRUE(table);
  ASSERT_EQ(table->size(), 2u);
  EXPECT_EQ((*table)[1].mount_point, "/tmp/a b/volume");
  EXPECT_EQ((*table)[1].fs_type, "fuse.squashfuse");
  EXPECT_TRUE((*table)[1].read_only);
  EXPECT_FALSE((*table)[0].read_only);

  EXPECT_EQ(FindMount(*table, "/tmp/a b/volume/App.app")->mount_point, "/tmp/a b/volume");
  EXPECT_EQ(FindMount(*table, "/tmp/a b/volumes")->mount_point, "/");
}

TEST(MountTable, RefusesTextBeyondItsLimits) {
  EXPECT_FALSE(ParseMountTable(std::string(kMountLineLimit + 1, 'x')));
  EXPECT_FALSE(ParseMountTable(std::string(kMountTableLimit + 1, '\n')));
  EXPECT_TRUE(ParseMountTable(std::string(kMountTableLimit, '\n')));
}

TEST(MountTable, ThisProcessSeesTheRoot) {
  const auto table = ReadMountTable();
  ASSERT_TRUE(table);
  EXPECT_TRUE(FindMount(*table, "/"));
}

}  // namespace
}  // namespace installer::host

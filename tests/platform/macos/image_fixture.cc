/*
 * Helpers for the image tests: the test product's policy, squashfs images built with mksquashfs,
 * and counts of the private image folders in /tmp, and of mounts below them, that remain for a
 * target.
 */
#include "platform/macos/image_fixture.h"

#include <stdexcept>

#include "common/vendor.h"

#include "platform/host/mount_table.h"
#include "platform/host/process.h"
#include "platform/macos/image_mount.h"

namespace installer::test {

namespace fs = std::filesystem;

MacPolicy TestPolicy() { return MacPolicy{"ordane-morvel-installer-test", vendor::kTeamId}; }

void MakeDiskImage(const fs::path& folder, const fs::path& image) {
  const host::ProcessResult result = host::RunProcess(
      "/usr/bin/mksquashfs",
      {folder.string(), image.string(), "-noappend", "-quiet", "-all-root", "-processors", "1"});
  if (result.status != 0) throw std::runtime_error("mksquashfs failed");
}

int ImageFoldersLeft(const fs::path& target) {
  const std::string prefix = ImageFolderPrefix(target);
  int count = 0;
  // Matches by name prefix only, whatever the folder's mode or type.
  for (const fs::directory_entry& entry : fs::directory_iterator("/tmp")) {
    if (entry.path().filename().string().starts_with(prefix)) ++count;
  }
  return count;
}

int ImageMountsLeft(const fs::path& target) {
  const std::string prefix = "/tmp/" + ImageFolderPrefix(target);
  const auto table = host::ReadMountTable();
  if (!table) throw std::runtime_error("mount table unreadable");
  int count = 0;
  for (const host::MountEntry& entry : *table) {
    if (entry.mount_point.starts_with(prefix)) ++count;
  }
  return count;
}

}  // namespace installer::test

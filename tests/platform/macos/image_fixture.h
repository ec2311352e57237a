#pragma once

#include <filesystem>
#include <string>

#include "primitives/mac_policy.h"

namespace installer::test {

// The test product, whose bundles may only go below "OrdaneInstallerTest".
MacPolicy TestPolicy();

// Makes a squashfs disk image at `image` holding the contents of `folder` at its root.
void MakeDiskImage(const std::filesystem::path& folder, const std::filesystem::path& image);

// Private image folders of this user and `target` still in /tmp.
int ImageFoldersLeft(const std::filesystem::path& target);

// Volumes mounted below the private image folders of this user and `target`.
int ImageMountsLeft(const std::filesystem::path& target);

}  // namespace installer::test

#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "primitives/preflight_records.h"

namespace installer {

// What the download service hands to the install service: shared and immutable once
// published.
struct DownloadResult {
  std::shared_ptr<const PreflightResult> preflight;
  // Payload path of every artifact, in manifest order.
  std::vector<std::filesystem::path> files;
};

}  // namespace installer

/*
 * Checks free space on the volumes an install touches and raises retryable preflight errors with
 * the exact shortfall. InspectVolume turns the host's volume report into a VolumeSpace whose id is
 * the device number. CheckSpace works out the install, download-cache and temporary byte needs,
 * merges the needs that fall on the same volume id, and only then checks each merged total through
 * RequireVolumeSpace. That function words its message with ByteSizeText. Because merging comes
 * first, a volume shared by install and cache is checked once, against the sum of both needs.
 */
#include "primitives/volume_space.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <map>

#include "common/preflight_error.h"
#include "manifest/artifact_rules.h"
#include "platform/host/volume.h"

namespace installer {
namespace {

constexpr std::uint64_t kMebibyte = 1048576;
constexpr std::uint64_t kStagingReserve = 4194304;

// One volume's accumulated needs.
struct VolumeNeed {
  VolumeSpace volume;
  std::uint64_t needed = 0;
  std::string label;
  std::string code;
};

}  // namespace

std::string ByteSizeText(std::uint64_t bytes) {
  // Below one mebibyte the exact count is shown, so 1048575 reads "1048575 字节".
  if (bytes < kMebibyte) return std::to_string(bytes) + " 字节";
  // Not printf: it follows the process locale, and the user must never read a decimal comma
  // here while the status texts show a point.
  char text[64];
  // One fixed decimal of the mebibyte count: 1610612736 bytes / 1048576 gives "1536.0 MiB". Even
  // the largest 64-bit value needs only about 16 characters here.
  const auto result =
      std::to_chars(text, text + sizeof text, static_cast<double>(bytes) / kMebibyte,
                    std::chars_format::fixed, 1);
  return std::string(text, result.ptr) + " MiB";
}

VolumeSpace InspectVolume(const std::filesystem::path& path) {
  const std::optional<host::VolumeReport> report = host::ReadVolumeReport(path.native());
  if (!report) throw PreflightError("space-unknown", "无法读取磁盘空间或卷身份。", false);
  if (report->read_only) throw PreflightError("volume-readonly", "目标磁盘为只读。", false);
  // The product block_size * available_blocks must fit in 64 bits. A block size of zero skips the
  // division and yields zero available bytes.
  if (report->block_size != 0 &&
      report->available_blocks > std::numeric_limits<std::uint64_t>::max() / report->block_size) {
    throw PreflightError("space-overflow", "磁盘空间数据溢出。", false);
  }
  VolumeSpace volume;
  // CheckSpace compares these decimal device ids to find volumes shared by install, cache and
  // temporary files.
  volume.id = std::to_string(report->device);
  volume.available_bytes = report->block_size * report->available_blocks;
  volume.keeps_permissions = report->keeps_permissions;
  volume.mount_point = report->mount_point;
  return volume;
}

void RequireVolumeSpace(const VolumeSpace& volume, std::uint64_t needed, const std::string& label,
                        const std::string& code) {
  // Exactly enough space passes.
  if (volume.available_bytes >= needed) return;
  // Without a mount point, the message names the volume by its device id.
  const std::string& name = volume.mount_point.empty() ? volume.id : volume.mount_point;
  throw PreflightError(code,
                       name + " 用于" + label + "，需要 " + ByteSizeText(needed) + "，可用 " +
                           ByteSizeText(volume.available_bytes) + "，还差 " +
                           ByteSizeText(needed - volume.available_bytes) + "。",
                       true);
}

SpaceNeeds CheckSpace(const ReleasePackage& package, const PathInspection& inspection,
                      std::optional<std::uint64_t> download_bytes) {
  std::uint64_t staging = package.staging_bytes;
  // A staging figure of twice the installed size plus the reserve counts as size + reserve.
  if (staging >= kStagingReserve && staging % 2 == 0 &&
      (staging - kStagingReserve) / 2 == package.installed_bytes) {
    staging = package.installed_bytes + kStagingReserve;
  }
  SpaceNeeds space;
  // The install volume must hold whichever of staging and installed size is larger.
  space.install_bytes = std::max(staging, package.installed_bytes);
  std::uint64_t files_total = 0;
  for (const ReleaseFile& file : package.files) files_total = CheckedAdd(files_total, file.bytes);
  // A given download figure replaces the sum of file sizes, even when it is zero. A zero need is
  // skipped by add, so a fully cached package sets no cache requirement.
  space.download_bytes = download_bytes.value_or(files_total);
  space.same_volume = inspection.install_volume.id == inspection.cache_volume.id;

  // Keyed by volume id; std::string orders byte-wise, which is the checking order.
  std::map<std::string, VolumeNeed> needs;
  // The empty-id check comes before the zero-bytes skip, so an unknown volume fails even when it
  // needs nothing. A repeated volume keeps the code of its first add and joins the labels. It is
  // checked against the smallest of the reported free amounts.
  const auto add = [&needs](const VolumeSpace& volume, std::uint64_t bytes, const char* label,
                            const char* code) {
    if (volume.id.empty()) {
      throw PreflightError("space-unknown", "无法取得安装、缓存或临时磁盘的身份。", false);
    }
    if (bytes == 0) return;
    const auto found = needs.find(volume.id);
    if (found == needs.end()) {
      needs.emplace(volume.id, VolumeNeed{volume, bytes, label, code});
      return;
    }
    VolumeNeed& need = found->second;
    need.needed = CheckedAdd(need.needed, bytes);
    need.label += std::string("、") + label;
    need.volume.available_bytes = std::min(need.volume.available_bytes, volume.available_bytes);
  };
  add(inspection.install_volume, space.install_bytes, "安装", "space-insufficient");
  add(inspection.cache_volume, space.download_bytes, "下载缓存", "cache-space-insufficient");
  // An unknown temporary volume is skipped rather than rejected. On macOS its need also covers
  // every file's bytes; elsewhere it is only the reserve.
  if (!inspection.temp_volume.id.empty()) {
    const std::uint64_t temp_bytes =
        package.platform == "macos" ? CheckedAdd(kStagingReserve, files_total) : kStagingReserve;
    add(inspection.temp_volume, temp_bytes, "系统临时文件", "temp-space-insufficient");
  }
  // Volumes are checked in byte-wise id order. The first one short raises its error, and the rest
  // go unchecked.
  for (const auto& [id, need] : needs) {
    RequireVolumeSpace(need.volume, need.needed, need.label, need.code);
  }
  return space;
}

}  // namespace installer

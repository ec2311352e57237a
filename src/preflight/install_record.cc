#include "preflight/install_record.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "common/preflight_error.h"
#include "common/strict_json.h"
#include "manifest/artifact_rules.h"
#include "manifest/version_rules.h"
#include "primitives/file_system_checks.h"
#include "primitives/inspection_io.h"
#include "primitives/install_path.h"
#include "primitives/path_identity.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t kRecordLimit = 1048576;
// Parse events at this depth or deeper are refused.
constexpr int kRefusedDepth = 9;

// The record or an owned file breaks a rule; reported with the record's generic message.
class RecordInvalid : public std::runtime_error {
 public:
  RecordInvalid() : std::runtime_error("install record invalid") {}
};

}  // namespace

json ParseInstallRecordJson(const std::string& text) {
  const auto refuse = [] { throw RecordInvalid(); };
  return ParseStrictJson(text, kRefusedDepth, refuse, refuse);
}

namespace {

bool IsMissing(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Size of a regular file reached without links; RecordInvalid for anything else.
std::uint64_t RegularFileSize(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) throw RecordInvalid();
  return static_cast<std::uint64_t>(status.st_size);
}

void ReadOwnedFiles(PathInspection& inspection, const std::string& product, bool windows_host,
                    const std::atomic<bool>& cancel) {
  const fs::path& target = inspection.target;
  const fs::path record_path = target / kInstallRecordName;
  const std::optional<std::string> text = ReadBoundedRegularFile(record_path, kRecordLimit);
  if (!text) throw RecordInvalid();
  const json record = ParseInstallRecordJson(*text);
  if (!record.is_object() || record.size() != 4) throw RecordInvalid();
  const json& schema = record.at("schema_version");
  if (!schema.is_number_unsigned() || schema.get<std::uint64_t>() != 1) throw RecordInvalid();
  if (record.at("product") != json(product)) throw RecordInvalid();
  const json& owned = record.at("owned_files");
  if (!owned.is_array() || owned.empty()) throw RecordInvalid();
  inspection.installed_version = record.at("version").get<std::string>();
  ValidateVersion(*inspection.installed_version, false);

  // With the maintenance program owned, the other owned files may be gone (repaired later by
  // that program); the program itself must still be there.
  const bool maintenance_owned =
      windows_host && std::find(owned.begin(), owned.end(), json(kMaintenanceName)) != owned.end();
  inspection.existing_bytes = text->size();
  // Seeded with the record, so no owned entry can name it under another spelling.
  std::set<std::string> identities{TargetLockIdentity(record_path)};
  for (const json& entry : owned) {
    ThrowIfInspectionCancelled(cancel);
    if (!entry.is_string()) throw RecordInvalid();
    const std::string& name = entry.get_ref<const std::string&>();
    if (!ValidOwnedPath(name)) throw RecordInvalid();
    const fs::path file = target / name;
    if (PathContainsLinkOrReparse(file)) {
      throw PreflightError("path-link", "安装目录不能经过符号链接或重解析点。", false);
    }
    if (!identities.insert(TargetLockIdentity(file)).second) throw RecordInvalid();
    if (maintenance_owned && name != kMaintenanceName && IsMissing(file)) continue;
    inspection.existing_bytes = CheckedAdd(inspection.existing_bytes, RegularFileSize(file));
  }
}

}  // namespace

bool ValidOwnedPath(std::string_view entry) {
  if (entry.empty() || entry == kInstallRecordName) return false;
  if (entry.find_first_of(std::string_view("\0\n\r:\\", 5)) != std::string_view::npos) {
    return false;
  }
  if (entry.front() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = entry.find('/', start);
    const std::string_view element =
        entry.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

void ReadInstallRecord(PathInspection& inspection, const std::string& product, bool windows_host,
                       const std::atomic<bool>& cancel) {
  struct stat status {};
  const fs::path record_path = inspection.target / kInstallRecordName;
  if (::lstat(record_path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::uint64_t>(status.st_size) > kRecordLimit) {
    throw PreflightError("installed-unknown",
                         "安装目录已有内容，但缺少有效的产品安装记录。请选择空目录。", false);
  }
  try {
    ReadOwnedFiles(inspection, product, windows_host, cancel);
  } catch (const PreflightError& error) {
    if (error.code() == "cancelled") throw;
    throw PreflightError("installed-unknown", "已有产品安装记录无效，拒绝覆盖。", false);
  } catch (const std::exception&) {
    throw PreflightError("installed-unknown", "已有产品安装记录或拥有文件无效，拒绝覆盖。", false);
  }
}

}  // namespace installer

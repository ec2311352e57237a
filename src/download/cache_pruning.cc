#include "download/cache_pruning.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/durable_file.h"
#include "common/preflight_error.h"
#include "download/download_cache.h"
#include "manifest/artifact_rules.h"
#include "manifest/version_rules.h"
#include "primitives/file_system_checks.h"
#include "primitives/install_path.h"
#include "primitives/path_identity.h"
#include "primitives/sha256.h"
#include "primitives/target_lock.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void ThrowIfCancelled(const std::atomic<bool>& cancel) {
  if (cancel.load()) throw PreflightError("cancelled", "已取消下载校验。", false);
}

// True when something (even a dangling link) occupies the path, or when that cannot be
// told: what cannot be inspected is left alone.
bool Occupied(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// Member check, then removal; a missing file is fine. False on the first refusal or error.
bool RemoveMember(const fs::path& path) {
  CheckCacheMember(path);
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

void RemoveArtifact(const fs::path& directory, const std::string& index, const std::string& name) {
  try {
    if (!RemoveMember(directory / "partials" / index)) return;
    if (!RemoveMember(directory / "payload" / name)) return;
    RemoveMember(directory / "records" / (index + ".json"));
  } catch (...) {
    // Whatever cannot be checked or removed stays on disk.
  }
}

void RemoveEmptySnapshot(const fs::path& directory) {
  for (const fs::path& folder :
       {directory / "partials", directory / "payload", directory / "records", directory}) {
    try {
      std::error_code error;
      if (!PathContainsLinkOrReparse(folder) &&
          fs::is_directory(fs::symlink_status(folder, error))) {
        ::rmdir(folder.c_str());  // fails, as wanted, when the folder is not empty
      }
    } catch (...) {
    }
  }
}

// Names of a folder's entries, in directory order; reading stops quietly at an error.
std::vector<std::string> EntryNames(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

// A directory reached without any link on the way.
bool PlainDirectory(const fs::path& path) {
  std::error_code error;
  return !PathContainsLinkOrReparse(path) && fs::is_directory(fs::symlink_status(path, error));
}

// "0", "1", ... but not "01" or "".
bool DecimalIndex(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One cached artifact as its record describes it.
struct Artifact {
  std::string index;
  std::string name;
  std::string etag;
  std::string target_path;  // "" when the record has none
  json identity;
  std::string target;
  std::string snapshot;
  std::string platform;
  std::string arch;
};

bool StringMember(const json& object, const char* key, std::string& value) {
  const auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return false;
  value = member->get<std::string>();
  return true;
}

// The artifact of a record file, or nothing when the record is to be ignored.
std::optional<Artifact> ReadArtifact(const fs::path& record_path, const std::string& snapshot_key) {
  const std::string filename = record_path.filename().string();
  constexpr std::string_view kExtension = ".json";
  if (filename.size() <= kExtension.size() || !filename.ends_with(kExtension)) return std::nullopt;
  Artifact artifact;
  artifact.index = filename.substr(0, filename.size() - kExtension.size());
  if (!DecimalIndex(artifact.index)) return std::nullopt;

  std::optional<CacheRecord> record;
  try {
    record = ReadCacheRecord(record_path);
  } catch (const PreflightError&) {
    return std::nullopt;
  }
  if (!record) return std::nullopt;
  artifact.etag = record->etag;
  artifact.target_path = record->target_path.value_or("");

  json identity = json::parse(record->identity, nullptr, false);
  if (identity.is_discarded() || !identity.is_object() || identity.size() != 12) {
    return std::nullopt;
  }
  const auto schema = identity.find("schema");
  const auto bytes = identity.find("bytes");
  if (schema == identity.end() || !schema->is_number_integer() || *schema != 1) {
    return std::nullopt;
  }
  if (bytes == identity.end() || !bytes->is_number_unsigned() || bytes->get<std::uint64_t>() == 0) {
    return std::nullopt;
  }
  std::string sha256, version, url, format, role;
  if (!StringMember(identity, "sha256", sha256) || !StringMember(identity, "version", version) ||
      !StringMember(identity, "target", artifact.target) ||
      !StringMember(identity, "snapshot", artifact.snapshot) ||
      !StringMember(identity, "url", url) || !StringMember(identity, "name", artifact.name) ||
      !StringMember(identity, "format", format) || !StringMember(identity, "role", role) ||
      !StringMember(identity, "platform", artifact.platform) ||
      !StringMember(identity, "arch", artifact.arch)) {
    return std::nullopt;
  }
  if (!ValidSha256(sha256) || !ValidSha256(artifact.target) || !ValidSha256(artifact.snapshot)) {
    return std::nullopt;
  }
  try {
    ValidateVersion(version, false);
  } catch (const PreflightError&) {
    return std::nullopt;
  }
  if (!url.ends_with("/" + artifact.name) || !ValidArtifactName(artifact.name, format, role)) {
    return std::nullopt;
  }
  if (SnapshotKey(artifact.target, artifact.snapshot, artifact.platform, artifact.arch) !=
      snapshot_key) {
    return std::nullopt;
  }
  artifact.identity = std::move(identity);
  return artifact;
}

// Whether the snapshot of another target may be changed: its target, named by the record,
// is the one its digest says, and no unfinished install of it waits for its download.
bool ForeignTargetIsIdle(const Artifact& artifact, const std::string& product) {
  try {
    const fs::path target = artifact.target_path;
    if (!target.is_absolute() || PathContainsLinkOrReparse(target)) return false;
    if (Sha256(TargetLockIdentity(target)) != artifact.target) return false;
    return !Occupied(InstallWorkspace(target, product));
  } catch (...) {
    return false;
  }
}

// Moves an artifact of the current release that was downloaded for another target into the
// current target's snapshot, keeping its entity tag so the download resumes there.
bool MoveToCurrentTarget(const fs::path& base, const fs::path& from, const Artifact& artifact,
                         const std::string& target_digest, const fs::path& target) {
  try {
    json identity = artifact.identity;
    identity["target"] = target_digest;
    const fs::path to =
        base / SnapshotKey(target_digest, artifact.snapshot, artifact.platform, artifact.arch);
    const fs::path old_partial = from / "partials" / artifact.index;
    const fs::path old_payload = from / "payload" / artifact.name;
    const fs::path old_record = from / "records" / (artifact.index + ".json");
    const fs::path new_partial = to / "partials" / artifact.index;
    const fs::path new_payload = to / "payload" / artifact.name;
    const fs::path new_record = to / "records" / (artifact.index + ".json");
    for (const fs::path& member : {new_partial, new_payload, new_record}) CheckCacheMember(member);
    // The current target has bytes of its own for this artifact: keep those.
    if (Occupied(new_partial) || Occupied(new_payload)) return false;
    for (const fs::path& member : {new_partial, new_payload, new_record}) {
      if (!CreateDirectoriesDurably(member.parent_path())) return false;
    }
    WriteCacheRecord(new_record, CacheRecord{identity.dump(), artifact.etag, target.string()});
    for (const auto& [old_path, new_path] :
         {std::pair{old_partial, new_partial}, std::pair{old_payload, new_payload}}) {
      CheckCacheMember(old_path);
      if (!Occupied(old_path)) continue;
      if (!DurableRename(old_path, new_path)) return false;
    }
    return RemoveMember(old_record);
  } catch (...) {
    return false;
  }
}

void PruneSnapshot(const fs::path& base, const std::string& key, const std::string& target_digest,
                   const std::string& manifest_digest, const PathInspection& inspection,
                   const std::atomic<bool>& cancel, const std::string& product) {
  const fs::path directory = base / key;
  if (!ValidSha256(key) || !PlainDirectory(directory / "records")) return;
  bool changed = false;
  std::unique_ptr<TargetLock> lock;  // the other target's, held until this folder is done
  for (const std::string& name : EntryNames(directory / "records")) {
    ThrowIfCancelled(cancel);
    const std::optional<Artifact> artifact = ReadArtifact(directory / "records" / name, key);
    if (!artifact) continue;
    const bool own_target = artifact->target == target_digest;
    const bool current_release = artifact->snapshot == manifest_digest;
    if (own_target && current_release) return;  // the live download of this install
    if (!own_target && !changed && !lock) {
      // Another installer may be using this snapshot right now.
      try {
        lock = TargetLock::TryForDigest(artifact->target);
      } catch (...) {
        return;
      }
      if (!lock || !ForeignTargetIsIdle(*artifact, product)) return;
    }
    if (!current_release || own_target ||
        !MoveToCurrentTarget(base, directory, *artifact, target_digest, inspection.target)) {
      RemoveArtifact(directory, artifact->index, artifact->name);
    }
    changed = true;
  }
  if (!changed) return;
  // Temporaries of interrupted record saves would keep the folder forever; the lock of the
  // folder's target is held (ours, or the one taken above).
  const fs::path records = directory / "records";
  if (PlainDirectory(records)) {
    RemoveDurableTemporaries(records, [](std::string_view name) {
      return name.ends_with(".json") && DecimalIndex(name.substr(0, name.size() - 5));
    });
  }
  RemoveEmptySnapshot(directory);
}

}  // namespace

void RemoveSnapshotDownloads(const fs::path& cache_root, const fs::path& target,
                             const std::string& manifest_text,
                             const ReleasePackage& package) noexcept {
  try {
    if (!cache_root.is_absolute() || !target.is_absolute() || manifest_text.empty()) return;
    const fs::path directory = DownloadsBase(cache_root) /
                               SnapshotKey(Sha256(TargetLockIdentity(target)),
                                           Sha256(manifest_text), package.platform, package.arch);
    for (std::size_t i = 0; i < package.files.size(); ++i) {
      const ReleaseFile& file = package.files[i];
      if (ValidArtifactName(file.name, package.format, file.role)) {
        RemoveArtifact(directory, std::to_string(i), file.name);
      }
    }
    RemoveEmptySnapshot(directory);
  } catch (...) {
  }
}

void RemoveInstalledDownload(const PreflightResult& result) noexcept {
  RemoveSnapshotDownloads(result.inspection.cache_directory, result.inspection.target,
                          result.manifest_text, result.package);
}

void PruneObsoleteDownloads(const PathInspection& inspection, const std::string& manifest_text,
                            const std::atomic<bool>& cancel, const std::string& product) {
  std::string target_digest;
  std::string manifest_digest;
  fs::path base;
  try {
    if (!inspection.cache_directory.is_absolute() || !inspection.target.is_absolute() ||
        manifest_text.empty()) {
      return;
    }
    // An unfinished install may still need its download.
    if (Occupied(InstallWorkspace(inspection.target, product))) return;
    base = DownloadsBase(inspection.cache_directory);
    if (!PlainDirectory(base)) return;
    target_digest = Sha256(TargetLockIdentity(inspection.target));
    manifest_digest = Sha256(manifest_text);
  } catch (...) {
    return;
  }
  for (const std::string& key : EntryNames(base)) {
    ThrowIfCancelled(cancel);
    try {
      PruneSnapshot(base, key, target_digest, manifest_digest, inspection, cancel, product);
    } catch (const PreflightError& error) {
      if (error.code() == "cancelled") throw;
    } catch (...) {
    }
  }
}

}  // namespace installer

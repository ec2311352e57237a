/*
 * Reads an install workspace on the inspection worker: refuses links on the way in, recovers the
 * previously installed version from an optional journal.json, then walks every entry and adds
 * regular file sizes into `existing_bytes`. Journal failures all surface as "installed-unknown";
 * links or special files inside the walk surface as "cache-invalid".
 */
#include "preflight/workspace_journal.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "common/preflight_error.h"
#include "manifest/artifact_rules.h"
#include "manifest/version_rules.h"
#include "primitives/file_system_checks.h"
#include "primitives/inspection_io.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// 4 MiB, enforced twice: once by the lstat size and again by the bounded read, so a journal that
// grows in between still cannot exceed it.
constexpr std::uint64_t kJournalLimit = 4194304;

[[noreturn]] void ThrowPathLink() {
  throw PreflightError("path-link", "安装目录不能经过符号链接或重解析点。", false);
}

[[noreturn]] void ThrowJournalInvalid(const char* message) {
  throw PreflightError("installed-unknown", message, false);
}

void ReadJournal(PathInspection& inspection, const fs::path& journal_path,
                 const std::string& target_identity) {
  if (PathContainsLinkOrReparse(journal_path)) ThrowPathLink();
  struct stat status {};
  if (::lstat(journal_path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::uint64_t>(status.st_size) > kJournalLimit) {
    ThrowJournalInvalid("恢复记录无效。");
  }
  // Every failure from here on, the version rule's own included, says the same.
  try {
    const std::optional<std::string> text = ReadBoundedRegularFile(journal_path, kJournalLimit);
    if (!text) throw std::runtime_error("journal unreadable");
    // Exceptions enabled and comments not allowed, so malformed text throws and is caught below.
    const json journal = json::parse(*text, nullptr, true, false);
    // `at` throws on a missing key; the schema must equal 1 and the target must be this target's
    // identity string.
    if (journal.at("schema") != json(1) || journal.at("target") != json(target_identity)) {
      throw std::runtime_error("journal of another target");
    }
    const json& old = journal.at("old");
    // A null `old` means nothing was installed before, so `installed_version` stays unset.
    if (!old.is_null()) {
      inspection.installed_version = old.at("version").get<std::string>();
      ValidateVersion(*inspection.installed_version, false);
    }
  } catch (const std::exception&) {
    ThrowJournalInvalid("恢复记录无效，请保留现场。");
  }
}

void CountWorkspaceFiles(PathInspection& inspection, const fs::path& workspace,
                         const std::atomic<bool>& cancel) {
  // The iterator does not follow links, so a link shows up as an entry and is refused.
  for (fs::recursive_directory_iterator it(workspace), end; it != end; ++it) {
    ThrowIfInspectionCancelled(cancel);
    const fs::file_status status = it->symlink_status();
    if (fs::is_symlink(status)) {
      throw PreflightError("cache-invalid", "缓存包含链接或重解析点。", false);
    }
    if (fs::is_regular_file(status)) {
      inspection.existing_bytes = CheckedAdd(inspection.existing_bytes, it->file_size());
    } else if (!fs::is_directory(status)) {
      throw PreflightError("cache-invalid", "缓存包含特殊文件。", false);
    }
  }
}

}  // namespace

void ReadWorkspaceJournal(PathInspection& inspection, const fs::path& workspace,
                          const std::string& target_identity, const std::atomic<bool>& cancel) {
  if (PathContainsLinkOrReparse(workspace)) ThrowPathLink();
  const fs::path journal_path = workspace / "journal.json";
  // symlink_status lets a dangling link named journal.json reach ReadJournal, where it is refused
  // rather than ignored.
  if (fs::exists(fs::symlink_status(journal_path))) {
    ReadJournal(inspection, journal_path, target_identity);
  }
  CountWorkspaceFiles(inspection, workspace, cancel);
}

}  // namespace installer

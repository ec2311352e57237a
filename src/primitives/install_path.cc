/*
 * Checks a typed install location against the macOS or Windows path rules, then derives the paths
 * built from it: the target that is locked and inspected, the hidden transaction workspace beside
 * that target, and the product folder the user actually gets. ValidateInstallPath works on the raw
 * text only, before any path is built. ProductDirectory decides whether the product folder is
 * nested inside the chosen folder. SuggestedWindowsDirectory then walks numbered siblings "<dir>
 * (2)" to "<dir> (100)" until one is missing, empty, holds an unfinished transaction or holds an
 * installation.
 */
#include "primitives/install_path.h"

#include <array>
#include <system_error>

#include "common/preflight_error.h"
#include "manifest/artifact_rules.h"
#include "primitives/file_system_checks.h"
#include "primitives/mac_policy.h"
#include "primitives/path_identity.h"
#include "primitives/sha256.h"

namespace installer {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void ThrowPathInvalid(const char* message) {
  throw PreflightError("path-invalid", message, false);
}

bool IsWindowsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

void ValidateMacPath(const std::string& location) {
  // The text must start with "/" and hold something besides slashes, so "/" and "///" are both
  // refused as the file-system root.
  if (location.front() != '/' || location.find_first_not_of('/') == std::string::npos) {
    ThrowPathInvalid("请选择绝对目录，不能安装到文件系统根目录。");
  }
  // start moves one past each slash, so the last element is checked even without a trailing "/".
  // Example "/a/../b": the elements are "", "a", "..", and the check stops at "..". Empty elements
  // from "//" pass.
  std::size_t start = 0;
  while (start <= location.size()) {
    std::size_t end = location.find('/', start);
    if (end == std::string::npos) end = location.size();
    const std::string_view element(location.data() + start, end - start);
    if (element == "." || element == "..") ThrowPathInvalid("安装目录不能包含 . 或 .. 路径段。");
    start = end + 1;
  }
}

void CheckWindowsSegment(std::string_view segment) {
  // Empty segments, from doubled or trailing separators, are skipped rather than refused.
  if (segment.empty()) return;
  if (segment == "." || segment == ".." || segment.back() == '.' || segment.back() == ' ' ||
      ReservedWindowsName(segment)) {
    ThrowPathInvalid("安装目录含无效或保留名称。");
  }
}

void ValidateWindowsPath(const std::string& location) {
  // Requires a drive letter, ":" and a separator, plus at least one more character. The length
  // test refuses "C:\" itself, and the letter-colon form shuts out UNC and device prefixes that
  // start with a separator.
  if (location.size() < 4 || !IsAsciiLetter(location[0]) || location[1] != ':' ||
      !IsWindowsSeparator(location[2])) {
    ThrowPathInvalid("请选择本地磁盘上的绝对目录，不能使用盘符根目录、UNC 或设备路径。");
  }
  static constexpr std::string_view kForbidden = "<>:\"|?*";
  bool only_separators = true;
  std::size_t segment_start = 3;
  // i runs up to size inclusive so the final segment is checked without a trailing separator.
  // Example "C:\a\b": segment "a" is checked at i=4 and "b" at i=6.
  for (std::size_t i = 3; i <= location.size(); ++i) {
    if (i == location.size() || IsWindowsSeparator(location[i])) {
      CheckWindowsSegment(std::string_view(location).substr(segment_start, i - segment_start));
      segment_start = i + 1;
      continue;
    }
    const char c = location[i];
    // Control characters and <>:"|?* are refused anywhere after the drive prefix, so a second ":"
    // is caught here.
    if (static_cast<unsigned char>(c) < 32 || kForbidden.find(c) != std::string_view::npos) {
      ThrowPathInvalid("安装目录含 Windows 不允许的字符。");
    }
    only_separators = false;
  }
  // "C:\\\" passes the length test but holds only separators, so it still names the drive root.
  if (only_separators) ThrowPathInvalid("不能安装到盘符根目录。");
}

// The lexically normal path without a trailing separator, unless it is a root.
fs::path WithoutTrailingSeparator(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  // lexically_normal keeps a trailing separator as an empty filename. Dropping it turns "/a/b/"
  // into "/a/b", so parent_path and filename act on "b". A root has no relative path and is kept.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// True only when the path is nothing but its root, such as "/" or "C:\". An empty path is not a
// root.
bool IsRoot(const fs::path& path) { return !path.empty() && path == path.root_path(); }

fs::path NumberedCandidate(const fs::path& base, int number) {
  if (number == 1) return base;
  return fs::path(base.native() + " (" + std::to_string(number) + ")");
}

// Step of the search: a candidate, or nothing to try the next number.
enum class Verdict { kTake, kNext, kGiveUp };

Verdict JudgeCandidate(const fs::path& candidate, int number, const std::string& product,
                       bool is_requested_location) {
  // A link on the base path ends the search with the given directory. A link on a numbered sibling
  // only skips that number.
  if (PathContainsLinkOrReparse(candidate)) return number == 1 ? Verdict::kGiveUp : Verdict::kNext;
  // An unfinished installation lives there.
  if (fs::exists(fs::symlink_status(InstallWorkspace(candidate, product)))) return Verdict::kTake;
  // symlink_status so that a link at the candidate itself is not followed.
  const fs::file_status status = fs::symlink_status(candidate);
  if (!fs::exists(status)) return Verdict::kTake;
  // A file or other non-folder with this name blocks the candidate.
  if (!fs::is_directory(status)) return Verdict::kNext;
  if (fs::is_empty(candidate)) return Verdict::kTake;
  const fs::path record = candidate / kInstallRecordName;
  const fs::path maintenance = candidate / kMaintenanceName;
  if (IsLinkOrReparse(record) || IsLinkOrReparse(maintenance)) return Verdict::kTake;
  // Reached only for a non-empty folder. The user's own folder is never offered back, even when it
  // holds an installation.
  if (is_requested_location && number == 1) return Verdict::kNext;
  if (fs::is_regular_file(fs::symlink_status(record)) &&
      fs::is_regular_file(fs::symlink_status(maintenance))) {
    return Verdict::kTake;  // an existing installation of the product
  }
  return Verdict::kNext;
}

}  // namespace

void ValidateInstallPath(const std::string& location, const std::string& platform) {
  // Refuses empty text and any NUL, tab, newline or carriage return. The explicit length of 4
  // keeps the NUL inside the set.
  if (location.empty() ||
      location.find_first_of(std::string_view("\0\t\n\r", 4)) != std::string::npos) {
    ThrowPathInvalid("请输入有效的绝对安装目录。");
  }
  if (platform == "macos") {
    ValidateMacPath(location);
  } else if (platform == "windows") {
    ValidateWindowsPath(location);
  } else {
    throw PreflightError("platform-unsupported", "不支持的系统平台。", false);
  }
}

fs::path InstallTarget(const std::string& location, const std::string& platform,
                       const std::string& product) {
  const fs::path normal = fs::path(location).lexically_normal();
  if (platform != "macos") return normal;
  // Appends the bundle name after exactly one "/", so "/Applications" and "/Applications/" give
  // the same target.
  std::string target = normal.native();
  if (target.empty() || target.back() != '/') target += '/';
  return fs::path(target + BundleName(product));
}

fs::path InstallWorkspace(const fs::path& target, const std::string& product) {
  // The name comes from the lock identity's digest, so spellings that fold to one identity share
  // one workspace. Only 24 of the 64 hex digits are used.
  const std::string digest = Sha256(TargetLockIdentity(target));
  return WithoutTrailingSeparator(target).parent_path() /
         ("." + product + "-" + digest.substr(0, 24) + ".transaction");
}

bool NeedsPathSelection(std::string_view code) {
  static constexpr std::array<std::string_view, 8> kLocationCodes = {"space-unknown",
                                                                     "volume-readonly",
                                                                     "installed-unknown",
                                                                     "space-insufficient",
                                                                     "cache-space-insufficient",
                                                                     "cache-unwritable",
                                                                     "cache-invalid",
                                                                     "disk-write"};
  // Any code starting with "path-", plus the eight listed codes.
  if (code.substr(0, 5) == "path-") return true;
  for (const std::string_view location_code : kLocationCodes) {
    if (code == location_code) return true;
  }
  return false;
}

fs::path ProductDirectory(const fs::path& location) {
  const fs::path normal = WithoutTrailingSeparator(location);
  // A root location always gets the product folder inside it.
  if (IsRoot(normal)) return normal / kProductFolderName;
  if (normal.filename() == kProductFolderName) return location;
  std::error_code error;
  const fs::file_status status = fs::status(normal, error);
  // A missing, unreadable or non-folder location is returned unchanged.
  if (error || !fs::is_directory(status)) return location;
  const bool empty = fs::is_empty(normal, error);
  // A folder whose entries cannot be read cannot be told apart from an installation: it
  // stays the location, where the path checks report what is wrong with it.
  if (error || empty) return location;
  // "Not found" is an answer; anything else that stops the look is not.
  const fs::file_status record = fs::symlink_status(normal / kInstallRecordName, error);
  // A record entry of any type, or a failed look, leaves the location as typed. Only a clean
  // not_found nests the product folder.
  if (record.type() != fs::file_type::not_found) return location;
  return normal / kProductFolderName;
}

fs::path SuggestedWindowsDirectory(const fs::path& product_directory, const std::string& product,
                                   bool is_requested_location) {
  try {
    const fs::path base = WithoutTrailingSeparator(product_directory);
    for (int number = 1; number <= 100; ++number) {
      const fs::path candidate = NumberedCandidate(base, number);
      switch (JudgeCandidate(candidate, number, product, is_requested_location)) {
        case Verdict::kTake:
          return candidate;
        case Verdict::kGiveUp:
          return product_directory;
        case Verdict::kNext:
          break;
      }
    }
  } catch (const fs::filesystem_error&) {
  } catch (const PreflightError&) {
  }
  // Reached when all 100 candidates were skipped.
  return product_directory;
}

}  // namespace installer

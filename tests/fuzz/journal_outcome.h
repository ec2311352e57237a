#pragma once

// The recovery of an install workspace run on one journal text, in a scratch scene: the
// product's target folder, two neighbours, a folder outside the parent, and a workspace with a
// staged and a moved-aside folder. Placeholders in the text let an input name what exists:
// "@TARGET@", "@STAGE@", "@BACKUP@" (directory identities; the moved-aside folder exists only
// when named) and "@PATH@" (the target's lock identity). Returns "ok" or the refusal's code; an
// outcome starting "UNEXPECTED" breaks a rule: another exception, or a change outside the workspace
// that the journal did not allow.
#include <fcntl.h>
#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/preflight_error.h"
#include "common/unique_fd.h"
#include "common/vendor.h"
#include "platform/macos/held_directory.h"
#include "platform/macos/install_recovery.h"
#include "primitives/install_path.h"
#include "primitives/mac_policy.h"
#include "primitives/path_identity.h"
#include "support/scratch_folder.h"

namespace installer::test {

namespace journal_outcome {

namespace fs = std::filesystem;

inline void Write(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Everything below `root` with kind and contents; links are not followed.
inline std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  std::error_code error;
  if (!fs::exists(fs::symlink_status(root, error))) return tree;
  tree["."] = fs::is_directory(fs::symlink_status(root)) ? "dir" : "other";
  if (tree["."] != "dir") return tree;
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
    const fs::file_status status = it->symlink_status();
    std::string value = fs::is_directory(status) ? "dir" : "file";
    if (fs::is_regular_file(status)) {
      std::ifstream in(it->path(), std::ios::binary);
      value += std::string(std::istreambuf_iterator<char>(in), {});
    }
    tree[fs::relative(it->path(), root).string()] = value;
  }
  return tree;
}

inline void Replace(std::string& text, std::string_view placeholder, const std::string& value) {
  for (size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

}  // namespace journal_outcome

inline std::string JournalRecoveryOutcome(std::string_view input) {
  namespace fs = std::filesystem;
  using journal_outcome::Tree;
  using journal_outcome::Write;
  const ScratchFolder scratch("velmora-journal");
  const MacPolicy policy{vendor::kTestProduct, "H3N8W2R6TD"};
  const fs::path parent = scratch / "OrdaneInstallerTest";
  const fs::path target = parent / policy.BundleName();
  const fs::path workspace = InstallWorkspace(target, policy.product_id);
  fs::create_directories(target / "Contents");
  Write(target / "Contents" / "Info.plist", "not a bundle");
  fs::create_directory(parent / "Other.app");
  Write(parent / "Other.app" / "data", "neighbour");
  Write(parent / "notes.txt", "user file");
  fs::create_directory(scratch / "outside");
  Write(scratch / "outside" / "keep", "outside");
  fs::create_directory(workspace);
  fs::permissions(workspace, fs::perms::owner_all);
  fs::create_directories(workspace / "stage.app" / "Contents");
  // A moved-aside folder only when the input names it, so that other inputs reach the paths
  // that find none.
  if (input.find("@BACKUP@") != std::string_view::npos) {
    fs::create_directories(workspace / "backup.app" / "Contents");
  }

  const auto identity = [](const fs::path& folder) {
    const UniqueFd parent(OpenFolderAt(AT_FDCWD, folder.parent_path().c_str()));
    return DirectoryIdentityAt(parent.get(), folder.filename().c_str());
  };
  std::string text(input);
  journal_outcome::Replace(text, "@TARGET@", identity(target));
  journal_outcome::Replace(text, "@STAGE@", identity(workspace / "stage.app"));
  journal_outcome::Replace(text, "@BACKUP@", identity(workspace / "backup.app"));
  journal_outcome::Replace(text, "@PATH@", TargetLockIdentity(target));
  Write(workspace / "journal.json", text);
  const std::string target_identity = identity(target);

  const auto neighbours = [&] {
    auto all = Tree(scratch.path());
    std::erase_if(all, [&](const auto& entry) {
      const std::string& name = entry.first;
      return name.starts_with("OrdaneInstallerTest/OrdaneInstallerTest.app") ||
             name.starts_with("OrdaneInstallerTest/" + workspace.filename().string());
    });
    return all;
  };
  const auto before = neighbours();
  const auto target_before = Tree(target);

  std::string outcome;
  try {
    RecoverMacInstall(target, policy);
    outcome = "ok";
  } catch (const PreflightError& error) {
    outcome = error.code();
  } catch (const nlohmann::json::exception&) {
    outcome = "json";
  } catch (const std::exception& error) {
    return std::string("UNEXPECTED exception: ") + error.what();
  }
  if (neighbours() != before) return "UNEXPECTED change outside the target and workspace";
  if (Tree(target) != target_before) {
    // Only a staged bundle the journal recorded may go.
    nlohmann::json journal;
    try {
      journal = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
      return "UNEXPECTED target changed by an unreadable journal";
    }
    if (!journal.is_object() || journal.value("new_inode", nlohmann::json()) != target_identity) {
      return "UNEXPECTED target changed without being recorded";
    }
  }
  if (outcome == "ok" && fs::exists(fs::symlink_status(workspace))) {
    return "UNEXPECTED workspace left after success";
  }
  return outcome;
}

}  // namespace installer::test

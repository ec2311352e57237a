#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace installer {

// The one way the installer writes a file that must survive a crash or a power cut:
// a temporary file in the same folder ("." + name + ".XXXXXX"), written whole, flushed,
// renamed over `name`, then the folder flushed. Readers see the old or the new content,
// never a mix. Returns false with errno set on failure; the temporary is then removed and
// the old content is untouched, except when only the final folder flush failed: the new
// content is then in place but may not survive a power cut. Nothing is followed through a link: the
// temporary is created exclusively, and a link at `name` is replaced, not written through.
bool DurableReplaceAt(int dir_fd, const std::string& name, std::string_view bytes,
                      mode_t mode = 0600);
bool DurableReplace(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// Renames `from` to `to` (both relative to their folder descriptors) and flushes both
// folders, so that the rename survives a power cut. With `exclusive`, an existing `to` is
// never replaced (EEXIST). Returns false with errno set on failure (after the rename when
// only a folder flush failed).
bool DurableRenameAt(int from_dir, const std::string& from, int to_dir, const std::string& to,
                     bool exclusive = false);
bool DurableRename(const std::filesystem::path& from, const std::filesystem::path& to,
                   bool exclusive = false);

// Creates `folder` with its missing parents (mode 0777 before the umask) and flushes the
// parent of every level it created, so that a file later made durable inside it cannot be
// lost with its folder. Returns false with errno set on failure.
bool CreateDirectoriesDurably(const std::filesystem::path& folder);

// Writes all of `bytes` to `fd`, repeating partial writes. A write that takes nothing fails
// (EIO). Returns false with errno set.
bool WriteWhole(int fd, std::string_view bytes);

// Flushes a folder's entries (creations, renames, removals) to stable storage.
bool SyncDirectoryAt(int dir_fd);
bool SyncDirectory(const std::filesystem::path& folder);

// True when `entry` is a name DurableReplace gives its temporary for `name`; callers that
// own a folder use it to remove what an interrupted write left behind.
bool IsDurableTemporaryFor(std::string_view entry, std::string_view name);

// Removes what interrupted writes left in a folder: every entry that is a temporary for a
// name `is_member` accepts, is a regular file (not a link) and belongs to this user. Only for
// folders whose writers the caller keeps out meanwhile (a lock, or the only writer), since a
// live write's temporary looks the same. Errors are ignored: what stays is retried next time.
void RemoveDurableTemporariesAt(int dir_fd, const std::function<bool(std::string_view)>& is_member);
void RemoveDurableTemporaries(const std::filesystem::path& folder,
                              const std::function<bool(std::string_view)>& is_member);

}  // namespace installer

#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/host/code_signature.h"

namespace installer {

// Called after each regular file was copied, with the count so far.
using FileCopiedCallback = std::function<void(std::uint64_t files)>;

// Creates the folder `name` under `destination_parent` and copies the tree of the open
// folder `source` into it: folders and single-link regular files with their contents, mode
// and times, links with the same text and mode (never followed); everything new belongs to
// the effective user. No extended attribute is copied (none is sealed), and a member that
// carries one the system acts on (security., trusted.) is refused, as is anything else,
// before it is opened. Every file and folder of the copy, and its name, is on stable storage
// when it returns. Returns the SHA-256 of every regular file copied, by its path below the
// copy, taken from the bytes as they were written. Raises "bundle-copy" or "install-sync".
host::FileDigests CopyTree(int source, int destination_parent, const std::string& name,
                           const FileCopiedCallback& file_copied = {});

}  // namespace installer

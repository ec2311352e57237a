#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace installer {

// Called after each regular file was copied, with the count so far.
using FileCopiedCallback = std::function<void(std::uint64_t files)>;

// Creates the folder `name` under `destination_parent` and copies the tree of the open
// folder `source` into it: folders and single-link regular files with their contents,
// extended attributes, mode and times, links with the same text and mode (never followed);
// everything new belongs to the effective user. Anything else is refused before it is
// opened. The whole copy is on stable storage when it returns. Raises "bundle-copy" or
// "install-sync".
void CopyTree(int source, int destination_parent, const std::string& name,
              const FileCopiedCallback& file_copied = {});

}  // namespace installer

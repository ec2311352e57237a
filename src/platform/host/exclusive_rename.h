#pragma once

namespace installer::host {

// Renames `from` (relative to `from_dir`) to `to` (relative to `to_dir`) on the same volume,
// failing with EEXIST instead of replacing anything at `to`. Returns false with errno set.
bool RenameExclusiveAt(int from_dir, const char* from, int to_dir, const char* to);

}  // namespace installer::host

#pragma once

#include <filesystem>
#include <string>

namespace installer {

// The canonical identity of a path, under which targets are locked, journalled and compared:
// weakly canonical (absolute, links of the existing part resolved), Unicode NFC, lower case
// as the platform's file systems compare names, without trailing "/" ("/" stays "/").
// Raises "path-invalid" when the path is not valid UTF-8; file-system errors while resolving
// links pass through as std::filesystem::filesystem_error.
std::string TargetLockIdentity(const std::filesystem::path& path);

}  // namespace installer

#pragma once

#include <string>

namespace installer::host {

// Copies the regular file `from` (not followed when a link) to the new file `to`, which must
// not exist yet (never overwrites, never follows a link there), with mode 0600; with
// `attributes` also the extended attributes of the user namespace. A partly written `to` is
// removed again. Returns false with errno set on failure.
bool CopyFileExclusive(const std::string& from, const std::string& to, bool attributes);

}  // namespace installer::host

#pragma once

#include <string>
#include <vector>

#include "primitives/mac_policy.h"

namespace installer {

// The string in single quotes for /bin/sh, every "'" written as "'\''".
std::string ShellSingleQuote(const std::string& text);

// The AppleScript that runs the staged helper with administrator privileges: a root-owned
// copy is made, its code signature checked against the helper requirement, then it runs with
// `arguments`. Yields "OK:" and the helper's output, or "ERROR:", the error number, a blank
// and the error text. Raises "publisher-unconfigured" for an unknown policy.
std::string MacAuthorizationScript(const std::string& helper,
                                   const std::vector<std::string>& arguments,
                                   const MacPolicy& policy);

// The shell script the administrator runner executes on this platform: like the AppleScript's
// shell script, but the root-owned copy is checked against `helper_sha256`, the digest pinned
// when the helper's signature was verified. Exit statuses the runner reserves for a dismissed
// prompt (126, 127) are never passed on from the helper.
std::string AdministratorHelperScript(const std::string& helper,
                                      const std::vector<std::string>& arguments,
                                      const std::string& helper_sha256);

// The message of "authorization-install" for a helper result `text` that is neither success
// nor cancellation: its first word and at most 160 bytes of its last line.
std::string AuthorizationFailureMessage(const std::string& text);

}  // namespace installer

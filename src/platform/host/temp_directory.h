#pragma once

#include <optional>
#include <string>

namespace installer::host {

// The system's shared temporary folder.
inline constexpr const char* kSystemTemporaryDirectory = "/tmp";

// The user's private temporary folder, ending in "/": $XDG_RUNTIME_DIR when it is a folder of
// this user with mode 0700, else /tmp/ordane-morvel-user-<uid>, made with mode 0700 on first
// use. When something else has that name (a link, a folder of another user or with wider
// access), a folder made with mkdtemp as /tmp/ordane-morvel-user-<uid>-XXXXXX (the same one
// on later calls) instead. Nothing when no such folder can be made.
std::optional<std::string> UserTemporaryDirectory();

}  // namespace installer::host

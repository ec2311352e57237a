#pragma once

#include <optional>
#include <string>

namespace installer::host {

// The system's shared temporary folder.
inline constexpr const char* kSystemTemporaryDirectory = "/tmp";

// The user's private temporary folder, ending in "/": $XDG_RUNTIME_DIR when it is a folder of
// this user with mode 0700, else /tmp/ordane-morvel-user-<uid>, made with mode 0700 on first
// use. Nothing when neither is such a folder (a link, another owner, wider access).
std::optional<std::string> UserTemporaryDirectory();

}  // namespace installer::host

#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace installer::host {

// The text under which the platform's default file systems compare names: Unicode NFC,
// then the locale-independent lower case. Returns nothing when `utf8` is not well-formed
// UTF-8 or holds a zero byte (a path never does).
std::optional<std::string> FoldedPathText(std::string_view utf8);

}  // namespace installer::host

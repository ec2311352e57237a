#pragma once

#include <string_view>

namespace installer {

// True when `text` is well-formed UTF-8 (no stray continuation, overlong form, surrogate or
// value past U+10FFFF) without a zero byte, as every path and argument must be.
bool IsUtf8Text(std::string_view text);

}  // namespace installer

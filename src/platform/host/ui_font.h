#pragma once

namespace installer::host {

// The system face for Simplified Chinese that the window draws every text with.
inline constexpr const char* kUiFontFace = "Noto Sans CJK SC";

}  // namespace installer::host

#pragma once

#include <cstdint>
#include <string_view>

namespace installer {

// True for a reserved device name (CON, nul.txt, LPT9.dll, COM¹, conout$.log, ...). Applied
// to every artifact name and install path on every platform.
bool ReservedWindowsName(std::string_view name);

// True when the artifact name may become a file on disk and its ending fits the package
// format and file role ("nsis"/"installer" → .exe, "nsis"/"data" → .7z, "dmg"/"image" → .dmg).
bool ValidArtifactName(std::string_view name, std::string_view format, std::string_view role);

// True for exactly 64 lower-case hexadecimal digits.
bool ValidSha256(std::string_view text);

// a + b; raises "space-overflow" when the sum does not fit in 64 bits.
std::uint64_t CheckedAdd(std::uint64_t a, std::uint64_t b);

}  // namespace installer

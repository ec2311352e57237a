/*
 * Checks manifest-supplied artifact names, digests and byte sums. Names are limited to ASCII
 * letters, digits, dot, underscore and hyphen. They must not be Windows device names, and they
 * must end as the package format and file role require, compared case-insensitively.
 */
#include "manifest/artifact_rules.h"

#include <array>
#include <string>

#include "common/preflight_error.h"

namespace installer {
namespace {

constexpr std::size_t kMaxArtifactNameBytes = 255;

struct RequiredEnding {
  std::string_view format;
  std::string_view role;
  std::string_view ending;
};

constexpr std::array<RequiredEnding, 3> kRequiredEndings{{
    {"nsis", "installer", ".exe"},
    {"nsis", "data", ".7z"},
    {"dmg", "image", ".dmg"},
}};

constexpr std::array<std::string_view, 6> kReservedStems{"con", "prn",    "aux",
                                                         "nul", "conin$", "conout$"};

// Superscript one, two and three in UTF-8.
constexpr std::array<std::string_view, 3> kSuperscriptDigits{"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool ArtifactNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

bool ReservedWindowsName(std::string_view name) {
  // The stem ends at the first dot, or is the whole name when there is none: "nul.txt" gives "nul"
  // and "LPT9.dll" gives "lpt9".
  const std::string stem = AsciiLower(name.substr(0, name.find('.')));
  for (std::string_view reserved : kReservedStems) {
    if (stem == reserved) return true;
  }
  const std::string_view prefix = std::string_view(stem).substr(0, 3);
  if (prefix != "com" && prefix != "lpt") return false;
  // COM and LPT are reserved only with a single digit 1 to 9 or one superscript digit after them,
  // so "com10" and "lpt0" pass.
  const std::string_view rest = std::string_view(stem).substr(3);
  if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') return true;
  for (std::string_view digit : kSuperscriptDigits) {
    if (rest == digit) return true;
  }
  return false;
}

bool ValidArtifactName(std::string_view name, std::string_view format, std::string_view role) {
  if (name.empty() || name.size() > kMaxArtifactNameBytes) return false;
  if (ReservedWindowsName(name)) return false;
  for (char c : name) {
    if (!ArtifactNameByte(c)) return false;
  }
  const std::string lower = AsciiLower(name);
  for (const RequiredEnding& rule : kRequiredEndings) {
    // The first rule for this format and role decides, and a pair with no rule is refused. For
    // example, "Setup.EXE" lowercases to "setup.exe" and passes as an nsis installer.
    if (rule.format == format && rule.role == role) return lower.ends_with(rule.ending);
  }
  return false;
}

bool ValidSha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::uint64_t CheckedAdd(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  // Compiler builtin that reports when the true sum exceeds 64 bits instead of letting it wrap.
  if (__builtin_add_overflow(a, b, &sum)) {
    throw PreflightError("space-overflow", "空间需求合计溢出，拒绝继续。");
  }
  return sum;
}

}  // namespace installer

#include "platform/macos/mac_code.h"

#include <sys/stat.h>

#include <optional>
#include <string_view>
#include <vector>

#include "common/preflight_error.h"
#include "platform/host/code_signature.h"
#include "platform/host/executable_slices.h"
#include "platform/host/trust_anchor.h"

namespace installer {
namespace {

// Well-formed UTF-8: no stray continuation, overlong form, surrogate or value past U+10FFFF.
bool ValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t value = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
      value = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      value = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      value = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      value = value << 6 | (next & 0x3f);
    }
    const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
      return false;
    }
    i += length;
  }
  return true;
}

[[noreturn]] void ThrowPathInvalid() {
  throw PreflightError("path-invalid", "路径不是 UTF-8。", true);
}

[[noreturn]] void ThrowNoArchitecture() {
  throw PreflightError("bundle-architecture", "应用不包含本机架构。", true);
}

}  // namespace

void VerifyMacCode(const std::filesystem::path& path, const std::string& requirement) {
  if (!ValidUtf8(path.native())) ThrowPathInvalid();
  // As on the platform: code that is not there fails before the requirement is read.
  struct stat status {};
  const bool code =
      ::lstat(path.c_str(), &status) == 0 && (S_ISDIR(status.st_mode) || S_ISREG(status.st_mode));
  if (code && !ValidUtf8(requirement)) ThrowPathInvalid();
  if (!code || !host::CheckCodeValidity(path, requirement, host::TrustAnchorPem())) {
    throw PreflightError("signature-invalid", "代码签名、Developer ID 发布者或应用身份不匹配。",
                         true);
  }
}

void VerifyMacExecutableArchitecture(const std::filesystem::path& executable,
                                     const std::string& architecture) {
  if (architecture != "arm64" && architecture != "x86_64") ThrowNoArchitecture();
  const std::optional<std::vector<std::string>> slices = host::ReadExecutableSlices(executable);
  if (!slices) ThrowNoArchitecture();
  for (const std::string& slice : *slices) {
    if (slice == architecture) return;
  }
  ThrowNoArchitecture();
}

}  // namespace installer

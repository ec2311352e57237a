/*
 * Checks code signatures and executable architectures through the host's signature and slice
 * readers, turning every failure into one of three PreflightError codes. Paths and requirement
 * texts must be UTF-8, and each signature check passes the requirement together with the built-in
 * trust anchor. ReadVerifiedMacExecutable reads the file once, within a size limit, and checks and
 * returns those same bytes; the At variants work on a descriptor already held open.
 */
#include "platform/macos/mac_code.h"

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/preflight_error.h"
#include "common/utf8_text.h"
#include "platform/host/code_signature.h"
#include "platform/host/executable_slices.h"
#include "primitives/inspection_io.h"
#include "trust_anchor/trust_anchor.h"

namespace installer {
namespace {

// Largest single executable read whole into memory to be checked.
constexpr std::uint64_t kExecutableLimit = 256ull * 1024 * 1024;

[[noreturn]] void ThrowPathInvalid() {
  throw PreflightError("path-invalid", "路径不是 UTF-8。", true);
}

[[noreturn]] void ThrowSignatureInvalid() {
  throw PreflightError("signature-invalid", "代码签名、Developer ID 发布者或应用身份不匹配。",
                       true);
}

[[noreturn]] void ThrowNoArchitecture() {
  throw PreflightError("bundle-architecture", "应用不包含本机架构。", true);
}

// A missing slice list fails the same way as a list that lacks the architecture; for example,
// {"x86_64"} fails for "arm64".
void RequireArchitecture(const std::optional<std::vector<std::string>>& slices,
                         const std::string& architecture) {
  if (!slices) ThrowNoArchitecture();
  for (const std::string& slice : *slices) {
    if (slice == architecture) return;
  }
  ThrowNoArchitecture();
}

}  // namespace

void VerifyMacCode(const std::filesystem::path& path, const std::string& requirement) {
  if (!IsUtf8Text(path.native())) ThrowPathInvalid();
  // As on the platform: code that is not there fails before the requirement is read.
  struct stat status {};
  // Only an existing folder or regular file, with a final link not followed, counts as code;
  // anything else fails as signature-invalid.
  const bool code =
      ::lstat(path.c_str(), &status) == 0 && (S_ISDIR(status.st_mode) || S_ISREG(status.st_mode));
  // The requirement's encoding is judged only for code that exists, so missing code reports
  // signature-invalid rather than path-invalid.
  if (code && !IsUtf8Text(requirement)) ThrowPathInvalid();
  if (!code || !host::CheckCodeValidity(path, requirement, host::TrustAnchorPem())) {
    ThrowSignatureInvalid();
  }
}

std::string ReadVerifiedMacExecutable(const std::filesystem::path& path,
                                      const std::string& requirement) {
  if (!IsUtf8Text(path.native())) ThrowPathInvalid();
  std::optional<std::string> bytes = ReadBoundedRegularFile(path, kExecutableLimit);
  // The requirement's encoding is likewise checked only once the bytes were read; a missing,
  // oversized or irregular file falls to signature-invalid.
  if (bytes && !IsUtf8Text(requirement)) ThrowPathInvalid();
  if (!bytes || !host::CheckExecutableValidity(*bytes, requirement, host::TrustAnchorPem())) {
    ThrowSignatureInvalid();
  }
  return std::move(*bytes);
}

void VerifyMacCodeAt(int fd, const std::string& requirement) {
  if (!IsUtf8Text(requirement)) ThrowPathInvalid();
  if (!host::CheckCodeValidityAt(fd, requirement, host::TrustAnchorPem())) ThrowSignatureInvalid();
}

void VerifyMacExecutableArchitecture(const std::filesystem::path& executable,
                                     const std::string& architecture) {
  // Any other architecture name fails before the executable is read.
  if (architecture != "arm64" && architecture != "x86_64") ThrowNoArchitecture();
  RequireArchitecture(host::ReadExecutableSlices(executable), architecture);
}

void VerifyMacExecutableArchitectureAt(int fd, const std::string& architecture) {
  if (architecture != "arm64" && architecture != "x86_64") ThrowNoArchitecture();
  RequireArchitecture(host::ReadExecutableSlicesAt(fd), architecture);
}

}  // namespace installer

/*
 * Builds the installer's exception: the message backs what(), while the code and the retryable
 * flag are kept beside it.
 */
#include "common/preflight_error.h"

#include <utility>

namespace installer {

PreflightError::PreflightError(std::string code, const std::string& message, bool retryable)
    : std::runtime_error(message), code_(std::move(code)), retryable_(retryable) {}

PreflightError ManifestInvalid(const std::string& detail) {
  return PreflightError("manifest-invalid", "版本清单无效：" + detail);
}

}  // namespace installer

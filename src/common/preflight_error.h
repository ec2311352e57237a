#pragma once

#include <stdexcept>
#include <string>

namespace installer {

// The system's one exception type: what() is the user-facing message (UTF-8, Simplified
// Chinese), code is the short machine code, retryable says whether the failed step may be
// retried unchanged.
class PreflightError : public std::runtime_error {
 public:
  PreflightError(std::string code, const std::string& message, bool retryable = false);

  const std::string& code() const noexcept { return code_; }
  bool retryable() const noexcept { return retryable_; }

 private:
  std::string code_;
  bool retryable_;
};

// Every manifest-validation failure: code "manifest-invalid", message "版本清单无效：" + detail.
PreflightError ManifestInvalid(const std::string& detail);

}  // namespace installer

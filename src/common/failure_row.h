#pragma once

#include "common/preflight_error.h"

namespace installer {

// One row of a failure table: code, message and retryable flag; calling it makes the error.
struct FailureRow {
  const char* code;
  const char* message;
  bool retryable;

  PreflightError operator()() const { return PreflightError(code, message, retryable); }
};

}  // namespace installer

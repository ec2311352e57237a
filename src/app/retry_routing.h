#pragma once

#include <cstdint>
#include <string_view>

namespace installer {

// Which service owns the current step; routes cancel and retry.
enum class Phase : std::int32_t { Preflight = 0, Download = 1, Install = 2 };

// What pressing retry does for a failure code.
enum class RetryAction {
  RecoveryDialog,  // ask the user how to recover first
  PreflightRetry,  // back to the location choice or the preflight
  DownloadRetry,
  InstallRetry,
};

struct RetryRoute {
  RetryAction action;
  Phase phase;  // the phase after the decision
};

// The failures of space and locations for which the user chooses how to recover.
bool IsRecoveryChoiceCode(std::string_view code);

// The retry decision for the failure `code` reported in `phase`.
RetryRoute RouteRetry(std::string_view code, Phase phase);

}  // namespace installer

/*
 * Decides what pressing retry does, from the failure code and the phase that reported it. Space
 * and location codes open the recovery dialog. Path and missing-download codes restart the
 * preflight. Other codes retry the current phase's service.
 */
#include "app/retry_routing.h"

#include <array>

#include "primitives/install_path.h"

namespace installer {
namespace {

constexpr std::array<std::string_view, 9> kRecoveryChoiceCodes = {
    "space-insufficient", "cache-space-insufficient",
    "space-unknown",      "cache-unwritable",
    "cache-invalid",      "disk-write",
    "volume-readonly",    "path-inaccessible",
    "path-link",
};

}  // namespace

bool IsRecoveryChoiceCode(std::string_view code) {
  for (std::string_view candidate : kRecoveryChoiceCodes) {
    if (candidate == code) return true;
  }
  return false;
}

RetryRoute RouteRetry(std::string_view code, Phase phase) {
  // Recovery codes keep the current phase; the user's choice in the dialog decides the next step.
  if (IsRecoveryChoiceCode(code)) return {RetryAction::RecoveryDialog, phase};
  // A code that needs a new install path, or a download that is missing, can only be mended by
  // running the preflight again.
  if (NeedsPathSelection(code) || code == "download-missing") {
    return {RetryAction::PreflightRetry, Phase::Preflight};
  }
  // The download set changed under the installer: only a new download can mend it, whatever
  // phase reported it.
  if (code == "artifact-changed") return {RetryAction::DownloadRetry, Phase::Download};
  switch (phase) {
    case Phase::Download:
      return {RetryAction::DownloadRetry, phase};
    case Phase::Install:
      return {RetryAction::InstallRetry, phase};
    case Phase::Preflight:
      break;
  }
  // Reached only in the preflight phase: any other code retries the preflight.
  return {RetryAction::PreflightRetry, phase};
}

}  // namespace installer

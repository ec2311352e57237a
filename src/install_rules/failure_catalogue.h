#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/preflight_error.h"
#include "primitives/download_result.h"

namespace installer {

// Extra words a package installer gave about its failure; the backend may supply them.
struct FailureDetail {
  std::string code;     // UTF-8
  std::string message;  // UTF-8, user-facing
};

// Class of an install exit status: 0 installed, 1 installed with cleanup pending, 2 installed
// but a restart is required, 3 the user refused the system authorization, 4 failure.
int DecodeInstallExit(std::uint32_t status);

// The error the user sees for a failure status (returned, not thrown). Windows packages are
// looked up in their installer's table; everything else reads "install-exit".
PreflightError PackageFailure(std::uint32_t status, const DownloadResult& download,
                              const std::optional<FailureDetail>& detail);

}  // namespace installer

/*
 * Backend defaults: privilege is always required, no failure detail is known, and destruction
 * clears the progress callback.
 */
#include "install_rules/install_backend.h"

namespace installer {

InstallBackend::~InstallBackend() { progress = nullptr; }

bool InstallBackend::NeedsPrivilege(const DownloadResult&) { return true; }

std::optional<FailureDetail> InstallBackend::LastFailureDetail() { return std::nullopt; }

}  // namespace installer

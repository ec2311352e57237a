#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "install_rules/failure_catalogue.h"
#include "primitives/download_result.h"

namespace installer {

// The platform half of an install. The install service calls every operation on its worker
// thread, one run at a time; operations report failures by throwing PreflightError.
class InstallBackend {
 public:
  InstallBackend() = default;
  virtual ~InstallBackend();

  InstallBackend(const InstallBackend&) = delete;
  InstallBackend& operator=(const InstallBackend&) = delete;

  // Set by the service before each verification phase: the backend reports the phase's
  // progress (0..1) through it. May be empty.
  std::function<void(double)> progress;

  // Re-verifies the download and prepares the install; watches `cancel`.
  virtual void Prepare(const DownloadResult& download, const std::atomic<bool>& cancel) = 0;
  // Whether the install needs administrator rights.
  virtual bool NeedsPrivilege(const DownloadResult& download);
  // Installs; calls `started` at most once, when the actual installation begins. Returns the
  // exit status that DecodeInstallExit classifies.
  virtual std::uint32_t Install(const DownloadResult& download,
                                const std::function<void()>& started) = 0;
  // More about the failure of the last Install, when the backend knows it.
  virtual std::optional<FailureDetail> LastFailureDetail();
  virtual void VerifyInstalled(const DownloadResult& download) = 0;
  virtual void Launch(const DownloadResult& download) = 0;
};

}  // namespace installer

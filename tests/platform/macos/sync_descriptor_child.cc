// A second process for the flush tests: opens PATH read-only and flushes it with
// SyncDescriptor, so a test can trace the calls. Exits 0 on success, 1 on failure.
#include <fcntl.h>

#include <exception>

#include "common/unique_fd.h"
#include "platform/macos/bundle_verification.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const installer::UniqueFd fd(::open(argv[1], O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return 1;
  try {
    installer::SyncDescriptor(fd.get());
  } catch (const std::exception&) {
    return 1;
  }
  return 0;
}

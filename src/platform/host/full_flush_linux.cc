#include "platform/host/full_flush.h"

#include <unistd.h>

#include <cerrno>

namespace installer::host {

// fsync already sends the drive a cache flush here: it is the full flush, and a second call
// would only write the same data twice.
FlushErrors FlushToStableStorage(int fd) {
  FlushErrors errors;
  if (::fsync(fd) != 0) errors.sync = errno;
  return errors;
}

}  // namespace installer::host

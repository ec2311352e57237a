#pragma once

namespace installer::host {

// How flushing a descriptor to stable storage went: an errno value per step, 0 when the step
// succeeded or did not run.
struct FlushErrors {
  int sync = 0;        // the ordinary flush (fsync)
  int full_flush = 0;  // the flush of the drive's own cache, where that is a request of its own
};

// Flushes `fd` to stable storage: fsync, then, only when it succeeded, the drive-cache flush
// where the system asks for it separately (F_FULLFSYNC).
FlushErrors FlushToStableStorage(int fd);

}  // namespace installer::host

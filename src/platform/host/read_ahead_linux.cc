#include "platform/host/read_ahead.h"

#include <fcntl.h>

namespace installer::host {

void HintSequentialRead(int fd) { ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

}  // namespace installer::host

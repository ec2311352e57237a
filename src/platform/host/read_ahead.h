#pragma once

namespace installer::host {

// Tells the system that the open file `fd` will be read once from start to end, so it may
// read further ahead. Only a hint: where the system has no such hint, or refuses it,
// nothing changes.
void HintSequentialRead(int fd);

}  // namespace installer::host

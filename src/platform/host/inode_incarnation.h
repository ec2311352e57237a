#pragma once

#include <string>

namespace installer::host {

// What tells apart two objects that held the same inode number one after the other, as far as
// the file system of the open descriptor `fd` records it: "g<generation>" for the inode
// generation, "b<seconds>.<nanoseconds>" for the birth time, joined by ':' when both are
// known, "" when it records neither.
std::string InodeIncarnation(int fd);

}  // namespace installer::host

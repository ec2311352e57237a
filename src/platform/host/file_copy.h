#pragma once

#include <cstdint>

namespace installer::host {

// Copies the contents of the regular file `from` into the empty file `to` descriptor to
// descriptor (in-kernel where the volume allows), then its extended attributes, mode bits
// and times. Access-control lists are not copied. Returns false with errno set.
bool CopyFileWhole(int from, int to);

// The same for exactly the first `size` bytes of `from` (its size when it was opened): fails
// with EIO when `from` turns out shorter, or holds more by the end, so that a file another
// process keeps growing is never copied without bound.
bool CopyFileExactly(int from, int to, std::uint64_t size);

// Copies extended attributes, mode bits and times of `from` onto `to` (files or folders).
bool CopyAttributes(int from, int to);

// Starts writing the file's data to the medium without waiting, so that a later flush finds
// little left to do. Returns false with errno set.
bool StartWriteback(int fd);

// Flushes everything written to the volume that holds `fd` — data, names and folders — in one
// pass, and waits for it. Returns false with errno set.
bool FlushVolume(int fd);

}  // namespace installer::host

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace installer {

// Copies exactly the first `size` bytes of the open regular file `from` into the empty file
// `to` (both from offset 0; neither descriptor's own offset is used) and returns the SHA-256
// of those bytes as they were written, in 64 lower-case hexadecimal digits: one read of the
// source serves both the copy and the digest. Data only: attributes are the caller's.
//
// `size` is the size the caller saw on the opened file: a source that ends before it, or that
// holds more by the time the copy ends (another process appended to it), fails with EIO, and
// never more than `size` bytes are written. `cancel` is checked before every block (the first
// included): a set flag fails with ECANCELED. `progress` (when set) gets the running total of
// bytes copied and hashed after every block. Any other failure keeps the read's or write's
// errno. On failure `to` holds an unspecified prefix, for the caller to remove.
//
// Large files are read and written on a thread of its own, up to a few 256 KiB blocks ahead of
// the hashing on the caller's thread. The source's cached pages are given back as it is copied.
// `write_back` starts the copy on its way to the medium as it is written, for a copy the caller
// flushes; a scratch copy deleted soon after never needs to reach the disk.
std::optional<std::string> CopyWithSha256(int from, int to, std::uint64_t size,
                                          const std::atomic<bool>& cancel,
                                          const std::function<void(std::uint64_t)>& progress,
                                          bool write_back = false);

}  // namespace installer

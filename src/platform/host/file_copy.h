#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace installer::host {

// Copies the contents of the regular file `from` into the empty file `to` descriptor to
// descriptor (in-kernel where the volume allows), then its extended attributes, mode bits
// and times. Access-control lists are not copied. Returns false with errno set.
bool CopyFileWhole(int from, int to);

// Copies the contents of the regular file `from` into the empty file `to` descriptor to
// descriptor, and nothing else. Returns false with errno set.
bool CopyFileData(int from, int to);

// Copies the mode bits and times of `from` onto `to` (files or folders), no extended
// attribute. Returns false with errno set.
bool CopyModeAndTimes(int from, int to);

// Copies the extended attributes (no access-control list), mode bits and times of the file
// `from` onto `to`, for a caller that copied the contents itself. Returns false with errno set.
bool CopyFileAttributes(int from, int to);

// Whether the open file or folder carries an extended attribute the system itself acts on:
// file capabilities and security labels ("security."), or attributes only the administrator
// may set ("trusted."). Nothing, with errno set, when its attribute names cannot be read.
std::optional<bool> HasSystemAttribute(int fd);

// The same for `name` under the folder `dir_fd`, not following a final link.
std::optional<bool> HasSystemAttributeAt(int dir_fd, const std::string& name);

// The same for exactly the first `size` bytes of `from` (its size when it was opened): fails
// with EIO when `from` turns out shorter, or holds more by the end, so that a file another
// process keeps growing is never copied without bound.
bool CopyFileExactly(int from, int to, std::uint64_t size);

// Starts writing the file's data to the medium without waiting, so that a later flush finds
// little left to do. Returns false with errno set.
bool StartWriteback(int fd);

}  // namespace installer::host

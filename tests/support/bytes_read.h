#pragma once

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

namespace installer::test {

// Bytes this process has read so far through read calls, by any of its threads: whether
// something was read at all, with no timing involved.
inline std::uint64_t BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  throw std::runtime_error("no rchar in /proc/self/io");
}

}  // namespace installer::test

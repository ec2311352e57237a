#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace installer::test {

// `size` bytes that differ from block to block and from seed to seed, so a block handed out
// twice, out of order or from another file shows in a comparison or a digest.
inline std::string VariedBytes(std::size_t size, std::uint32_t seed = 0) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed * 2654435761u + 2463534242u;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state);
  }
  return bytes;
}

}  // namespace installer::test

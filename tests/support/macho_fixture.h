#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace installer::test {

// Processor types and subtypes of Mach-O headers.
inline constexpr std::uint32_t kCpuX86 = 7;
inline constexpr std::uint32_t kCpuX86_64 = 0x01000007;
inline constexpr std::uint32_t kCpuArm64 = 0x0100000c;
inline constexpr std::uint32_t kSubtypeX86_64H = 8;
inline constexpr std::uint32_t kSubtypeArm64E = 2;

struct MachSlice {
  std::uint32_t cpu_type = kCpuX86_64;
  std::uint32_t cpu_subtype = 3;
  bool wide = true;         // 64-bit header
  bool big_endian = false;  // byte order of the header
};

inline void Put32(std::string& out, std::uint32_t value, bool big_endian) {
  for (int i = 0; i < 4; ++i) {
    const int shift = big_endian ? 24 - 8 * i : 8 * i;
    out += static_cast<char>(value >> shift & 0xff);
  }
}

// A thin image: header with no load commands, then a little code-sized padding.
inline std::string ThinMachO(const MachSlice& slice) {
  std::string bytes;
  Put32(bytes, slice.wide ? 0xfeedfacf : 0xfeedface, slice.big_endian);
  Put32(bytes, slice.cpu_type, slice.big_endian);
  Put32(bytes, slice.cpu_subtype, slice.big_endian);
  Put32(bytes, 2, slice.big_endian);  // executable
  Put32(bytes, 0, slice.big_endian);  // no load commands
  Put32(bytes, 0, slice.big_endian);
  Put32(bytes, 0, slice.big_endian);
  if (slice.wide) Put32(bytes, 0, slice.big_endian);
  bytes.append(64, '\x90');
  return bytes;
}

// A universal file (32- or 64-bit fat header, always big-endian) holding the slices, each
// at a 4 KiB boundary.
inline std::string UniversalMachO(const std::vector<MachSlice>& slices, bool wide_fat = false) {
  std::string bytes;
  Put32(bytes, wide_fat ? 0xcafebabf : 0xcafebabe, true);
  Put32(bytes, static_cast<std::uint32_t>(slices.size()), true);
  std::vector<std::string> images;
  std::uint64_t offset = 4096;
  for (const MachSlice& slice : slices) {
    images.push_back(ThinMachO(slice));
    Put32(bytes, slice.cpu_type, true);
    Put32(bytes, slice.cpu_subtype, true);
    if (wide_fat) {
      Put32(bytes, static_cast<std::uint32_t>(offset >> 32), true);
      Put32(bytes, static_cast<std::uint32_t>(offset), true);
      Put32(bytes, 0, true);
      Put32(bytes, static_cast<std::uint32_t>(images.back().size()), true);
      Put32(bytes, 12, true);
      Put32(bytes, 0, true);
    } else {
      Put32(bytes, static_cast<std::uint32_t>(offset), true);
      Put32(bytes, static_cast<std::uint32_t>(images.back().size()), true);
      Put32(bytes, 12, true);
    }
    offset += 4096;
  }
  for (const std::string& image : images) {
    bytes.resize(bytes.size() + (4096 - bytes.size() % 4096) % 4096, '\0');
    bytes += image;
  }
  return bytes;
}

}  // namespace installer::test

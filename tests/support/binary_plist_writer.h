#pragma once

// Lays out binary property lists object by object, so tests can build shapes no writer
// produces: deep chains, cycles, shared references, offsets out of place.
#include <cstdint>
#include <string>
#include <vector>

namespace installer::test {

// Object references and offsets are four bytes wide.
inline std::string BigEndian32(std::uint64_t value) {
  std::string bytes(4, '\0');
  for (int i = 3; i >= 0; --i, value >>= 8) bytes[i] = static_cast<char>(value & 0xFF);
  return bytes;
}

// An array (marker 0xA_) of the given object references; up to 14 of them.
inline std::string ArrayObject(const std::vector<std::uint64_t>& refs) {
  std::string object(1, static_cast<char>(0xA0 | refs.size()));
  for (std::uint64_t ref : refs) object += BigEndian32(ref);
  return object;
}

// An ASCII string object of up to 14 characters.
inline std::string AsciiObject(const std::string& text) {
  return std::string(1, static_cast<char>(0x50 | text.size())) + text;
}

// A dictionary of up to 14 key/value reference pairs.
inline std::string DictObject(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs) {
  std::string object(1, static_cast<char>(0xD0 | pairs.size()));
  for (const auto& pair : pairs) object += BigEndian32(pair.first);
  for (const auto& pair : pairs) object += BigEndian32(pair.second);
  return object;
}

// The whole file: header, objects, offset table, trailer with `top` as the root.
inline std::string BinaryPlist(const std::vector<std::string>& objects, std::uint64_t top = 0) {
  std::string bytes = "bplist00";
  std::string table;
  for (const std::string& object : objects) {
    table += BigEndian32(bytes.size());
    bytes += object;
  }
  const std::uint64_t table_offset = bytes.size();
  bytes += table;
  bytes += std::string(6, '\0');
  bytes += '\x04';  // offset size
  bytes += '\x04';  // reference size
  bytes += std::string(4, '\0') + BigEndian32(objects.size());
  bytes += std::string(4, '\0') + BigEndian32(top);
  bytes += std::string(4, '\0') + BigEndian32(table_offset);
  return bytes;
}

// `levels` arrays, each holding the next; the innermost is empty.
inline std::string NestedArrays(std::size_t levels) {
  std::vector<std::string> objects;
  objects.reserve(levels);
  for (std::size_t i = 0; i + 1 < levels; ++i) objects.push_back(ArrayObject({i + 1}));
  objects.push_back(ArrayObject({}));
  return BinaryPlist(objects);
}

}  // namespace installer::test

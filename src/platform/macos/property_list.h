#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace installer {

// Top-level dictionary of a property list. A key maps to its string value, or to
// std::nullopt when present with a value that is not a string.
using PlistDictionary = std::map<std::string, std::optional<std::string>>;

// Limits of the property lists we read; an Info.plist stays far below every one of them.
inline constexpr std::uint64_t kPropertyListByteLimit = 1048576;
inline constexpr std::size_t kPropertyListDepthLimit = 64;
inline constexpr std::size_t kPropertyListObjectLimit = 65536;

// Parses XML or binary property-list bytes with bounds (size, nesting depth, object count,
// offsets inside the data) checked by an iterative pass before the parser sees the bytes;
// std::nullopt when refused, unreadable or the top level is not a dictionary.
std::optional<PlistDictionary> ParsePropertyList(std::string_view bytes);

// Reads a file (bounded size, opened without following a link at the last component) and
// parses it.
std::optional<PlistDictionary> ReadPropertyListFile(const std::filesystem::path& path);
// The same for the file held open as `fd`.
std::optional<PlistDictionary> ReadPropertyListOpenFile(int fd);

}  // namespace installer

#include "platform/macos/property_list.h"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "primitives/inspection_io.h"

namespace installer {
namespace {

constexpr std::string_view kBinaryMagic = "bplist00";
constexpr std::size_t kTrailerSize = 32;

enum class Format { kXml, kBinary };

// ---- binary ----------------------------------------------------------------------------

std::uint64_t BigEndian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

struct BinaryLayout {
  std::string_view bytes;
  std::size_t offset_size = 0;
  std::size_t ref_size = 0;
  std::uint64_t object_count = 0;
  std::uint64_t top_object = 0;
  std::uint64_t table_offset = 0;
};

// One object of the binary format, as far as the walk needs it: the object references it
// holds (start and count) once its extent has been checked to lie before the offset table.
struct BinaryObject {
  std::uint64_t refs_at = 0;
  std::uint64_t ref_count = 0;
};

std::optional<BinaryLayout> ReadTrailer(std::string_view bytes) {
  if (bytes.size() < kBinaryMagic.size() + kTrailerSize) return std::nullopt;
  const std::size_t trailer = bytes.size() - kTrailerSize;
  BinaryLayout layout;
  layout.bytes = bytes;
  layout.offset_size = static_cast<unsigned char>(bytes[trailer + 6]);
  layout.ref_size = static_cast<unsigned char>(bytes[trailer + 7]);
  layout.object_count = BigEndian(bytes, trailer + 8, 8);
  layout.top_object = BigEndian(bytes, trailer + 16, 8);
  layout.table_offset = BigEndian(bytes, trailer + 24, 8);
  if (layout.offset_size < 1 || layout.offset_size > 8 || layout.ref_size < 1 ||
      layout.ref_size > 8) {
    return std::nullopt;
  }
  if (layout.object_count == 0 || layout.object_count > kPropertyListObjectLimit ||
      layout.top_object >= layout.object_count) {
    return std::nullopt;
  }
  // The table lies between the header and the trailer; the count is bounded, so no overflow.
  if (layout.table_offset < kBinaryMagic.size() || layout.table_offset > trailer ||
      layout.object_count * layout.offset_size > trailer - layout.table_offset) {
    return std::nullopt;
  }
  return layout;
}

// A length that does not fit in the marker's low nibble follows it as an integer object.
std::optional<std::pair<std::uint64_t, std::uint64_t>> ObjectLength(const BinaryLayout& layout,
                                                                    std::uint64_t at,
                                                                    unsigned nibble) {
  if (nibble != 0x0F) return std::pair{std::uint64_t{nibble}, at + 1};
  if (at + 2 > layout.table_offset) return std::nullopt;
  const unsigned marker = static_cast<unsigned char>(layout.bytes[at + 1]);
  if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3) return std::nullopt;
  const std::size_t width = std::size_t{1} << (marker & 0x0F);
  if (at + 2 + width > layout.table_offset) return std::nullopt;
  return std::pair{BigEndian(layout.bytes, at + 2, width), at + 2 + width};
}

std::optional<BinaryObject> CheckObject(const BinaryLayout& layout, std::uint64_t index) {
  const std::uint64_t at =
      BigEndian(layout.bytes, layout.table_offset + index * layout.offset_size, layout.offset_size);
  if (at < kBinaryMagic.size() || at >= layout.table_offset) return std::nullopt;
  const unsigned marker = static_cast<unsigned char>(layout.bytes[at]);
  const unsigned nibble = marker & 0x0F;
  const std::uint64_t room = layout.table_offset - at - 1;
  auto payload = [&](std::uint64_t size) -> std::optional<BinaryObject> {
    if (size > room) return std::nullopt;
    return BinaryObject{};
  };
  switch (marker >> 4) {
    case 0x0:
      if (marker == 0x00 || marker == 0x08 || marker == 0x09 || marker == 0x0F) {
        return BinaryObject{};
      }
      return std::nullopt;
    case 0x1:
      return nibble <= 4 ? payload(std::uint64_t{1} << nibble) : std::nullopt;
    case 0x2:
      return nibble == 2 || nibble == 3 ? payload(std::uint64_t{1} << nibble) : std::nullopt;
    case 0x3:
      return marker == 0x33 ? payload(8) : std::nullopt;
    case 0x4:
    case 0x5:
    case 0x6:
    case 0xA:
    case 0xD: {
      const auto length = ObjectLength(layout, at, nibble);
      if (!length) return std::nullopt;
      const auto [count, start] = *length;
      const std::uint64_t left = layout.table_offset - start;
      const unsigned type = marker >> 4;
      if (type == 0x4) return count <= left ? std::optional(BinaryObject{}) : std::nullopt;
      if (type == 0x5 || type == 0x6) {
        // A NUL character would cut the text short where it is read.
        const std::uint64_t unit = type == 0x5 ? 1 : 2;
        if (count > left / unit) return std::nullopt;
        for (std::uint64_t i = 0; i < count; ++i) {
          const std::string_view character = layout.bytes.substr(start + i * unit, unit);
          if (character.find_first_not_of('\0') == std::string_view::npos) return std::nullopt;
        }
        return BinaryObject{};
      }
      const std::uint64_t refs = type == 0xD ? 2 : 1;
      if (count > left / layout.ref_size / refs) return std::nullopt;
      return BinaryObject{start, count * refs};
    }
    case 0x8:
      return nibble < 8 ? payload(nibble + 1) : std::nullopt;
    default:
      return std::nullopt;
  }
}

// Walks the object tree as the parser will expand it (a shared object once per reference),
// without recursion: depth and expanded size stay within the limits, every offset and
// reference inside the data, and no object contains itself.
bool CheckBinary(std::string_view bytes) {
  const std::optional<BinaryLayout> layout = ReadTrailer(bytes);
  if (!layout) return false;
  for (std::uint64_t index = 0; index < layout->object_count; ++index) {
    const std::uint64_t at =
        BigEndian(bytes, layout->table_offset + index * layout->offset_size, layout->offset_size);
    if (at < kBinaryMagic.size() || at >= layout->table_offset) return false;
  }
  struct Frame {
    std::uint64_t index;
    BinaryObject object;
    std::uint64_t next = 0;
  };
  std::vector<Frame> path;
  std::vector<bool> on_path(layout->object_count, false);
  std::size_t expanded = 0;
  auto enter = [&](std::uint64_t index) {
    if (index >= layout->object_count || on_path[index]) return false;
    if (++expanded > kPropertyListObjectLimit || path.size() >= kPropertyListDepthLimit) {
      return false;
    }
    const std::optional<BinaryObject> object = CheckObject(*layout, index);
    if (!object) return false;
    on_path[index] = true;
    path.push_back(Frame{index, *object});
    return true;
  };
  if (!enter(layout->top_object)) return false;
  while (!path.empty()) {
    Frame& frame = path.back();
    if (frame.next == frame.object.ref_count) {
      on_path[frame.index] = false;
      path.pop_back();
      continue;
    }
    const std::uint64_t ref =
        BigEndian(bytes, frame.object.refs_at + frame.next * layout->ref_size, layout->ref_size);
    ++frame.next;
    if (!enter(ref)) return false;
  }
  return true;
}

// ---- XML -------------------------------------------------------------------------------

// Skips past `end` from `at`; npos when the construct never closes.
std::size_t SkipPast(std::string_view text, std::size_t at, std::string_view end) {
  const std::size_t found = text.find(end, at);
  return found == std::string_view::npos ? found : found + end.size();
}

// The end of a tag starting at `at` ('<'), quoted attribute values and a bracketed
// declaration subset included; npos when it never closes.
std::size_t TagEnd(std::string_view text, std::size_t at) {
  char quote = 0;
  std::size_t brackets = 0;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++brackets;
    } else if (c == ']' && brackets > 0) {
      --brackets;
    } else if (c == '>' && brackets == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Counts elements and their nesting in one pass over the tags. Control characters other
// than tab and line ends are no XML at all.
bool CheckXml(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
  }
  std::size_t depth = 0;
  std::size_t elements = 0;
  std::size_t at = text.find('<');
  while (at != std::string_view::npos) {
    const std::string_view rest = text.substr(at);
    std::size_t next;
    if (rest.starts_with("<!--")) {
      next = SkipPast(text, at + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      next = SkipPast(text, at + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      next = SkipPast(text, at + 2, "?>");
    } else if (rest.starts_with("<!")) {
      next = TagEnd(text, at);
    } else if (rest.starts_with("</")) {
      if (depth == 0) return false;
      --depth;
      next = TagEnd(text, at);
    } else {
      next = TagEnd(text, at);
      if (next == std::string_view::npos) return false;
      if (++elements > kPropertyListObjectLimit) return false;
      // "<array/>" opens and closes at once.
      if (text[next - 2] != '/' && ++depth > kPropertyListDepthLimit) return false;
    }
    if (next == std::string_view::npos) return false;
    at = text.find('<', next);
  }
  return depth == 0 && elements > 0;
}

// ---- conversion ------------------------------------------------------------------------

using PlistHandle = std::unique_ptr<void, decltype(&plist_free)>;

std::optional<std::string> StringValue(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  // By pointer and length: the copying getter aborts on a string holding a NUL character.
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  if (text == nullptr) return std::nullopt;
  return std::string(text, length);
}

PlistDictionary TopLevel(plist_t root) {
  PlistDictionary dictionary;
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(root, &iter);
  const std::unique_ptr<void, decltype(&std::free)> iter_owner(iter, &std::free);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(root, iter, &key, &value);
    if (key == nullptr) break;
    const std::unique_ptr<char, decltype(&std::free)> key_owner(key, &std::free);
    if (value == nullptr) break;
    dictionary.emplace(key, StringValue(value));
  }
  return dictionary;
}

}  // namespace

std::optional<PlistDictionary> ParsePropertyList(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kPropertyListByteLimit) return std::nullopt;
  const Format format = bytes.starts_with(kBinaryMagic) ? Format::kBinary : Format::kXml;
  if (format == Format::kBinary ? !CheckBinary(bytes) : !CheckXml(bytes)) return std::nullopt;
  plist_t root = nullptr;
  const auto length = static_cast<std::uint32_t>(bytes.size());
  // The format is named explicitly: nothing the checks above did not look at is parsed.
  if (format == Format::kBinary) {
    plist_from_bin(bytes.data(), length, &root);
  } else {
    plist_from_xml(bytes.data(), length, &root);
  }
  const PlistHandle owner(root, &plist_free);
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  return TopLevel(root);
}

std::optional<PlistDictionary> ReadPropertyListFile(const std::filesystem::path& path) {
  const std::optional<std::string> bytes = ReadBoundedRegularFile(path, kPropertyListByteLimit);
  if (!bytes) return std::nullopt;
  return ParsePropertyList(*bytes);
}

std::optional<PlistDictionary> ReadPropertyListOpenFile(int fd) {
  const std::optional<std::string> bytes = ReadBoundedOpenFile(fd, kPropertyListByteLimit);
  if (!bytes) return std::nullopt;
  return ParsePropertyList(*bytes);
}

}  // namespace installer

/*
 * Identifies the processor architectures an executable targets without loading it. ReadSliceNames
 * tries a universal header first, then ELF, then a thin Mach-O header. It reads only through the
 * ReadBytes callback, which refuses anything past the file size. Each universal entry is checked
 * as a thin image inside its declared range, and one bad slice fails the whole file. Mach-O type
 * and subtype pairs are named through an ordered table, while ELF names its machine field
 * directly.
 */
#include "platform/host/executable_slices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.h"

namespace installer::host {
namespace {

constexpr std::uint32_t kMachMagic = 0xfeedface;
constexpr std::uint32_t kMachMagic64 = 0xfeedfacf;
constexpr std::uint32_t kFatMagic = 0xcafebabe;
constexpr std::uint32_t kFatMagic64 = 0xcafebabf;
constexpr std::uint32_t kAbi64 = 0x01000000;
constexpr std::uint32_t kAbi64_32 = 0x02000000;
constexpr std::uint32_t kSubtypeMask = 0x00ffffff;
constexpr std::size_t kMachHeaderSize = 28;
constexpr std::size_t kMachHeader64Size = 32;

// Assembles four bytes in the chosen order: bytes 01 02 03 04 give 0x01020304 when big and
// 0x04030201 otherwise.
std::uint32_t Load32(const unsigned char* p, bool big) {
  return big ? std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
                   p[3]
             : std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 |
                   p[0];
}

std::uint64_t Load64(const unsigned char* p, bool big) {
  const std::uint64_t first = Load32(p, big);
  const std::uint64_t second = Load32(p + 4, big);
  return big ? first << 32 | second : second << 32 | first;
}

std::uint16_t Load16(const unsigned char* p, bool big) {
  return static_cast<std::uint16_t>(big ? p[0] << 8 | p[1] : p[1] << 8 | p[0]);
}

// One row per processor type: the name of a subtype, or of the type as a whole.
struct ArchName {
  std::uint32_t cpu_type;
  std::int32_t cpu_subtype;  // -1: any subtype
  const char* name;
};

// Rows are searched in order, so a specific subtype must precede its type's catch-all row, or
// x86_64h would be reported as x86_64.
constexpr ArchName kArchNames[] = {
    {7, 3, "i386"},
    {7, -1, "i386"},
    {7 | kAbi64, 8, "x86_64h"},
    {7 | kAbi64, -1, "x86_64"},
    {12, 6, "armv6"},
    {12, 9, "armv7"},
    {12, 11, "armv7s"},
    {12, 12, "armv7k"},
    {12, -1, "arm"},
    {12 | kAbi64, 1, "arm64v8"},
    {12 | kAbi64, 2, "arm64e"},
    {12 | kAbi64, -1, "arm64"},
    {12 | kAbi64_32, -1, "arm64_32"},
    {18, -1, "ppc"},
    {18 | kAbi64, -1, "ppc64"},
};

std::optional<std::string> ArchNameOf(std::uint32_t cpu_type, std::uint32_t cpu_subtype) {
  // The high byte of the subtype is masked off before matching, so type 12|kAbi64 with subtype
  // 0x80000002 still matches subtype 2, arm64e.
  const auto subtype = static_cast<std::int32_t>(cpu_subtype & kSubtypeMask);
  for (const ArchName& row : kArchNames) {
    if (row.cpu_type == cpu_type && (row.cpu_subtype == -1 || row.cpu_subtype == subtype)) {
      return row.name;
    }
  }
  return std::nullopt;
}

// A thin Mach-O image of `size` bytes at `offset`: its architecture name.
std::optional<std::string> ThinSlice(const ReadBytes& read, std::uint64_t offset,
                                     std::uint64_t size) {
  unsigned char header[kMachHeader64Size];
  // Only the 28-byte header is read even for 64-bit images, since type, subtype and command size
  // all lie within it.
  if (size < kMachHeaderSize || !read(offset, kMachHeaderSize, header)) return std::nullopt;
  const std::uint32_t as_big = Load32(header, true);
  bool big = false;
  bool wide = false;
  if (as_big == kMachMagic || as_big == kMachMagic64) {
    big = true;
    wide = as_big == kMachMagic64;
  } else {
    const std::uint32_t as_little = Load32(header, false);
    if (as_little != kMachMagic && as_little != kMachMagic64) return std::nullopt;
    wide = as_little == kMachMagic64;
  }
  const std::uint64_t header_size = wide ? kMachHeader64Size : kMachHeaderSize;
  const std::uint32_t commands_size = Load32(header + 20, big);
  // The sum is computed in 64 bits, so a huge commands_size cannot wrap around and slip past the
  // size check.
  if (header_size + commands_size > size) return std::nullopt;  // load commands overrun
  return ArchNameOf(Load32(header + 4, big), Load32(header + 8, big));
}

std::optional<std::vector<std::string>> FatSlices(const ReadBytes& read, std::uint64_t file_size,
                                                  bool wide) {
  unsigned char header[8];
  if (!read(0, sizeof header, header)) return std::nullopt;
  const std::uint32_t count = Load32(header + 4, true);
  // A zero count or more than kSliceLimit entries is refused before the loop, which bounds the
  // reads a malformed header can cause.
  if (count == 0 || count > kSliceLimit) return std::nullopt;
  const std::size_t entry_size = wide ? 32 : 20;
  std::vector<std::string> names;
  for (std::uint32_t i = 0; i < count; ++i) {
    unsigned char entry[32];
    if (!read(8 + std::uint64_t{i} * entry_size, entry_size, entry)) return std::nullopt;
    const std::uint64_t offset = wide ? Load64(entry + 8, true) : Load32(entry + 8, true);
    const std::uint64_t size = wide ? Load64(entry + 16, true) : Load32(entry + 12, true);
    // A slice must start after the entry table and lie wholly in the file, and comparing against
    // file_size - offset avoids overflow. With 2 narrow entries, the first valid offset is 8 +
    // 2*20 = 48.
    if (offset < 8 + std::uint64_t{count} * entry_size || offset > file_size ||
        size > file_size - offset) {
      return std::nullopt;
    }
    std::optional<std::string> name = ThinSlice(read, offset, size);
    if (!name) return std::nullopt;
    names.push_back(std::move(*name));
  }
  return names;
}

std::optional<std::string> ElfSlice(const ReadBytes& read, std::uint64_t file_size) {
  unsigned char ident[20];
  // 52 and 64 bytes are the 32- and 64-bit ELF header sizes, but only the first 20 bytes are read,
  // which is enough for class, byte order and machine.
  if (file_size < 52 || !read(0, sizeof ident, ident)) return std::nullopt;
  if (ident[0] != 0x7f || ident[1] != 'E' || ident[2] != 'L' || ident[3] != 'F')
    return std::nullopt;
  // Byte 4 is the class (1 for 32-bit, 2 for 64-bit) and byte 5 the byte order (1 little, 2 big);
  // any other value is refused.
  const bool wide = ident[4] == 2;
  if ((ident[4] != 1 && !wide) || (ident[5] != 1 && ident[5] != 2)) return std::nullopt;
  if (wide && file_size < 64) return std::nullopt;
  switch (Load16(ident + 18, ident[5] == 2)) {
    case 3:
      return std::string("i386");
    case 40:
      return std::string("arm");
    case 62:
      return std::string("x86_64");
    case 183:
      return std::string("arm64");
    default:
      // An ELF file for any other machine is still accepted, as one slice named unknown.
      return std::string("unknown");
  }
}

}  // namespace

std::optional<std::vector<std::string>> ReadSliceNames(const ReadBytes& read,
                                                       std::uint64_t file_size) {
  unsigned char magic[4];
  if (file_size < sizeof magic || !read(0, sizeof magic, magic)) return std::nullopt;
  const std::uint32_t as_big = Load32(magic, true);
  // Universal headers are always big-endian; a swapped magic is read the same way.
  if (as_big == kFatMagic || as_big == kFatMagic64) {
    return FatSlices(read, file_size, as_big == kFatMagic64);
  }
  if (std::optional<std::string> elf = ElfSlice(read, file_size)) {
    return std::vector<std::string>{std::move(*elf)};
  }
  if (std::optional<std::string> thin = ThinSlice(read, 0, file_size)) {
    return std::vector<std::string>{std::move(*thin)};
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> ReadExecutableSlices(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail on a final symbolic link instead of reading its target.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  return ReadExecutableSlicesAt(fd.get());
}

std::optional<std::vector<std::string>> ReadExecutableSlicesAt(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  const auto file_size = static_cast<std::uint64_t>(status.st_size);
  const ReadBytes read = [&](std::uint64_t offset, std::size_t size, unsigned char* out) {
    // Each read is bounded by the size fstat reported, so a header pointing past the end yields
    // false.
    if (offset > file_size || size > file_size - offset) return false;
    std::size_t done = 0;
    while (done < size) {
      const ssize_t count = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
      // A signal interruption retries. A zero count means the file shrank after fstat, and it
      // fails the read instead of looping forever.
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return false;
      done += static_cast<std::size_t>(count);
    }
    return true;
  };
  return ReadSliceNames(read, file_size);
}

}  // namespace installer::host

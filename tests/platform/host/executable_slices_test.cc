/*
 * Tests how CPU slice names are read from executable images: thin images of either word width and
 * byte order, and universal files with a slice table. SlicesOf wraps an in-memory string in a
 * ReadBytes callback that refuses any range past its end. ReadSliceNames therefore sees only
 * bounded reads, and malformed inputs must fail instead of overrunning. The last test reads files
 * by path and compares the stub app's one slice with MachineArch().
 */
#include "platform/host/executable_slices.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/host_facts.h"
#include "support/macho_fixture.h"
#include "support/scratch_folder.h"
#include "support/signed_bundle.h"

namespace installer::host {
namespace {

using test::MachSlice;
using Names = std::vector<std::string>;

std::optional<Names> SlicesOf(const std::string& bytes) {
  const ReadBytes read = [&](std::uint64_t offset, std::size_t size, unsigned char* out) {
    // The offset is checked first, so bytes.size() - offset cannot wrap, and the size test avoids
    // computing offset + size, which could overflow.
    if (offset > bytes.size() || size > bytes.size() - offset) return false;
    std::memcpy(out, bytes.data() + offset, size);
    return true;
  };
  return ReadSliceNames(read, bytes.size());
}

TEST(ExecutableSlices, NamesThinImagesOfEitherWidthAndByteOrder) {
  EXPECT_EQ(SlicesOf(test::ThinMachO({})), Names{"x86_64"});
  EXPECT_EQ(SlicesOf(test::ThinMachO(
                {.cpu_type = test::kCpuArm64, .cpu_subtype = 0, .big_endian = true})),
            Names{"arm64"});
  // A 32-bit x86 image is named i386.
  EXPECT_EQ(SlicesOf(test::ThinMachO({.cpu_type = test::kCpuX86, .cpu_subtype = 3, .wide = false})),
            Names{"i386"});
  EXPECT_EQ(SlicesOf(test::ThinMachO({.cpu_type = test::kCpuX86_64,
                                      .cpu_subtype = test::kSubtypeX86_64H,
                                      .wide = true,
                                      .big_endian = true})),
            Names{"x86_64h"});
}

TEST(ExecutableSlices, NamesEverySliceOfAUniversalFile) {
  const std::vector<MachSlice> slices = {{}, {.cpu_type = test::kCpuArm64, .cpu_subtype = 0}};
  EXPECT_EQ(SlicesOf(test::UniversalMachO(slices)), (Names{"x86_64", "arm64"}));
  const std::vector<MachSlice> variants = {
      {.cpu_type = test::kCpuArm64, .cpu_subtype = test::kSubtypeArm64E | 0x80000000u},
      {.cpu_type = test::kCpuX86_64, .cpu_subtype = test::kSubtypeX86_64H, .big_endian = true}};
  EXPECT_EQ(SlicesOf(test::UniversalMachO(variants, true)), (Names{"arm64e", "x86_64h"}));
}

TEST(ExecutableSlices, RefusesMalformedFilesWithoutReadingPastThem) {
  const std::string universal = test::UniversalMachO({{}, {.cpu_type = test::kCpuArm64}});
  std::string absurd = universal;
  // Bytes 4 to 7 follow the universal magic and are set to all ones, an impossible value that must
  // be refused rather than trusted.
  absurd[4] = absurd[5] = absurd[6] = absurd[7] = '\xff';
  std::string beyond = universal;
  beyond[16] = '\x7f';  // first slice's offset far past the end
  std::string overrun = test::ThinMachO({});
  overrun[21] = '\x10';  // load commands larger than the file
  const std::string cases[] = {
      "",
      test::ThinMachO({}).substr(0, 20),  // truncated header
      universal.substr(0, 30),            // truncated slice table
      universal.substr(0, 5000),          // second slice cut off
      absurd,
      beyond,
      overrun,
      std::string("\xca\xfe\xba\xbe\x00\x00\x00\x00", 8),  // no slices at all
      "#!/bin/sh\nexit 0\n",
  };
  // The size, not the bytes, is streamed, since the cases hold binary data.
  for (const std::string& bytes : cases) EXPECT_EQ(SlicesOf(bytes), std::nullopt) << bytes.size();
}

TEST(ExecutableSlices, NamesTheHostsOwnExecutablesFromTheirMachine) {
  EXPECT_EQ(ReadExecutableSlices(test::StubAppPath()), Names{MachineArch()});
  test::ScratchFolder folder;
  std::ofstream(folder / "fat") << test::UniversalMachO({{}, {.cpu_type = test::kCpuArm64}});
  EXPECT_EQ(ReadExecutableSlices(folder / "fat"), (Names{"x86_64", "arm64"}));
  // A missing file gives nullopt rather than an empty list.
  EXPECT_EQ(ReadExecutableSlices(folder / "missing"), std::nullopt);
}

}  // namespace
}  // namespace installer::host

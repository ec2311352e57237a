/*
 * Exercises the standalone artifact checks that the manifest parser builds on: reserved Windows
 * device names, artifact file names judged against a package format and role, lowercase SHA-256
 * digests, and byte addition that refuses overflow. Each test calls one function directly with
 * hand-picked boundary inputs, so a changed rule shows up here before it reaches the parser tests.
 */
#include "manifest/artifact_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "common/preflight_error.h"

namespace installer {
namespace {

// Reserved stems match in any letter case and with any extension after the first dot, as
// "AUX.tar.gz" shows. The escaped byte suffixes after COM and LPT count as reserved only when
// nothing follows them.
TEST(ArtifactRules, RecognisesReservedDeviceNames) {
  for (const char* reserved :
       {"CON", "con.txt", "Lpt9.dll", "COM1", "prn", "AUX.tar.gz", "nul", "conin$", "conout$.log",
        "COM\xC2\xB9", "lpt\xC2\xB2.exe", "com\xC2\xB3"}) {
    EXPECT_TRUE(ReservedWindowsName(reserved)) << reserved;
  }
  // "com0", "lpt0" and "com10" fall outside the reserved digit range. Prefixes, longer words, a
  // lone lead byte and the empty string are all ordinary.
  for (const char* ordinary : {"console", "com10", "com0", "lpt0", "nul_", "lpt", "", "co",
                               "COM\xC2\xB9x", "com\xC2\xB4", "xcon", "lpt\xC2"}) {
    EXPECT_FALSE(ReservedWindowsName(ordinary)) << ordinary;
  }
}

TEST(ArtifactRules, NameMustFitFormatAndRole) {
  struct Case {
    std::string name;
    const char* format;
    const char* role;
    bool valid;
  };
  // Format strings are case sensitive ("DMG" is refused), while names are not ("Setup.EXE"
  // passes). 251 letters plus ".dmg" make 255 characters and pass, but 256 are refused. Spaces,
  // non-ASCII letters, slashes, a trailing "~" and reserved stems such as "nul" are refused even
  // with a correct extension.
  const Case cases[] = {
      {"Setup.EXE", "nsis", "installer", true},
      {".exe", "nsis", "installer", true},
      {"..a..exe", "nsis", "installer", true},
      {"setup.exe", "nsis", "data", false},
      {"payload.7z", "nsis", "data", true},
      {"Velmora_1.4.0-arm64.DMG", "dmg", "image", true},
      {"app.dmg", "dmg", "installer", false},
      {"app.dmg", "DMG", "image", false},
      {"app.dmg", "pkg", "image", false},
      {"setup.exe", "msi", "installer", false},
      {"nul.exe", "nsis", "installer", false},
      {"set up.exe", "nsis", "installer", false},
      {"s\xC3\xA9tup.exe", "nsis", "installer", false},
      {"dir/setup.exe", "nsis", "installer", false},
      {"setup.exe~", "nsis", "installer", false},
      {"", "nsis", "installer", false},
      {std::string(251, 'a') + ".dmg", "dmg", "image", true},
      {std::string(252, 'a') + ".dmg", "dmg", "image", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidArtifactName(c.name, c.format, c.role), c.valid)
        << c.name << " " << c.format << "/" << c.role;
  }
}

TEST(ArtifactRules, Sha256IsLowerCaseHex) {
  EXPECT_TRUE(ValidSha256(std::string(64, 'a')));
  EXPECT_TRUE(ValidSha256("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(ValidSha256(std::string(63, 'a')));
  EXPECT_FALSE(ValidSha256(std::string(65, 'a')));
  EXPECT_FALSE(ValidSha256(std::string(64, 'A')));
  EXPECT_FALSE(ValidSha256(std::string(63, 'a') + "g"));
  EXPECT_FALSE(ValidSha256(""));
}

// kMax - 5 + 5 lands exactly on kMax, so reaching the maximum is not overflow. Only a sum past it
// throws, and it throws a non-retryable "space-overflow" error.
TEST(ArtifactRules, CheckedAddRefusesOverflow) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(CheckedAdd(kMax, 0), kMax);
  EXPECT_EQ(CheckedAdd(kMax - 5, 5), kMax);
  try {
    CheckedAdd(kMax, 1);
    FAIL() << "overflow accepted";
  } catch (const PreflightError& error) {
    EXPECT_EQ(error.code(), "space-overflow");
    EXPECT_FALSE(error.retryable());
    EXPECT_STREQ(error.what(), "空间需求合计溢出，拒绝继续。");
  }
}

}  // namespace
}  // namespace installer

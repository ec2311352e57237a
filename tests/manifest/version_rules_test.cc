/*
 * Checks the version grammar, VersionCore and VersionChannel, the release-channel check and
 * CompareVersions. ValidationOutcome keeps the whole message and requires every refusal to be a
 * non-retryable manifest-invalid error. The table separates two modes: three numeric parts with an
 * optional "alpha.N" or "beta.N" suffix, or exactly two parts with no suffix. The ordering tests
 * fix release order, comparison of parts too long for integer conversion, and two-part versions
 * comparing as if their third part were 0.
 */
#include "manifest/version_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/preflight_error.h"

namespace installer {
namespace {

// "" when accepted, else the message.
std::string ValidationOutcome(const std::string& version, bool two_parts) {
  // Other exception types escape and fail the test.
  try {
    ValidateVersion(version, two_parts);
    return "";
  } catch (const PreflightError& error) {
    EXPECT_EQ(error.code(), "manifest-invalid");
    EXPECT_FALSE(error.retryable());
    return error.what();
  }
}

TEST(VersionRules, ValidatesGrammar) {
  const std::string kBad = "版本清单无效：版本号格式错误";
  const std::string kBadPre = "版本清单无效：预发布版本格式错误";
  struct Case {
    std::string version;
    bool two_parts;
    std::string outcome;
  };
  // Core parts reject leading zeros except a lone "0". The suffix must be lowercase "alpha" or
  // "beta", then a dot and a number of at least 1 without a leading zero. When a suffix is present
  // in two-part mode, "13.3.0-beta.1" reports the suffix error rather than the part count.
  // "1.2.3-beta.1." falls back to the general message.
  const std::vector<Case> cases = {
      {"1.2.3", false, ""},
      {"0.2.3", false, ""},
      {"0.0.0", false, ""},
      {"1.2", false, kBad},
      {"1.2", true, ""},
      {"13.3", true, ""},
      {"14", true, kBad},
      {"1.2.3.4", true, kBad},
      {"01.2.3", false, kBad},
      {"1.02.3", false, kBad},
      {"1..3", false, kBad},
      {"1.2.3.", false, kBad},
      {".1.2.3", false, kBad},
      {"1.2.x", false, kBad},
      {"1.2.+3", false, kBad},
      {"", false, kBad},
      {"-beta.1", false, kBad},
      {"1.2.3-beta.1", false, ""},
      {"2.0.0-alpha.12", false, ""},
      {"1.2.3-beta", false, kBadPre},
      {"1.2.3-rc.1", false, kBadPre},
      {"1.2.3-beta.01", false, kBadPre},
      {"1.2.3-beta.0", false, kBadPre},
      {"1.2.3-beta.1.2", false, kBadPre},
      {"1.2.3-beta.1-2", false, kBadPre},
      {"1.2.3-", false, kBadPre},
      {"1.2.3-BETA.1", false, kBadPre},
      {"1.2.3-beta.1.", false, kBad},
      // Two-part versions (operating systems) never carry a pre-release.
      {"13.3-beta.1", true, kBadPre},
      {"13.3.0-beta.1", true, kBadPre},
      // Parts have no upper bound.
      {"99999999999999999999999.0.0", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidationOutcome(c.version, c.two_parts), c.outcome)
        << c.version << " two_parts=" << c.two_parts;
  }
}

TEST(VersionRules, LimitsLengthTo128Bytes) {
  const std::string core = "1.2.";
  // "1.2." plus 124 nines is exactly 128 bytes and is accepted; the 129-byte version gets the
  // general format message.
  const std::string at_limit = core + std::string(128 - core.size(), '9');
  ASSERT_EQ(at_limit.size(), 128u);
  EXPECT_EQ(ValidationOutcome(at_limit, false), "");
  EXPECT_EQ(ValidationOutcome(at_limit + "9", false), "版本清单无效：版本号格式错误");
}

TEST(VersionRules, CoreAndChannel) {
  // The core is the text before the suffix, and the channel is "stable" when there is no suffix,
  // otherwise the suffix label; both refuse two-part versions.
  EXPECT_EQ(VersionCore("2.0.0-beta.3"), "2.0.0");
  EXPECT_EQ(VersionCore("1.4.0"), "1.4.0");
  EXPECT_EQ(VersionChannel("1.2.3"), "stable");
  EXPECT_EQ(VersionChannel("1.2.3-alpha.4"), "alpha");
  EXPECT_EQ(VersionChannel("2.0.0-beta.3"), "beta");
  EXPECT_THROW(VersionCore("13.3"), PreflightError);
  EXPECT_THROW(VersionChannel("13.3"), PreflightError);
}

// A mismatch uses its own "release-channel" code and a message without the manifest prefix, while
// a malformed version still throws.
TEST(VersionRules, CheckReleaseChannelRaisesWithoutPrefix) {
  EXPECT_NO_THROW(CheckReleaseChannel("1.4.0", "stable"));
  EXPECT_NO_THROW(CheckReleaseChannel("1.4.0-beta.2", "beta"));
  try {
    CheckReleaseChannel("1.4.0-beta.2", "stable");
    FAIL() << "channel mismatch accepted";
  } catch (const PreflightError& error) {
    EXPECT_EQ(error.code(), "release-channel");
    EXPECT_FALSE(error.retryable());
    EXPECT_STREQ(error.what(), "版本清单与安装器发布渠道不一致，请下载对应渠道的安装器。");
  }
  EXPECT_THROW(CheckReleaseChannel("1.4", "stable"), PreflightError);
}

TEST(VersionRules, ComparesInReleaseOrder) {
  // Numeric, not textual, order: alpha.10 follows alpha.2 and 1.10.0 follows 1.4.1. A pre-release
  // sorts below its release, and alpha sorts below beta.
  const std::vector<std::string> ascending = {
      "1.4.0-alpha.2", "1.4.0-alpha.10", "1.4.0-beta.1", "1.4.0",
      "1.4.1",         "1.10.0",         "2.0.0",        "10.0.0",
  };
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      // Every ordered pair is checked, both directions and self-comparison, and the result must be
      // exactly -1, 0 or 1.
      const int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(CompareVersions(ascending[i], ascending[j]), expected)
          << ascending[i] << " vs " << ascending[j];
    }
  }
}

TEST(VersionRules, ComparesLongPartsWithoutConversion) {
  // 10^20 exceeds the largest 64-bit unsigned value (about 1.8 × 10^19), so these parts only order
  // correctly if compared as digit strings: 21 digits beat 20.
  const std::string nines(20, '9');
  const std::string ten_pow_20 = "1" + std::string(20, '0');
  EXPECT_EQ(CompareVersions(nines + ".0.0", ten_pow_20 + ".0.0"), -1);
  EXPECT_EQ(CompareVersions("1.0." + ten_pow_20, "1.0." + nines), 1);
  EXPECT_EQ(CompareVersions("1.0.0-beta." + nines, "1.0.0-beta." + ten_pow_20), -1);
}

// "13.3" equals "13.3.0" and sits below "14.0". A two-part suffix or a one-part version throws
// instead of returning an order.
TEST(VersionRules, ComparesTwoPartVersionsAsIfThirdPartWereZero) {
  EXPECT_EQ(CompareVersions("13.3", "13.3.0"), 0);
  EXPECT_EQ(CompareVersions("13.2.1", "13.3"), -1);
  EXPECT_EQ(CompareVersions("14.0", "13.3"), 1);
  EXPECT_EQ(CompareVersions("2.0.0-beta.2", "2.0.0"), -1);
  // A pre-release needs three parts; bad input raises instead of ordering.
  EXPECT_THROW(CompareVersions("13.3-beta.1", "13.3"), PreflightError);
  EXPECT_THROW(CompareVersions("14", "13.3"), PreflightError);
}

}  // namespace
}  // namespace installer

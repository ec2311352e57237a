/*
 * Checks ValidateUrl against a table of accepted and refused addresses, and checks which refusal
 * detail each one gets, so the order of the checks is fixed along with their verdicts. UrlOutcome
 * turns each call into a comparable string by stripping the shared manifest prefix from the
 * message. Separate tests fix the 8192-byte length limit. They also use ParseUri directly to pin
 * how raw components are split and how IP literals are judged, apart from any installer policy.
 */
#include "manifest/url_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/preflight_error.h"
#include "manifest/uri.h"

namespace installer {
namespace {

// Each constant names one check, so a case that expects one of them also shows which check fired
// first.
const std::string kBadChars = "URL 含无效字符";
const std::string kNotAbsolute = "URL 必须为无凭据、无片段的绝对地址";
const std::string kBadPort = "URL 端口无效";
const std::string kNotHttps = "URL 必须使用 HTTPS";
const std::string kNotLoopback = "测试 URL 仅允许 http://127.0.0.1";

// "" when accepted, else the detail after the manifest prefix.
std::string UrlOutcome(const std::string& url, bool test_mode) {
  // Only PreflightError is turned into an outcome; any other exception escapes and fails the test.
  try {
    ValidateUrl(url, test_mode);
    return "";
  } catch (const PreflightError& error) {
    EXPECT_EQ(error.code(), "manifest-invalid");
    const std::string message = error.what();
    const std::string prefix = "版本清单无效：";
    // EXPECT rather than ASSERT lets the helper still return the remainder, so a wrong prefix and
    // a wrong detail are both reported.
    EXPECT_EQ(message.substr(0, prefix.size()), prefix);
    return message.substr(prefix.size());
  }
}

TEST(UrlRules, RefusesInOrder) {
  struct Case {
    std::string url;
    bool test_mode;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"https://downloads.example.com/releases/1.4.0/Setup.exe", false, ""},
      {"https://downloads.example.com/a?x=1&y=%2F", false, ""},
      {"https://downloads.example.com:8443/a", false, ""},
      {"https://[2001:db8::1]:443/a", false, ""},
      {"https://192.0.2.7/a", false, ""},
      {"", false, kBadChars},
      {"https://example.com/a b", false, kBadChars},
      {"https://example.com/a\tb", false, kBadChars},
      {"https://example.com\\a", false, kBadChars},
      {"https://example.com/\xC3\xA4", false, kBadChars},
      {"https://example.com/a\x7F", false, kBadChars},
      // Character checks come before the structure, the structure before the scheme.
      {"ftp://example.com/a b", false, kBadChars},
      {"https://user:pw@example.com/a", false, kNotAbsolute},
      {"https://@example.com/a", false, kNotAbsolute},
      {"https://example.com/a#part", false, kNotAbsolute},
      {"https://example.com/a#", false, kNotAbsolute},
      {"https://example.com", false, kNotAbsolute},
      {"https://example.com?x=1", false, kNotAbsolute},
      {"https:///a", false, kNotAbsolute},
      {"https:/a", false, kNotAbsolute},
      {"//example.com/a", false, kNotAbsolute},
      {"example.com/a", false, kNotAbsolute},
      {"https://example.com/a%zz", false, kNotAbsolute},
      {"https://example.com/<a>", false, kNotAbsolute},
      {"https://[2001:db8::1/a", false, kNotAbsolute},
      {"https://[not-ipv6]/a", false, kNotAbsolute},
      {"1https://example.com/a", false, kNotAbsolute},
      {"ftp://user@example.com:0/a", false, kNotAbsolute},
      {"https://example.com:0/a", false, kBadPort},
      {"https://example.com:70000/a", false, kBadPort},
      {"https://example.com:/a", false, kBadPort},
      {"https://example.com:65535/a", false, ""},
      {"https://example.com:1/a", false, ""},
      {"ftp://example.com:0/a", false, kBadPort},
      {"ftp://example.com/a", false, kNotHttps},
      {"http://example.com/a", false, kNotHttps},
      {"HTTPS://example.com/a", false, kNotHttps},
      {"http://127.0.0.1:8080/a", false, kNotHttps},
      {"http://127.0.0.1:8080/releases/1.4.0/Setup.exe", true, ""},
      {"http://127.0.0.1/a", true, ""},
      {"http://localhost:8080/a", true, kNotLoopback},
      {"https://127.0.0.1:8080/a", true, kNotLoopback},
      {"http://127.0.0.2/a", true, kNotLoopback},
      {"http://127.0.0.1:99999/a", true, kBadPort},
  };
  // Streaming the URL and mode identifies which row failed.
  for (const Case& c : cases) {
    EXPECT_EQ(UrlOutcome(c.url, c.test_mode), c.outcome) << c.url << " test=" << c.test_mode;
  }
}

TEST(UrlRules, LimitsLengthTo8192Bytes) {
  const std::string base = "https://example.com/";
  // With the 20-byte base this is 20 + 8172 = 8192 bytes, which is accepted; one byte more is
  // reported as kBadChars rather than as a separate length error.
  const std::string at_limit = base + std::string(8192 - base.size(), 'a');
  EXPECT_EQ(UrlOutcome(at_limit, false), "");
  EXPECT_EQ(UrlOutcome(at_limit + "a", false), kBadChars);
  // At the limit the structural checks still run.
  const std::string no_path = "https://" + std::string(8192 - 8, 'a');
  // 8 + 8184 = 8192 bytes passes the length check, but with no path after the host the structure
  // check still refuses it.
  EXPECT_EQ(UrlOutcome(no_path, false), kNotAbsolute);
}

TEST(Uri, YieldsComponentsAsWritten) {
  // Components come back as written: scheme case, percent escapes, host brackets, the port's
  // leading zero and "%2E" segments are all kept. The colon inside "[v1.fe:80]" does not split off
  // a port, the query ends at '#', and the fragment may contain '/' and '?'.
  const auto uri = ParseUri("HTTPS://u%20x:p@[v1.fe:80]:08/a/%2E/b;c?q=/?#f/?");
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->scheme, "HTTPS");
  EXPECT_EQ(uri->userinfo, "u%20x:p");
  EXPECT_EQ(uri->host, "[v1.fe:80]");
  EXPECT_EQ(uri->port, "08");
  EXPECT_EQ(uri->path, "/a/%2E/b;c");
  EXPECT_EQ(uri->query, "q=/?");
  EXPECT_EQ(uri->fragment, "f/?");

  // Without "//" there is no host at all (empty optional), and everything after the first colon is
  // the path.
  const auto bare = ParseUri("urn:example:x");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->host);
  EXPECT_EQ(bare->path, "example:x");

  // A trailing ':' or '?' yields a present but empty port or query, which differs from the absent
  // fragment.
  const auto empty_parts = ParseUri("http://h:/p?");
  ASSERT_TRUE(empty_parts);
  EXPECT_EQ(empty_parts->port, "");
  EXPECT_EQ(empty_parts->query, "");
  EXPECT_FALSE(empty_parts->fragment);
}

TEST(Uri, ChecksIpLiterals) {
  // These cover "::" at the start, at the end and alone, all eight groups, and a dotted IPv4 tail
  // in the last 32 bits.
  for (const char* good :
       {"http://[::]/", "http://[::1]/", "http://[1:2:3:4:5:6:7:8]/", "http://[::ffff:192.0.2.1]/",
        "http://[1::]/", "http://[1:2:3:4:5:6:7::]/", "http://[1:2:3:4:5:6:1.2.3.4]/"}) {
    EXPECT_TRUE(ParseUri(good)) << good;
  }
  // These refuse nine groups, two "::", "::" plus eight groups, a five-digit group, IPv4 before
  // "::", an octet over 255, an octet with a leading zero, and empty brackets. They also refuse
  // text after "]", a second '@' and a non-digit port.
  for (const char* bad : {"http://[1:2:3:4:5:6:7:8:9]/", "http://[1::2::3]/", "http://[:::]/",
                          "http://[12345::]/", "http://[1.2.3.4::]/", "http://[::256.0.0.1]/",
                          "http://[::01.2.3.4]/", "http://[1:2:3:4:5:6:7:8::]/", "http://[]/",
                          "http://[::1]x/", "http://a@b@c/", "http://h:8a/"}) {
    EXPECT_FALSE(ParseUri(bad)) << bad;
  }
}

}  // namespace
}  // namespace installer

/*
 * Checks how MacPolicy turns a product id into the app identifier, helper identifier and bundle
 * name, and how MacRequirement builds a code-signing requirement text from the policy's team id
 * and one of those identifiers. Two product ids get their own values, and every other id falls
 * back to the production ones. MacRequirement is stricter: it accepts only known product and team
 * pairs and raises a retryable "publisher-unconfigured" PreflightError for the rest.
 */
#include "primitives/mac_policy.h"

#include <gtest/gtest.h>

#include "common/preflight_error.h"
#include "support/test_helpers.h"

namespace installer {
namespace {

using test::RaisedError;

// Fixed head of every accepted requirement; it ends in "= " so the quoted team id is appended
// directly after it.
constexpr const char* kPrefix =
    "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and "
    "certificate leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = ";

TEST(MacPolicy, DerivesIdentifiersFromTheProduct) {
  const struct {
    const char* product;
    const char* identifier;
    const char* helper;
    const char* bundle;
  } cases[] = {
      {"ordane-morvel", "com.kestrana.app", "com.kestrana.installer.helper", "Velmora企业版.app"},
      {"ordane-morvel-installer-test", "io.github.pellwick.installer.test-app",
       "io.github.pellwick.installer.test-helper", "OrdaneInstallerTest.app"},
      // Anything else gets the production values.
      {"something-else", "com.kestrana.app", "com.kestrana.installer.helper", "Velmora企业版.app"},
      {"", "com.kestrana.app", "com.kestrana.installer.helper", "Velmora企业版.app"},
  };
  for (const auto& c : cases) {
    // The team id plays no part in the derived names, so one value serves every row.
    const MacPolicy policy{c.product, "H3N8W2R6TD"};
    EXPECT_EQ(policy.Identifier(), c.identifier) << c.product;
    EXPECT_EQ(policy.HelperIdentifier(), c.helper) << c.product;
    EXPECT_EQ(policy.BundleName(), c.bundle) << c.product;
    // The free BundleName must agree with the member for the same product.
    EXPECT_EQ(BundleName(c.product), c.bundle) << c.product;
  }
}

TEST(MacRequirement, NamesPublisherAndIdentifierExactly) {
  const MacPolicy production{"ordane-morvel", "H3N8W2R6TD"};
  // The flag picks the identifier: false gives the app's, true the helper's.
  EXPECT_EQ(MacRequirement(production, false),
            std::string(kPrefix) + "\"H3N8W2R6TD\" and identifier \"com.kestrana.app\"");
  EXPECT_EQ(
      MacRequirement(production, true),
      std::string(kPrefix) + "\"H3N8W2R6TD\" and identifier \"com.kestrana.installer.helper\"");
  // A different team id is accepted with the test product, so which team id passes depends on the
  // product.
  const MacPolicy test_product{"ordane-morvel-installer-test", "0123456789"};
  EXPECT_EQ(MacRequirement(test_product, true),
            std::string(kPrefix) +
                "\"0123456789\" and identifier \"io.github.pellwick.installer.test-helper\"");
}

TEST(MacRequirement, RefusesAnUnconfiguredPublisher) {
  // Near misses of an accepted pair: team ids one character short or long, with a lower-case
  // letter, empty, with a newline or a hyphen, and product ids differing in case, with a trailing
  // space or unknown. The last row is refused even though its derived identifiers are the
  // production ones.
  const MacPolicy cases[] = {
      {"ordane-morvel", "H3N8W2R6T"},   {"ordane-morvel", "H3N8W2R6TDX"},
      {"ordane-morvel", "h3N8W2R6TD"},  {"ordane-morvel", ""},
      {"ordane-morvel", "H3N8W2R6T\n"}, {"ordane-morvel", "H3N8W2R6-D"},
      {"Ordane-Morvel", "H3N8W2R6TD"},  {"ordane-morvel ", "H3N8W2R6TD"},
      {"something-else", "H3N8W2R6TD"},
  };
  for (const MacPolicy& policy : cases) {
    // Both flag values, so the helper requirement is refused as well.
    for (const bool helper : {false, true}) {
      const PreflightError error = RaisedError([&] { MacRequirement(policy, helper); });
      EXPECT_EQ(error.code(), "publisher-unconfigured") << policy.product_id << policy.team_id;
      EXPECT_STREQ(error.what(), "尚未配置可信 macOS 发布者身份。");
      EXPECT_TRUE(error.retryable());
    }
  }
}

}  // namespace
}  // namespace installer

/*
 * Maps a product id to its fixed bundle identifier, helper identifier and bundle name, and builds
 * the macOS code requirement for the application or its helper. IdentityOf picks the test identity
 * for the test product and the production one for any other id. MacRequirement refuses any id
 * other than the two known products.
 */
#include "primitives/mac_policy.h"

#include "common/preflight_error.h"
#include "common/vendor.h"

namespace installer {
namespace {

struct ProductIdentity {
  const char* identifier;
  const char* helper_identifier;
  const char* bundle_name;
};

constexpr ProductIdentity kProductionIdentity{"com.kestrana.app", "com.kestrana.installer.helper",
                                              "Velmora企业版.app"};
constexpr ProductIdentity kTestIdentity{"io.github.pellwick.installer.test-app",
                                        "io.github.pellwick.installer.test-helper",
                                        "OrdaneInstallerTest.app"};

// An unknown id still gets the production identity here; only MacRequirement refuses it.
const ProductIdentity& IdentityOf(std::string_view product_id) {
  return product_id == vendor::kTestProduct ? kTestIdentity : kProductionIdentity;
}

// The whole text must match [A-Z0-9]{10}.
bool ValidTeamId(std::string_view team_id) {
  // "AB12CD34EF" passes; lower-case letters or nine characters fail.
  if (team_id.size() != 10) return false;
  for (const char c : team_id) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

std::string MacPolicy::Identifier() const { return IdentityOf(product_id).identifier; }

std::string MacPolicy::HelperIdentifier() const { return IdentityOf(product_id).helper_identifier; }

std::string MacPolicy::BundleName() const { return installer::BundleName(product_id); }

std::string BundleName(std::string_view product_id) { return IdentityOf(product_id).bundle_name; }

std::string MacRequirement(const MacPolicy& policy, bool helper) {
  const bool known_product =
      policy.product_id == vendor::kProduct || policy.product_id == vendor::kTestProduct;
  // The product and the Team ID are both checked before the Team ID is quoted into the
  // requirement, so the quoted value never holds a quote character.
  if (!known_product || !ValidTeamId(policy.team_id)) {
    throw PreflightError("publisher-unconfigured", "尚未配置可信 macOS 发布者身份。", true);
  }
  // Binds the Team ID to the leaf certificate's subject OU and to the identifier that `helper`
  // selects.
  return std::string(
             "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and "
             "certificate leaf[field.1.2.840.113635.100.6.1.13] exists and certificate "
             "leaf[subject.OU] = ") +
         "\"" + policy.team_id + "\"" + " and identifier " + "\"" +
         (helper ? policy.HelperIdentifier() : policy.Identifier()) + "\"";
}

}  // namespace installer

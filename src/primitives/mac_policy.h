#pragma once

#include <string>
#include <string_view>

namespace installer {

// The product identity every macOS operation is bound to. Derived values depend only on
// whether `product_id` is the test product; anything else selects the production values.
struct MacPolicy {
  std::string product_id;
  std::string team_id;  // Apple Developer Team ID: ten characters A-Z, 0-9

  // Bundle identifier of the application.
  std::string Identifier() const;
  // Code-signing identifier of the privileged helper.
  std::string HelperIdentifier() const;
  // Folder name of the application bundle.
  std::string BundleName() const;
};

// Folder name of the application bundle of `product_id`.
std::string BundleName(std::string_view product_id);

// The code requirement of the application (or, with `helper`, of the privileged helper).
// Raises "publisher-unconfigured" for an unknown product or a malformed Team ID.
std::string MacRequirement(const MacPolicy& policy, bool helper);

}  // namespace installer

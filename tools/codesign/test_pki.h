#pragma once

#include <filesystem>

namespace installer::codesign {

// Writes a code-signing PKI for tests into `folder`: root.pem (the anchor), foreign-root.pem,
// and for each identity NAME the files NAME.key and NAME.chain.pem (leaf, then its issuer):
//   developer               team H3N8W2R6TD, both markers, code-signing usage
//   other-team              the same for team Q7V4M9K2XZ
//   no-leaf-marker          leaf without the application marker
//   no-intermediate-marker  issued by an intermediate without the Developer ID marker
//   foreign                 chains to foreign-root.pem
//   expired                 leaf whose validity ended a year ago
//   no-code-signing         leaf with the e-mail protection usage only
// Keys are readable by their owner only (mode 0600), certificates by everyone (0644); files
// of an earlier run are replaced. Throws std::runtime_error.
void MakeTestPki(const std::filesystem::path& folder);

}  // namespace installer::codesign

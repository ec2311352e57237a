#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/code_signature.h"

namespace installer::test {

// The code-signing PKI the build generates for tests (see velmora-codesign make-test-pki):
// identities "developer", "other-team", "no-leaf-marker", "no-intermediate-marker",
// "foreign", "expired", "no-code-signing".
std::filesystem::path TestPkiFolder();
host::SigningIdentity TestSigner(const std::string& identity = "developer");

struct SignedBundleOptions {
  std::string identifier = "io.github.pellwick.installer.test-app";
  std::string version = "2.1.0";  // a pre-release is declared with "QXReleaseVersion"
  std::string executable = "Velmora";
  std::string signer = "developer";
  // Further members: path relative to the bundle, content (mode 0644).
  std::vector<std::pair<std::string, std::string>> files;
};

// Lays out a product bundle at `bundle` (missing parents created) and signs it with the test
// PKI. Its executable is a real program of this host: it reports finished launching on the
// notify descriptor and quits on SIGTERM. Returns the total size of the regular files.
std::uint64_t MakeSignedBundle(const std::filesystem::path& bundle,
                               const SignedBundleOptions& options = {});

// Signs an existing bundle (again) or an executable with a test PKI identity.
void SignTestBundle(const std::filesystem::path& bundle, const std::string& identifier,
                    const std::string& executable = "Velmora",
                    const std::string& signer = "developer");
void SignTestExecutable(const std::filesystem::path& path, const std::string& identifier,
                        const std::string& signer = "developer");

// The stub program bundles carry as their executable.
std::filesystem::path StubAppPath();

}  // namespace installer::test

/*
 * Builds signed test bundles from the test PKI. MakeSignedBundle has the fixture lay out the
 * bundle, swaps the placeholder executable for the stub program, then signs the bundle and adds
 * the signature files to the size total. TestSigner reads an identity's key and chain from the PKI
 * folder by its name. Both signing helpers pass that identity to the host signer.
 */
#include "support/signed_bundle.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/bundle_fixture.h"

namespace installer::test {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode so key and PEM bytes pass unchanged. A file that cannot be opened throws
// instead of yielding an empty identity.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.native());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

fs::path TestPkiFolder() { return VELMORA_TEST_PKI_DIR; }

fs::path StubAppPath() { return VELMORA_STUB_APP; }

host::SigningIdentity TestSigner(const std::string& identity) {
  return {ReadAll(TestPkiFolder() / (identity + ".key")),
          ReadAll(TestPkiFolder() / (identity + ".chain.pem"))};
}

std::uint64_t MakeSignedBundle(const fs::path& bundle, const SignedBundleOptions& options) {
  BundleLayout layout;
  layout.info = ProductInfoPlist(options.identifier, options.version, options.executable);
  layout.files = options.files;
  std::uint64_t total = MakeAppBundle(bundle, layout);
  // The fixture's placeholder script becomes the real program.
  const fs::path entry = bundle / "Contents/MacOS" / options.executable;
  // The fixture's total counted the placeholder, so its size comes out here and the stub's size
  // goes in after the copy. For example, a 100-byte placeholder swapped for a 40000-byte stub
  // moves the total by 39900.
  total -= fs::file_size(entry);
  fs::copy_file(StubAppPath(), entry, fs::copy_options::overwrite_existing);
  if (::chmod(entry.c_str(), 0755) != 0) throw std::runtime_error("cannot chmod the executable");
  total += fs::file_size(entry);
  // Signing follows the swap so the signature covers the real program.
  SignTestBundle(bundle, options.identifier, options.executable, options.signer);
  total += fs::file_size(bundle / "Contents/_CodeSignature/CodeResources");
  total += fs::file_size(bundle / "Contents/_CodeSignature/CodeSignature");
  return total;
}

void SignTestBundle(const fs::path& bundle, const std::string& identifier,
                    const std::string& executable, const std::string& signer) {
  host::SignBundle(bundle, executable, identifier, TestSigner(signer));
}

void SignTestExecutable(const fs::path& path, const std::string& identifier,
                        const std::string& signer) {
  host::SignExecutable(path, identifier, TestSigner(signer));
}

}  // namespace installer::test

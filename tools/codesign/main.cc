// velmora-codesign: signs and verifies bundles and executables, lays out signed product
// bundles, and makes the test PKI.
//
//   velmora-codesign sign --key KEY --chain CHAIN --identifier ID PATH
//   velmora-codesign verify --strict -R REQUIREMENT [--anchor PEM] PATH
//   velmora-codesign bundle --out APP --executable FILE --identifier ID --version VERSION
//                           --key KEY --chain CHAIN [--entry NAME] [--name DISPLAY]
//                           [--resource SOURCE=DEST]...
//   velmora-codesign make-test-pki DIR
#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "codesign/info_plist.h"
#include "codesign/test_pki.h"
#include "common/durable_file.h"
#include "common/option_reader.h"
#include "platform/host/code_signature.h"
#include "trust_anchor/trust_anchor.h"

namespace {

namespace fs = std::filesystem;
using installer::host::SigningIdentity;
using installer::tools::Options;
using installer::tools::UsageError;

// Exit status for a malformed command line, kept apart from 1, which main returns for any other
// failure and verify returns for an invalid signature.
constexpr int kUsage = 2;

// Reads the whole file byte for byte; a file that cannot be opened becomes a runtime_error, which
// main reports with status 1.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.native());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

SigningIdentity Signer(const Options& arguments) {
  return {ReadFile(arguments.One("--key")), ReadFile(arguments.One("--chain"))};
}

void Sign(const fs::path& path, const std::string& identifier, const SigningIdentity& signer) {
  // symlink_status does not follow a link, so only a real directory is signed as a bundle; a
  // symlink, even one to a directory, takes the executable branch.
  if (fs::is_directory(fs::symlink_status(path))) {
    // The executable name comes from the bundle's own Info.plist, so LayOutBundle must write that
    // file before it signs.
    const auto executable = installer::codesign::BundleExecutable(path);
    if (!executable) throw std::runtime_error(path.native() + ": Info.plist names no executable");
    installer::host::SignBundle(path, *executable, identifier, signer);
  } else {
    installer::host::SignExecutable(path, identifier, signer);
  }
}

// Creates missing parent folders, overwrites any file already at `to`, then sets `mode` explicitly
// so the placed file's mode does not depend on the source.
void Place(const fs::path& from, const fs::path& to, fs::perms mode) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, mode);
}

// A fresh bundle at --out: the executable, its Info.plist and resources, then signed.
void LayOutBundle(const Options& arguments) {
  const fs::path bundle = arguments.One("--out");
  const std::string entry = arguments.Optional("--entry", "Velmora");
  // Removing the old tree first keeps files of an earlier bundle at this path out of the new one
  // and its signature.
  fs::remove_all(bundle);
  fs::create_directories(bundle / "Contents/MacOS");
  // The same `entry` is written as CFBundleExecutable below, which is how Sign finds the
  // executable again.
  Place(arguments.One("--executable"), bundle / "Contents/MacOS" / entry, fs::perms(0755));
  const std::string info = installer::codesign::ProductInfoPlist(
      arguments.One("--identifier"), arguments.One("--version"), entry,
      arguments.Optional("--name", "Velmora"));
  if (!installer::DurableReplace(bundle / "Contents/Info.plist", info, 0644)) {
    throw std::runtime_error("cannot write the Info.plist");
  }
  // Each value splits at its first "=": "art/icons=assets" copies the art/icons tree into
  // Contents/Resources/assets, and DEST may contain "=" while SOURCE cannot.
  for (const std::string& resource : arguments.All("--resource")) {
    const std::size_t equals = resource.find('=');
    if (equals == std::string::npos) throw UsageError("--resource takes SOURCE=DEST");
    const fs::path source = resource.substr(0, equals);
    const fs::path target = bundle / "Contents/Resources" / resource.substr(equals + 1);
    if (fs::is_directory(source)) {
      // Only regular files are placed, each under its relative path; folders appear only as
      // parents of files, so an empty source folder leaves nothing behind.
      for (const fs::directory_entry& member : fs::recursive_directory_iterator(source)) {
        if (member.is_regular_file()) {
          Place(member.path(), target / member.path().lexically_relative(source), fs::perms(0644));
        }
      }
    } else {
      Place(source, target, fs::perms(0644));
    }
  }
  // This runs after every file is placed, since Place creates folders with the default mode; the
  // iterator never visits the bundle itself, hence the separate call below.
  for (const fs::directory_entry& member : fs::recursive_directory_iterator(bundle)) {
    if (member.is_directory()) fs::permissions(member.path(), fs::perms(0755));
  }
  fs::permissions(bundle, fs::perms(0755));
  // Signing comes last so the signature covers the final contents and modes.
  Sign(bundle, arguments.One("--identifier"), Signer(arguments));
}

int Run(int argc, char** argv) {
  if (argc < 2) throw UsageError("no command");
  // Options are read from argv[2] on; with no known list, any word starting with "-", -R included,
  // is an option, and only --strict stands without a value.
  const std::string command = argv[1];
  // Options "--name value" (repeatable ones collected in order), the flag, and positionals.
  const Options arguments(argc, argv, 2, {.flags = {"--strict"}});
  if (command == "sign") {
    if (arguments.positional().size() != 1) throw UsageError("sign takes one path");
    Sign(arguments.positional()[0], arguments.One("--identifier"), Signer(arguments));
    return 0;
  }
  if (command == "verify") {
    // --strict is demanded, not optional, and the path must be the only plain word.
    if (arguments.positional().size() != 1 || !arguments.Has("--strict")) {
      throw UsageError("verify takes --strict, -R REQUIREMENT and one path");
    }
    const std::string path = arguments.positional()[0];
    const std::string anchor = arguments.Has("--anchor")
                                   ? ReadFile(arguments.One("--anchor"))
                                   : std::string(installer::host::TrustAnchorPem());
    const bool valid = installer::host::CheckCodeValidity(path, arguments.One("-R"), anchor);
    std::printf("%s: %s\n", path.c_str(),
                valid ? "valid on disk and satisfies its requirement"
                      : "invalid signature or requirement not satisfied");
    // Exit 0 only when the check passes; an invalid result is still printed on stdout and gives 1.
    return valid ? 0 : 1;
  }
  if (command == "bundle") {
    LayOutBundle(arguments);
    return 0;
  }
  if (command == "make-test-pki") {
    if (arguments.positional().size() != 1) throw UsageError("make-test-pki takes one folder");
    installer::codesign::MakeTestPki(arguments.positional()[0]);
    return 0;
  }
  throw UsageError("unknown command " + command);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const UsageError& error) {
    std::fprintf(
        stderr,
        "velmora-codesign: %s\n"
        "usage: velmora-codesign sign --key KEY --chain CHAIN --identifier ID PATH\n"
        "       velmora-codesign verify --strict -R REQUIREMENT [--anchor PEM] PATH\n"
        "       velmora-codesign bundle --out APP --executable FILE --identifier ID\n"
        "                        --version VERSION --key KEY --chain CHAIN\n"
        "                        [--entry NAME] [--name DISPLAY] [--resource SRC=DEST]...\n"
        "       velmora-codesign make-test-pki DIR\n",
        error.what());
    return kUsage;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "velmora-codesign: %s\n", error.what());
    return 1;
  }
}

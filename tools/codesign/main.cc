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
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "codesign/info_plist.h"
#include "codesign/test_pki.h"
#include "common/durable_file.h"
#include "platform/host/code_signature.h"
#include "platform/host/trust_anchor.h"

namespace {

namespace fs = std::filesystem;
using installer::host::SigningIdentity;

constexpr int kUsage = 2;

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Options "--name value" (repeatable ones collected in order), flags, and positionals.
struct Arguments {
  std::multimap<std::string, std::string> options;
  std::vector<std::string> positional;
  bool strict = false;

  std::string One(const std::string& name) const {
    if (options.count(name) != 1) throw UsageError("needs exactly one " + name);
    return options.find(name)->second;
  }
  std::string Optional(const std::string& name, const std::string& fallback) const {
    return options.count(name) == 0 ? fallback : One(name);
  }
};

Arguments Parse(int argc, char** argv) {
  Arguments arguments;
  for (int i = 2; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--strict") {
      arguments.strict = true;
    } else if (word.rfind("-", 0) == 0 && word.size() > 1) {
      if (i + 1 >= argc) throw UsageError(word + " needs a value");
      arguments.options.emplace(word, argv[++i]);
    } else {
      arguments.positional.push_back(word);
    }
  }
  return arguments;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.native());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

SigningIdentity Signer(const Arguments& arguments) {
  return {ReadFile(arguments.One("--key")), ReadFile(arguments.One("--chain"))};
}

void Sign(const fs::path& path, const std::string& identifier, const SigningIdentity& signer) {
  if (fs::is_directory(fs::symlink_status(path))) {
    const auto executable = installer::codesign::BundleExecutable(path);
    if (!executable) throw std::runtime_error(path.native() + ": Info.plist names no executable");
    installer::host::SignBundle(path, *executable, identifier, signer);
  } else {
    installer::host::SignExecutable(path, identifier, signer);
  }
}

void Place(const fs::path& from, const fs::path& to, fs::perms mode) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, mode);
}

// A fresh bundle at --out: the executable, its Info.plist and resources, then signed.
void LayOutBundle(const Arguments& arguments) {
  const fs::path bundle = arguments.One("--out");
  const std::string entry = arguments.Optional("--entry", "Velmora");
  fs::remove_all(bundle);
  fs::create_directories(bundle / "Contents/MacOS");
  Place(arguments.One("--executable"), bundle / "Contents/MacOS" / entry, fs::perms(0755));
  const std::string info = installer::codesign::ProductInfoPlist(
      arguments.One("--identifier"), arguments.One("--version"), entry,
      arguments.Optional("--name", "Velmora"));
  if (!installer::DurableReplace(bundle / "Contents/Info.plist", info, 0644)) {
    throw std::runtime_error("cannot write the Info.plist");
  }
  const auto [first, last] = arguments.options.equal_range("--resource");
  for (auto it = first; it != last; ++it) {
    const std::size_t equals = it->second.find('=');
    if (equals == std::string::npos) throw UsageError("--resource takes SOURCE=DEST");
    const fs::path source = it->second.substr(0, equals);
    const fs::path target = bundle / "Contents/Resources" / it->second.substr(equals + 1);
    if (fs::is_directory(source)) {
      for (const fs::directory_entry& member : fs::recursive_directory_iterator(source)) {
        if (member.is_regular_file()) {
          Place(member.path(), target / member.path().lexically_relative(source), fs::perms(0644));
        }
      }
    } else {
      Place(source, target, fs::perms(0644));
    }
  }
  for (const fs::directory_entry& member : fs::recursive_directory_iterator(bundle)) {
    if (member.is_directory()) fs::permissions(member.path(), fs::perms(0755));
  }
  fs::permissions(bundle, fs::perms(0755));
  Sign(bundle, arguments.One("--identifier"), Signer(arguments));
}

int Run(int argc, char** argv) {
  if (argc < 2) throw UsageError("no command");
  const std::string command = argv[1];
  const Arguments arguments = Parse(argc, argv);
  if (command == "sign") {
    if (arguments.positional.size() != 1) throw UsageError("sign takes one path");
    Sign(arguments.positional[0], arguments.One("--identifier"), Signer(arguments));
    return 0;
  }
  if (command == "verify") {
    if (arguments.positional.size() != 1 || !arguments.strict) {
      throw UsageError("verify takes --strict, -R REQUIREMENT and one path");
    }
    const std::string path = arguments.positional[0];
    const std::string anchor = arguments.options.count("--anchor") != 0
                                   ? ReadFile(arguments.One("--anchor"))
                                   : std::string(installer::host::TrustAnchorPem());
    const bool valid = installer::host::CheckCodeValidity(path, arguments.One("-R"), anchor);
    std::printf("%s: %s\n", path.c_str(),
                valid ? "valid on disk and satisfies its requirement"
                      : "invalid signature or requirement not satisfied");
    return valid ? 0 : 1;
  }
  if (command == "bundle") {
    LayOutBundle(arguments);
    return 0;
  }
  if (command == "make-test-pki") {
    if (arguments.positional.size() != 1) throw UsageError("make-test-pki takes one folder");
    installer::codesign::MakeTestPki(arguments.positional[0]);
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

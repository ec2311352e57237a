// installer-helper: installs the product's bundle from a disk image as the administrator.
//
//   installer-helper install IMAGE TARGET VERSION SHA256 UID
//
// UID is the user the installer runs as: only that user's programs are asked to quit. Writes
// "installed" on standard output and exits 0 when the bundle is in place; otherwise exits non-zero
// with one diagnostic line on standard error. The product policy is compiled in; nothing on the
// command line can change which product or publisher is accepted.
#include <sys/types.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/preflight_error.h"
#include "common/utf8_text.h"
#include "common/vendor.h"
#include "manifest/artifact_rules.h"
#include "manifest/version_rules.h"
#include "platform/macos/image_install.h"
#include "primitives/mac_policy.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFailed = 1;
constexpr int kUsage = 2;

// An absolute, UTF-8, lexically normal path without "." or ".." parts.
bool PlainAbsolutePath(const std::string& text) {
  if (text.empty() || text.front() != '/' || !installer::IsUtf8Text(text)) return false;
  const fs::path path(text);
  for (const fs::path& part : path.relative_path()) {
    if (part == "." || part == ".." || part.empty()) return false;
  }
  return path.lexically_normal() == path;
}

bool ValidVersion(const std::string& text) {
  try {
    installer::ValidateVersion(text, false);
    return true;
  } catch (const installer::PreflightError&) {
    return false;
  }
}

// The installing user: a decimal id other than root's and the invalid (uid_t)-1.
std::optional<uid_t> OrdinaryUser(const std::string& text) {
  uid_t user = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), user);
  if (text.empty() || text.front() == '+' || error != std::errc() ||
      end != text.data() + text.size() || user == 0 || user == static_cast<uid_t>(-1)) {
    return std::nullopt;
  }
  return user;
}

// One line, without line breaks inside, so the installer shows the whole cause.
void Diagnose(const std::string& text) {
  std::string line = text;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const installer::MacPolicy policy{VELMORA_HELPER_PRODUCT, installer::vendor::kTeamId};
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::optional<uid_t> user =
      arguments.size() == 6 ? OrdinaryUser(arguments[5]) : std::nullopt;
  if (!user || arguments[0] != "install" || !PlainAbsolutePath(arguments[1]) ||
      !PlainAbsolutePath(arguments[2]) ||
      fs::path(arguments[2]).filename() != policy.BundleName() || !ValidVersion(arguments[3]) ||
      !installer::ValidSha256(arguments[4])) {
    Diagnose("usage: installer-helper install IMAGE TARGET VERSION SHA256 UID");
    return kUsage;
  }
  try {
    installer::InstallMacImage(arguments[1], arguments[2], policy, arguments[3], arguments[4], {},
                               *user);
  } catch (const installer::PreflightError& error) {
    Diagnose(error.code() + ": " + error.what());
    return kFailed;
  } catch (const std::exception& error) {
    Diagnose(std::string("install-failed: ") + error.what());
    return kFailed;
  }
  std::printf("installed\n");
  return std::fflush(stdout) == 0 ? 0 : kFailed;
}

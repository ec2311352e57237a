#pragma once

// Switches LC_NUMERIC to a German locale (decimal comma) for the life of the object, as the
// toolkit does from the environment. The locale is compiled into a private folder, so the
// machine needs none installed (only localedef, package locales).
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace installer::test {

class DecimalCommaLocale {
 public:
  DecimalCommaLocale() {
    char folder[] = "/tmp/velmora-locale-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return;
    folder_ = folder;
    const std::string command =
        "localedef -i de_DE -f UTF-8 " + folder_.string() + "/de_DE.UTF-8 >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return;
    ::setenv("LOCPATH", folder, 1);
    saved_ = std::setlocale(LC_NUMERIC, nullptr);
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) return;
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    active_ = std::string(probe) == "1,5";
  }
  ~DecimalCommaLocale() {
    if (!saved_.empty()) std::setlocale(LC_NUMERIC, saved_.c_str());
    ::unsetenv("LOCPATH");
    std::error_code error;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, error);
  }
  DecimalCommaLocale(const DecimalCommaLocale&) = delete;
  DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

  // True once printf writes "1,5" for 1.5.
  bool active() const { return active_; }

 private:
  std::filesystem::path folder_;
  std::string saved_;
  bool active_ = false;
};

}  // namespace installer::test

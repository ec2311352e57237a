#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace installer::test {

// A fresh private folder under /tmp, removed with everything in it (links are removed, not
// followed). Folders a test made read-only are opened up again first.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& prefix = "velmora-test") {
    std::string name = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = name;
  }
  ~ScratchFolder() {
    OpenUp(path_);
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  static void OpenUp(const std::filesystem::path& folder) {
    ::chmod(folder.c_str(), 0700);
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
      if (it->symlink_status(error).type() == std::filesystem::file_type::directory) {
        OpenUp(it->path());
      }
    }
  }

  std::filesystem::path path_;
};

}  // namespace installer::test

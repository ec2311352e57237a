#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "common/preflight_error.h"

namespace installer::test {

// A fresh private folder under /tmp, removed with everything in it (links are removed, not
// followed). Folders a test made read-only are opened up again first.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string name = "/tmp/velmora-test-XXXXXX";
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

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.native());
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool RunningAsRoot() { return ::geteuid() == 0; }

// Runs `action` and returns the PreflightError it raised; code "" when it raised none.
template <typename Action>
PreflightError RaisedError(Action&& action) {
  try {
    action();
  } catch (const PreflightError& error) {
    return error;
  }
  return PreflightError("", "");
}

}  // namespace installer::test

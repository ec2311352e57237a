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
#include "support/scratch_folder.h"

namespace installer::test {

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.native());
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes `folder` (and its parents) and fills it with `count` one-byte files.
inline void FillFolder(const std::filesystem::path& folder, int count) {
  std::filesystem::create_directories(folder);
  for (int i = 0; i < count; ++i) WriteFile(folder / ("f" + std::to_string(i)), "x");
}

inline bool RunningAsRoot() { return ::geteuid() == 0; }

// Whether the suite's setup prepared this machine: the second user, the sudo rules, the
// small volume and strace are then there.
inline bool MachinePrepared() { return std::getenv("VELMORA_TEST_MACHINE_PREPARED") != nullptr; }

// Ends a test (from its body) whose machine facility is missing: a failure on a prepared
// machine, where the facility must be there, else a skip saying what is missing.
#define VELMORA_REQUIRE_FACILITY(available, missing)        \
  do {                                                      \
    if (!(available)) {                                     \
      if (::installer::test::MachinePrepared())             \
        FAIL() << "prepared machine without " << (missing); \
      GTEST_SKIP() << "no " << (missing);                   \
    }                                                       \
  } while (false)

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

// A process of the user that keeps growing a file, as one could grow a downloaded image while
// the administrator snapshots it:
//
//   image_appender FILE LIMIT
//
// Appends 64 KiB about every millisecond until FILE holds LIMIT bytes or the process is
// ended. Prints "appending" after its first append.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const installer::UniqueFd file(::open(argv[1], O_WRONLY | O_APPEND | O_CLOEXEC));
  const std::uint64_t limit = std::stoull(argv[2]);
  if (!file.valid()) return 1;
  const std::vector<char> chunk(64 * 1024, 'a');
  for (bool first = true;; first = false) {
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return 1;
    if (static_cast<std::uint64_t>(status.st_size) >= limit) return 0;
    if (::write(file.get(), chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
      return 1;
    }
    if (first) {
      std::printf("appending\n");
      std::fflush(stdout);
    }
    // Paced, so that the page cache never throttles it while the test runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Takes the target lock of argv[1] in a process of its own, for the cross-process lock
// tests. Prints "locked" once it holds the lock, or "refused <code> <message>", then waits
// for standard input to close (or for a signal) before it exits.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "common/preflight_error.h"
#include "primitives/target_lock.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::unique_ptr<installer::TargetLock> lock;
  try {
    lock = std::make_unique<installer::TargetLock>(argv[1]);
    std::printf("locked\n");
  } catch (const installer::PreflightError& error) {
    std::printf("refused %s %s\n", error.code().c_str(), error.what());
  }
  std::fflush(stdout);
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}

// velmora-stub-app: the smallest launchable application of this host. It reports finished
// launching to its launcher and runs until asked politely to quit (SIGTERM), then exits 0.
// Test bundles carry it as their executable so they can be launched and quit for real.
//
//   velmora-stub-app [--save-state-on-quit]
// With the flag it behaves like an application that keeps its state inside its own bundle:
// asked to quit, it writes Contents/Resources/saved-state.plist next to its executable's
// folder before it exits.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/host/launch_notify.h"

namespace {

constexpr char kSavedState[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\"><dict><key>LastDocument</key><string>portrait.vlm</string>"
    "</dict></plist>\n";

// argv[0] names Contents/MacOS/<name> of the bundle.
bool SaveState(const char* executable) {
  std::string resources = executable;
  for (int level = 0; level < 2; ++level) {
    const std::size_t slash = resources.rfind('/');
    if (slash == std::string::npos) return false;
    resources.resize(slash);
  }
  const std::string path = resources + "/Resources/saved-state.plist";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, kSavedState, sizeof kSavedState - 1) ==
                       static_cast<ssize_t>(sizeof kSavedState - 1);
  return ::close(fd) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  const bool save_state = argc == 2 && std::strcmp(argv[1], "--save-state-on-quit") == 0;
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGTERM);
  sigaddset(&quit, SIGINT);
  sigprocmask(SIG_BLOCK, &quit, nullptr);
  installer::host::NotifyFinishedLaunching();
  int received = 0;
  sigwait(&quit, &received);
  if (save_state && !SaveState(argv[0])) return 1;
  return 0;
}

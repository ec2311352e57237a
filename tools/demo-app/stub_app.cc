// velmora-stub-app: the smallest launchable application of this host. It reports finished
// launching to its launcher and runs until asked politely to quit (SIGTERM), then exits 0.
// Test bundles carry it as their executable so they can be launched and quit for real.
#include <signal.h>
#include <unistd.h>

#include "platform/host/launch_notify.h"

int main() {
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGTERM);
  sigaddset(&quit, SIGINT);
  sigprocmask(SIG_BLOCK, &quit, nullptr);
  installer::host::NotifyFinishedLaunching();
  int received = 0;
  sigwait(&quit, &received);
  return 0;
}

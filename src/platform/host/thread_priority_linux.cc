#include "platform/host/thread_priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace installer::host {
namespace {

constexpr int kBackgroundSteps = 5;
constexpr int kLowestPriority = 19;

}  // namespace

void LowerThreadPriority() {
  // On Linux a thread's nice value is its own: the rest of the process keeps its priority.
  const auto thread = static_cast<id_t>(::gettid());
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, thread);
  if (current == -1 && errno != 0) return;
  ::setpriority(PRIO_PROCESS, thread, std::min(kLowestPriority, current + kBackgroundSteps));
}

void IdleThreadPriority() {
  // The scheduling policy is the thread's own too; SCHED_IDLE needs no privilege.
  const sched_param none{};
  ::sched_setscheduler(static_cast<pid_t>(::gettid()), SCHED_IDLE, &none);
}

}  // namespace installer::host

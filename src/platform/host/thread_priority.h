#pragma once

namespace installer::host {

// Lets the calling thread's work give way to the window's thread when every processor is busy:
// the thread runs a few nice levels below the one that started it. For threads that only
// compute, read, write or talk to the network; never for one that starts programs, since a
// program started from it would keep the lower priority for good. A hint only: where the
// system refuses it, nothing changes.
void LowerThreadPriority();

// Lets the calling thread run only on a processor no thread of normal priority wants: for work
// that may lag behind with nobody waiting on it (a digest trailing a download). Never for a
// thread that starts programs. A hint only.
void IdleThreadPriority();

}  // namespace installer::host

#include "platform/host/toolkit_setup.h"

#include <cstdlib>

namespace installer::host {

void PrepareToolkit() {
  // The window draws with cairo alone. GTK otherwise asks the GL driver which visuals it
  // supports when it opens the display, which loads the driver (with a software renderer,
  // over 50 MiB of resident memory) for nothing.
  ::setenv("GDK_GL", "disable", 1);
}

}  // namespace installer::host

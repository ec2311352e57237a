/*
 * Lets UI tests hand a top-level window the X server's keyboard focus by running the external
 * xdotool command, and ask GTK whether that window is now active.
 */
#include "x_focus.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

namespace installer::test {

bool FocusOnXServer(wxWindow* window) {
  const unsigned long id = gdk_x11_window_get_xid(gtk_widget_get_window(window->GetHandle()));
  const std::string command = "xdotool windowfocus " + std::to_string(id);
  return std::system(command.c_str()) == 0;
}

bool IsActiveWindow(wxWindow* window) {
  return gtk_window_is_active(GTK_WINDOW(window->GetHandle())) != FALSE;
}

}  // namespace installer::test

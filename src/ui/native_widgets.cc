#include "ui/native_widgets.h"

#include <gtk/gtk.h>

namespace installer {

void KeepFocusOnClick(wxWindow* window) {
  gtk_widget_set_focus_on_click(window->GetHandle(), FALSE);
}

bool IsInActiveWindow(const wxWindow* window) {
  GtkWidget* top = gtk_widget_get_toplevel(window->GetHandle());
  // The keyboard focus leaves the window before its active flag drops.
  return GTK_IS_WINDOW(top) && gtk_window_has_toplevel_focus(GTK_WINDOW(top)) &&
         gtk_window_is_active(GTK_WINDOW(top));
}

}  // namespace installer

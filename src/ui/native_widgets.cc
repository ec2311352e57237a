#include "ui/native_widgets.h"

#include <gtk/gtk.h>

namespace installer {

void KeepFocusOnClick(wxWindow* window) {
  gtk_widget_set_focus_on_click(window->GetHandle(), FALSE);
}

}  // namespace installer

/*
 * Reaches past wxWidgets to the GTK widget under each window for focus, activity, accessibility
 * and input-method state. Composition is remembered as object data on the GTK widget itself: the
 * signal handler writes it and IsComposing reads it.
 */
#include "ui/native_widgets.h"

#include <gtk/gtk.h>

namespace installer {
namespace {

constexpr char kComposingKey[] = "velmora-composing";

void OnPreeditChanged(GtkWidget* entry, const gchar* preedit, gpointer) {
  // An empty preedit string means the composition ended or was dropped, so it clears the flag just
  // as a null one does.
  const bool composing = preedit != nullptr && *preedit != '\0';
  g_object_set_data(G_OBJECT(entry), kComposingKey, GINT_TO_POINTER(composing ? 1 : 0));
}

}  // namespace

void KeepFocusOnClick(wxWindow* window) {
  gtk_widget_set_focus_on_click(window->GetHandle(), FALSE);
}

bool IsInActiveWindow(const wxWindow* window) {
  GtkWidget* top = gtk_widget_get_toplevel(window->GetHandle());
  // The keyboard focus leaves the window before its active flag drops.
  return GTK_IS_WINDOW(top) && gtk_window_has_toplevel_focus(GTK_WINDOW(top)) &&
         gtk_window_is_active(GTK_WINDOW(top));
}

void SetAccessibleName(wxWindow* window, const wxString& name) {
  AtkObject* accessible = gtk_widget_get_accessible(window->GetHandle());
  if (accessible != nullptr) atk_object_set_name(accessible, name.utf8_str());
}

void TrackComposition(wxWindow* field) {
  g_signal_connect(field->GetHandle(), "preedit-changed", G_CALLBACK(OnPreeditChanged), nullptr);
}

bool IsComposing(const wxWindow* field) {
  // GINT_TO_POINTER(0) is null, so a finished composition and a field never passed to
  // TrackComposition both read as not composing.
  return g_object_get_data(G_OBJECT(field->GetHandle()), kComposingKey) != nullptr;
}

}  // namespace installer

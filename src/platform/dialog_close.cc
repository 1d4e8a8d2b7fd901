/*
 * Hides the dialog now and destroys it from an idle callback, whose own reference keeps the
 * pointer valid until then.
 */
#include "platform/dialog_close.h"

namespace orvane::platform {

void close_dialog_after_response(GtkWidget* dialog) {
  gtk_widget_hide(dialog);
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(data));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(dialog), g_object_unref);
}

}  // namespace orvane::platform

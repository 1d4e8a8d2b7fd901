#pragma once
// Ends a GTK dialog from inside its own "response" handler.
#include <gtk/gtk.h>

namespace orvane::platform {

// The event that emitted the response (a click, the Enter of an entry) is
// still on its way through the dialog's widgets when the handler runs; a
// dialog destroyed there can leave the rest of that event to widgets that
// are no longer realized. So the dialog is hidden at once and destroyed once
// the main loop is idle again.
void close_dialog_after_response(GtkWidget* dialog);

}  // namespace orvane::platform

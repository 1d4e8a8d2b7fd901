/*
 * Turns GTK's drag signals on a window's web view into enter, over, drop and leave events for its
 * page. The first motion of a drag requests its URI list, and the enter event waits until that
 * data arrives. All handlers share one DragState per view, which tracks a single drag context and
 * holds a possible leave back until the main loop is idle.
 */
#include "platform/drag_drop.h"

#include "platform/gtk_host.h"

namespace orvane::platform {
namespace {

constexpr char kUriListTarget[] = "text/uri-list";

// context tells whether a signal belongs to the tracked drag, and entered is true once its paths
// have arrived. A nonzero leave_source is an idle callback that holds a pointer to this struct.
struct DragState {
  GtkHost* host;
  std::string label;
  GdkDragContext* context = nullptr;  // the drag being tracked (not owned)
  bool entered = false;
  Json paths = Json::array();
  int x = 0, y = 0;
  guint leave_source = 0;
};

bool offers_uri_list(GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
    gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
    const bool match = g_strcmp0(name, kUriListTarget) == 0;
    g_free(name);
    // The name is freed before this return, so an early match does not leak it.
    if (match) return true;
  }
  return false;
}

// Ours to take: a drag from another program that carries a URI list.
bool is_external_file_drag(GdkDragContext* context) {
  return gtk_drag_get_source_widget(context) == nullptr && offers_uri_list(context);
}

void send(DragState& s, GtkWidget* widget, const char* type, bool with_paths, bool with_position) {
  if (!s.host->events().has_listener(s.label, kDragDropEvent)) return;
  Json payload = Json::object();
  payload["type"] = type;
  if (with_paths) payload["paths"] = s.paths;
  if (with_position) {
    // GTK reports logical pixels: at scale factor 2 the point 100, 50 is sent as 200, 100.
    const int scale = gtk_widget_get_scale_factor(widget);
    payload["position"] = Json{{"x", s.x * scale}, {"y", s.y * scale}};
  }
  s.host->deliver({s.label, kDragDropEvent, std::move(payload)});
}

void reset(DragState& s) {
  s.context = nullptr;
  s.entered = false;
  s.paths = Json::array();
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto& s = *static_cast<DragState*>(data);
  if (!is_external_file_drag(context)) return FALSE;
  // Motion after a leave means the drag is still here, so the waiting leave is cancelled before it
  // can clear the state.
  if (s.leave_source != 0) {
    g_source_remove(s.leave_source);
    s.leave_source = 0;
  }
  s.x = x;
  s.y = y;
  if (s.context != context) {
    reset(s);
    s.context = context;
    // The answer comes through on_data_received. Until then entered is false, so further motion
    // only updates the position that the enter event will carry.
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriListTarget), time);
  } else if (s.entered) {
    send(s, widget, "over", false, true);
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                      guint, gpointer data) {
  auto& s = *static_cast<DragState*>(data);
  if (context != s.context) return;
  // Stopping the emission keeps the web view's own handling from acting on data requested here.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  // A second delivery for the same drag would otherwise append its paths again and repeat the
  // enter event.
  if (s.entered) return;
  gchar** uris = gtk_selection_data_get_uris(selection);
  for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) {
    // URIs that do not name a local file give null and are left out. Enter is still sent when no
    // path remains.
    if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
      s.paths.push_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  s.entered = true;
  send(s, widget, "enter", true, true);
}

// GTK announces a leave right before every drop; the leave is only real when
// no drop follows in the same turn of the loop.
void on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  auto& s = *static_cast<DragState*>(data);
  if (context != s.context) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  if (s.leave_source != 0) return;
  s.leave_source = g_idle_add(
      +[](gpointer d) -> gboolean {
        auto& st = *static_cast<DragState*>(d);
        st.leave_source = 0;
        // The window is looked up by label when the callback runs, as it may have gone since the
        // leave was scheduled.
        WebWindow* w = st.host->find_window(st.label);
        if (st.entered && w != nullptr) send(st, GTK_WIDGET(w->view), "leave", false, false);
        reset(st);
        return G_SOURCE_REMOVE;
      },
      &s);
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto& s = *static_cast<DragState*>(data);
  if (context != s.context) return FALSE;
  // This cancels the leave announced just before the drop, which would otherwise reset the drag
  // and report it as left.
  if (s.leave_source != 0) {
    g_source_remove(s.leave_source);
    s.leave_source = 0;
  }
  s.x = x;
  s.y = y;
  if (s.entered) send(s, widget, "drop", true, true);
  // If the drop comes before the paths, no drop event is sent and the source is told the drag
  // failed. The third argument is FALSE so that the source does not delete its files.
  gtk_drag_finish(context, s.entered, FALSE, time);
  reset(s);
  return TRUE;
}

}  // namespace

void attach_drag_drop(GtkHost& host, WebWindow& window) {
  auto* state = new DragState{&host, window.label};
  GtkWidget* view = GTK_WIDGET(window.view);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), state);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data_received), state);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), state);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), state);
  // The state lives as long as the view.
  g_object_set_data_full(G_OBJECT(view), "orvane-drag-state", state, [](gpointer p) {
    auto* s = static_cast<DragState*>(p);
    // A waiting leave points into the state, so it must be removed before the state is freed.
    if (s->leave_source != 0) g_source_remove(s->leave_source);
    delete s;
  });
}

}  // namespace orvane::platform

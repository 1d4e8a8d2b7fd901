// The yardstick of frontend_start_bench: the least a WebKitGTK program does
// before its page can talk to it. One window, one web view, a page whose
// script posts one message back; on that message it prints "ready" and keeps
// running, as a program would, until the bench ends it (its memory is read
// a while after the start). It paints the way the program does on this
// machine (the program's own choice, made by the same code), so the bench
// compares like with like.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "platform/paint_mode.h"

namespace {

constexpr char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>minimal</title></head>"
    "<body><script>window.webkit.messageHandlers.ready.postMessage('ready');</script></body></html>";

void on_ready(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  std::puts("ready");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  orvane::platform::choose_paint_mode();  // before GTK's threads and the web process start
  gtk_init(&argc, &argv);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::ready", G_CALLBACK(on_ready), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "ready");
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 860);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "http://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

#include "platform/script_dialogs.h"

#include "platform/dialog_close.h"

namespace orvane::platform {
namespace {

// One page dialog waiting for the user. The page's script stays blocked in
// alert(), confirm() or prompt() until `dialog` is closed; the message
// dialog runs without a nested main loop meanwhile, so the program's other
// windows and work go on.
struct PendingDialog {
  WebKitScriptDialog* dialog;  // a reference of ours
  WebKitWebView* view;         // kept alive until the page has its answer
  GtkEntry* entry = nullptr;   // prompt only
  bool answered = false;

  ~PendingDialog() {
    // Gone without an answer (its window closed): the page hears "cancel".
    if (!answered) webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
    g_object_unref(view);
  }
};

void on_response(GtkDialog* box, gint response, gpointer data) {
  auto* pending = static_cast<PendingDialog*>(data);
  if (pending->answered) return;
  pending->answered = true;
  const bool ok = response == GTK_RESPONSE_OK;
  switch (webkit_script_dialog_get_dialog_type(pending->dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(pending->dialog, ok);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // Without a text the page's prompt() returns null, as for a cancel.
      if (ok) webkit_script_dialog_prompt_set_text(pending->dialog, gtk_entry_get_text(pending->entry));
      break;
    default:
      break;
  }
  webkit_script_dialog_close(pending->dialog);
  close_dialog_after_response(GTK_WIDGET(box));
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  if (webkit_web_view_is_controlled_by_automation(view)) return FALSE;
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM &&
      type != WEBKIT_SCRIPT_DIALOG_PROMPT) {
    return FALSE;  // leaving the page: WebKit's own question
  }
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWindow* parent = gtk_widget_is_toplevel(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
  const bool alert = type == WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkWidget* box = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
                                          alert ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
                                          webkit_script_dialog_get_message(dialog));
  if (const char* title = parent != nullptr ? gtk_window_get_title(parent) : nullptr) {
    gtk_window_set_title(GTK_WINDOW(box), title);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);

  auto* pending = new PendingDialog{webkit_script_dialog_ref(dialog), WEBKIT_WEB_VIEW(g_object_ref(view))};
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(dialog));
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))), entry, FALSE, FALSE, 0);
    pending->entry = GTK_ENTRY(entry);
  }
  g_signal_connect_data(box, "response", G_CALLBACK(on_response), pending,
                        [](gpointer data, GClosure*) { delete static_cast<PendingDialog*>(data); },
                        GConnectFlags(0));
  gtk_widget_show_all(box);
  return TRUE;
}

}  // namespace

void attach_script_dialogs(WebKitWebView* view) {
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
}

bool has_script_dialogs(WebKitWebView* view) {
  const guint signal = g_signal_lookup("script-dialog", WEBKIT_TYPE_WEB_VIEW);
  return g_signal_handler_find(view, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_FUNC), signal, 0, nullptr,
                               reinterpret_cast<gpointer>(&on_script_dialog), nullptr) != 0;
}

}  // namespace orvane::platform

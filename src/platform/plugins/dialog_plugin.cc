#include <filesystem>
#include <memory>

#include "platform/bridge.h"
#include "platform/dialog_close.h"
#include "platform/gtk_host.h"
#include "platform/plugins/plugins.h"
#include "util/try.h"

namespace orvane::platform {
namespace {

constexpr char kDefaultOkLabel[] = "Ok";

struct MessageOptions {
  std::string message;
  std::optional<std::string> title, kind, ok_label, cancel_label;
};

struct FileOptions {
  std::optional<std::string> title, default_path;
  bool directory = false;
  bool multiple = false;
  Json filters;  // [{name, extensions: [...]}] or null
};

GtkWindow* parent_of(GtkHost& host, const std::string& label) {
  WebWindow* w = host.find_window(label);
  return w != nullptr ? w->window : nullptr;
}

GtkMessageType message_type(const std::optional<std::string>& kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

// Answers with the label of the button pressed; closing the dialog counts as
// the cancel button when there is one, else as the OK button.
void show_message(GtkHost& host, Call call, MessageOptions o) {
  GtkWidget* dialog = gtk_message_dialog_new(parent_of(host, call.window_label),
                                             GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             message_type(o.kind), GTK_BUTTONS_NONE, "%s", o.message.c_str());
  if (o.title) gtk_window_set_title(GTK_WINDOW(dialog), o.title->c_str());
  const std::string ok = o.ok_label.value_or(kDefaultOkLabel);
  if (o.cancel_label) gtk_dialog_add_button(GTK_DIALOG(dialog), o.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), ok.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

  struct State {
    Call call;
    std::string ok, cancel;
  };
  auto* state = new State{std::move(call), ok, o.cancel_label.value_or(ok)};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* s = static_cast<State*>(data);
        s->call.respond(Json(response == GTK_RESPONSE_OK ? s->ok : s->cancel));
        close_dialog_after_response(GTK_WIDGET(d));
      }),
      state, [](gpointer data, GClosure*) { delete static_cast<State*>(data); }, GConnectFlags(0));
  gtk_widget_show(dialog);
}

void add_filters(GtkFileChooser* chooser, const Json& filters) {
  if (!filters.is_array()) return;
  for (const auto& f : filters) {
    if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    if (f.contains("name") && f["name"].is_string()) gtk_file_filter_set_name(filter, f["name"].get<std::string>().c_str());
    for (const auto& ext : f["extensions"]) {
      if (ext.is_string()) gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

void apply_default_path(GtkFileChooser* chooser, const std::optional<std::string>& path, bool save) {
  if (!path || path->empty()) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path p(*path);
  if (fs::is_directory(p, ec)) {
    gtk_file_chooser_set_current_folder(chooser, p.c_str());
  } else if (save) {
    if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
    gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
  } else {
    gtk_file_chooser_set_filename(chooser, p.c_str());
  }
}

// Answers with the chosen path (a list when `multiple`), or null when the
// dialog was cancelled.
void show_file_chooser(GtkHost& host, Call call, FileOptions o, bool save) {
  const GtkFileChooserAction action = save          ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(o.title ? o.title->c_str() : nullptr,
                                                  parent_of(host, call.window_label), action, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT,
                                                  nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!save) gtk_file_chooser_set_select_multiple(chooser, o.multiple);
  add_filters(chooser, o.filters);
  apply_default_path(chooser, o.default_path, save);

  struct State {
    Call call;
    bool multiple;
  };
  auto* state = new State{std::move(call), o.multiple && !save};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* s = static_cast<State*>(data);
        Json result(nullptr);
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
          Json paths = Json::array();
          for (GSList* it = files; it != nullptr; it = it->next) paths.push_back(static_cast<const char*>(it->data));
          g_slist_free_full(files, g_free);
          if (s->multiple) {
            result = std::move(paths);
          } else if (!paths.empty()) {
            result = paths[0];
          }
        }
        s->call.respond(std::move(result));
        close_dialog_after_response(GTK_WIDGET(d));
      }),
      state, [](gpointer data, GClosure*) { delete static_cast<State*>(data); }, GConnectFlags(0));
  gtk_widget_show(dialog);
}

std::expected<FileOptions, std::string> read_file_options(const ArgReader& args) {
  FileOptions o;
  ORV_TRY(title, args.optional<std::string>("title"));
  ORV_TRY(default_path, args.optional<std::string>("defaultPath"));
  ORV_TRY(directory, args.optional<bool>("directory"));
  ORV_TRY(multiple, args.optional<bool>("multiple"));
  ORV_TRY(filters, args.optional<Json>("filters"));
  o.title = std::move(title);
  o.default_path = std::move(default_path);
  o.directory = directory.value_or(false);
  o.multiple = multiple.value_or(false);
  o.filters = filters.value_or(Json(nullptr));
  return o;
}

}  // namespace

void add_dialog_plugin(Bridge& bridge, GtkHost& host) {
  bridge.add_plugin_command("plugin:dialog|message", [&host](Call call) {
    ArgReader args(call, host);
    auto options = [&]() -> std::expected<MessageOptions, std::string> {
      MessageOptions o;
      ORV_TRY(message, args.required<std::string>("message"));
      ORV_TRY(title, args.optional<std::string>("title"));
      ORV_TRY(kind, args.optional<std::string>("kind"));
      ORV_TRY(ok_label, args.optional<std::string>("okLabel"));
      ORV_TRY(cancel_label, args.optional<std::string>("cancelLabel"));
      return MessageOptions{std::move(message), std::move(title), std::move(kind), std::move(ok_label),
                            std::move(cancel_label)};
    }();
    if (!options) return call.respond(std::unexpected(options.error()));
    show_message(host, std::move(call), std::move(*options));
  });

  for (const bool save : {false, true}) {
    bridge.add_plugin_command(save ? "plugin:dialog|save" : "plugin:dialog|open", [&host, save](Call call) {
      auto options = read_file_options(ArgReader(call, host));
      if (!options) return call.respond(std::unexpected(options.error()));
      show_file_chooser(host, std::move(call), std::move(*options), save);
    });
  }
}

}  // namespace orvane::platform

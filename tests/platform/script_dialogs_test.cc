// The page's alert, confirm and prompt in a real webview under the test's X
// server, answered through the platform's own message dialogs. Run with
// LANG=C.UTF-8 and LANGUAGE=zh_CN: GTK's buttons then speak Chinese.
#include "platform/script_dialogs.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvane::platform {
namespace {

constexpr char kTitle[] = "Orvane Dev";
// The labels are compared as GTK stores them, with the underscore that marks the shortcut key.
constexpr char kOk[] = "确定(_O)";
constexpr char kCancel[] = "取消(_C)";

// Runs the main loop until `done` holds, for at most 30 s.
bool spin_until(const std::function<bool()>& done) {
  // Monotonic time counts in microseconds and ignores changes to the system clock, so the limit
  // stays 30 s.
  const gint64 limit = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
  while (!done()) {
    if (g_get_monotonic_time() > limit) return false;
    // FALSE keeps the iteration from blocking when no event is due; otherwise the time limit might
    // not be looked at again.
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// Goes through the process's own toplevel windows, so it needs no handle from the code that made
// the dialog. Null means that none is visible, which callers use to wait for a dialog to go as
// well as to come.
GtkMessageDialog* shown_message_dialog() {
  GtkMessageDialog* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it != nullptr; it = it->next) {
    if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
      found = GTK_MESSAGE_DIALOG(it->data);
    }
  }
  // Only the list is the caller's to free; the windows in it still belong to GTK.
  g_list_free(windows);
  return found;
}

// Searches depth first and stops at the first entry; null when the widget tree has none.
GtkEntry* find_entry(GtkWidget* widget) {
  if (GTK_IS_ENTRY(widget)) return GTK_ENTRY(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkEntry* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* it = children; it != nullptr && found == nullptr; it = it->next) found = find_entry(GTK_WIDGET(it->data));
  g_list_free(children);
  return found;
}

// A missing button and a hidden one both give nullopt, which is what the alert case expects for
// Cancel.
std::optional<std::string> button_label(GtkMessageDialog* dialog, GtkResponseType response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  if (button == nullptr || !gtk_widget_get_visible(button)) return std::nullopt;
  return std::string(gtk_button_get_label(GTK_BUTTON(button)));
}

// Each test gets a window with a loaded page. open() starts a script and returns the dialog it
// blocks in, and answer() responds to that dialog and waits for the script's result, so the two
// must be called in that order.
class ScriptDialogs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display"; }

  void SetUp() override {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), kTitle);
    gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    attach_script_dialogs(view_);
    bool loaded = false;
    // The plus sign turns the lambda into a plain function pointer, which G_CALLBACK can cast.
    auto on_load = +[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
      if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
    };
    const gulong id = g_signal_connect(view_, "load-changed", G_CALLBACK(on_load), &loaded);
    // The page comes from the string; the address only serves as its base, so no server has to
    // run.
    webkit_web_view_load_html(view_, "<!doctype html><title>page</title><p>page</p>", "http://127.0.0.1/");
    gtk_widget_show_all(window_);
    ASSERT_TRUE(spin_until([&] { return loaded; })) << "the page did not load";
    // The handler holds the address of a local variable, so it must be gone before this function
    // returns.
    g_signal_handler_disconnect(view_, id);
  }

  void TearDown() override {
    // Null when the test has already destroyed the window itself.
    if (window_ != nullptr) gtk_widget_destroy(window_);
    // A dialog still visible here could be taken by the next test for its own.
    spin_until([] { return shown_message_dialog() == nullptr; });
  }

  // Runs `script` in the page, which blocks in its dialog; the dialog shown.
  // The answer goes to a result of its own that the callback shares: a
  // script whose window was closed is answered later, when this test may be
  // gone and the next one iterating the main loop.
  GtkMessageDialog* open(const std::string& script) {
    result_ = std::make_shared<std::optional<std::string>>();
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* res, gpointer data) {
          // Takes over the heap-allocated shared pointer passed as callback data, so this
          // reference is released on every way out.
          std::unique_ptr<Result> result(static_cast<Result*>(data));
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, nullptr);
          // Undefined has no JSON form, so the word itself stands for it, as it also does for a
          // script that failed.
          char* json = value != nullptr && !jsc_value_is_undefined(value) ? jsc_value_to_json(value, 0) : nullptr;
          **result = json != nullptr ? json : "undefined";
          g_free(json);
          if (value != nullptr) g_object_unref(value);
        },
        new Result(result_));
    GtkMessageDialog* dialog = nullptr;
    // The condition also stores the dialog it finds; after a timeout it is still null, which the
    // tests check.
    EXPECT_TRUE(spin_until([&] { return (dialog = shown_message_dialog()) != nullptr; })) << "no dialog for " << script;
    return dialog;
  }

  // What the page's script got back (as JSON) once `response` was given.
  std::string answer(GtkMessageDialog* dialog, GtkResponseType response) {
    // Emits the same response signal that a pressed button would.
    gtk_dialog_response(GTK_DIALOG(dialog), response);
    EXPECT_TRUE(spin_until([&] { return result_->has_value(); })) << "the page got no answer";
    return result_->value_or("");
  }

  using Result = std::shared_ptr<std::optional<std::string>>;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  Result result_ = std::make_shared<std::optional<std::string>>();
};

TEST_F(ScriptDialogs, ShowOverTheWindowWithItsTitleTheDesktopsButtonsAndThePagesText) {
  struct Case {
    const char* script;
    const char* text;
    GtkMessageType type;
    std::optional<std::string> cancel;
  };
  const Case cases[] = {
      {"alert('已复制')", "已复制", GTK_MESSAGE_INFO, std::nullopt},
      {"confirm('删除工具 t1？（进入回收站，可还原）')", "删除工具 t1？（进入回收站，可还原）", GTK_MESSAGE_QUESTION, kCancel},
      {"prompt('已存在同名条目，请输入新的 id 还原：', '')", "已存在同名条目，请输入新的 id 还原：", GTK_MESSAGE_QUESTION,
       kCancel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    GtkMessageDialog* dialog = open(c.script);
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), kTitle);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(window_));
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    gchar* text = nullptr;
    GtkMessageType type{};
    // The text comes back as a copy that has to be freed; the message type is a plain value.
    g_object_get(dialog, "text", &text, "message-type", &type, nullptr);
    EXPECT_STREQ(text, c.text);
    g_free(text);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(button_label(dialog, GTK_RESPONSE_OK), kOk);
    EXPECT_EQ(button_label(dialog, GTK_RESPONSE_CANCEL), c.cancel);
    // The page stays blocked until its dialog is answered, so this has to come before the next
    // case's script.
    answer(dialog, GTK_RESPONSE_OK);
  }
}

TEST_F(ScriptDialogs, ThePageGetsTheButtonPressedAndThePromptsText) {
  // Results are compared as JSON: an accepted prompt gives a string with its quotes, a cancelled
  // one gives null, and an alert returns nothing.
  EXPECT_EQ(answer(open("alert('a')"), GTK_RESPONSE_OK), "undefined");
  EXPECT_EQ(answer(open("confirm('c')"), GTK_RESPONSE_OK), "true");
  EXPECT_EQ(answer(open("confirm('c')"), GTK_RESPONSE_CANCEL), "false");
  // Escape, or closing the dialog, is a cancel.
  EXPECT_EQ(answer(open("confirm('c')"), GTK_RESPONSE_DELETE_EVENT), "false");

  GtkMessageDialog* dialog = open("prompt('新的 id：', 't1')");
  GtkEntry* entry = find_entry(GTK_WIDGET(dialog));
  ASSERT_NE(entry, nullptr);
  // The prompt's second argument must already be in the entry; the test then replaces it to show
  // that the edited text is what the page receives.
  EXPECT_STREQ(gtk_entry_get_text(entry), "t1");
  gtk_entry_set_text(entry, "t1 副本");
  EXPECT_EQ(answer(dialog, GTK_RESPONSE_OK), "\"t1 副本\"");
  EXPECT_EQ(answer(open("prompt('新的 id：', 't1')"), GTK_RESPONSE_CANCEL), "null");
}

TEST_F(ScriptDialogs, AWindowClosedWhileItsDialogWaitsTakesTheDialogAlong) {
  ASSERT_NE(open("confirm('c')"), nullptr);
  gtk_widget_destroy(window_);
  // Keeps TearDown from destroying the window a second time.
  window_ = nullptr;
  // No response was given to the dialog, so only the window's end can have removed it.
  EXPECT_TRUE(spin_until([] { return shown_message_dialog() == nullptr; }));
}

}  // namespace
}  // namespace orvane::platform

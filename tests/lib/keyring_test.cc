// The credential store's calls against a store that never answers: a private
// D-Bus session whose Secret Service takes every call and replies to none, as
// a hung keyring daemon or an unlock prompt nobody answers does. Such a call
// must hold up neither keystrokes nor other synchronous calls, and the
// shutdown must end it within its bound.
//
// The process's session bus is the private one from the first call on (GLib
// keeps one per process); no other test of this executable uses the session
// bus, and ctest runs each test in a process of its own.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/texts.h"
#include "lib/headless_host.h"
#include "support/dispatch_call.h"
#include "support/scoped_env.h"
#include "support/stop_child.h"
#include "support/temp_home.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// A dbus-daemon on a socket in a temporary folder, with no service files (so
// nothing is started on demand), and a Secret Service on it that drops every
// method call it is sent. Sets DBUS_SESSION_BUS_ADDRESS for its life.
class SilentKeyring {
 public:
  SilentKeyring() {
    try {
      start();
    } catch (...) {
      stop();
      throw;
    }
  }
  ~SilentKeyring() { stop(); }
  SilentKeyring(const SilentKeyring&) = delete;
  SilentKeyring& operator=(const SilentKeyring&) = delete;

  // Method calls the service has taken (and will never answer).
  size_t calls() const { return calls_.load(); }

 private:
  void start() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-bus-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make the bus folder");
    dir_ = tmpl;
    const auto socket = dir_ / "bus";
    std::ofstream(dir_ / "bus.conf") << "<busconfig><type>session</type><listen>unix:path=" << socket.string()
                                     << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                        "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                        "<allow own=\"*\"/></policy></busconfig>\n";
    const std::string config = "--config-file=" + (dir_ / "bus.conf").string();
    std::vector<std::string> args = {"dbus-daemon", config, "--nofork", "--nopidfile"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The daemon's own notes (an fd limit it may not raise) go to its folder.
    const std::string log = (dir_ / "daemon.log").string();
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
    const int spawned = ::posix_spawnp(&daemon_, "dbus-daemon", &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0) {
      daemon_ = -1;
      throw std::runtime_error("cannot start dbus-daemon");
    }
    address_ = "unix:path=" + socket.string();

    // Connect as the service once the daemon listens.
    GError* error = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (service_ == nullptr) {
      g_clear_error(&error);
      service_ = g_dbus_connection_new_for_address_sync(
          address_.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      if (service_ == nullptr && std::chrono::steady_clock::now() > deadline) {
        const std::string why = error ? error->message : "unknown";
        g_clear_error(&error);
        throw std::runtime_error("cannot reach the private bus: " + why);
      }
      if (service_ == nullptr) std::this_thread::sleep_for(20ms);
    }
    filter_ = g_dbus_connection_add_filter(service_, &SilentKeyring::drop_calls, this, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        service_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (owned == nullptr) {
      const std::string why = error ? error->message : "unknown";
      g_clear_error(&error);
      throw std::runtime_error("cannot own the Secret Service's name: " + why);
    }
    guint32 reply = 0;
    g_variant_get(owned, "(u)", &reply);
    g_variant_unref(owned);
    if (reply != 1 /* PRIMARY_OWNER */) throw std::runtime_error("the Secret Service's name is taken");

    env_.emplace("DBUS_SESSION_BUS_ADDRESS", address_);
    // The process's session bus must not end the process when this daemon
    // goes away after the test.
    if (GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(session, FALSE);
      g_object_unref(session);
    }
  }

  void stop() {
    env_.reset();
    if (service_ != nullptr) {
      if (filter_ != 0) g_dbus_connection_remove_filter(service_, filter_);
      g_dbus_connection_close_sync(service_, nullptr, nullptr);
      g_object_unref(service_);
      service_ = nullptr;
    }
    testing::stop_child(daemon_, 5s);
    daemon_ = -1;
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  static GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      static_cast<SilentKeyring*>(self)->calls_.fetch_add(1);
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  std::filesystem::path dir_;
  pid_t daemon_ = -1;
  std::string address_;
  GDBusConnection* service_ = nullptr;
  guint filter_ = 0;
  std::atomic<size_t> calls_{0};
  std::optional<testing::ScopedEnv> env_;
};

// Each keyring command, stalled on the store: a keystroke sent after it is
// answered without waiting for it, a keyring call sent after it stays queued
// behind it (their order holds), and the shutdown cancels the stalled call
// and joins every thread within its bound.
TEST(KeyringStall, AStalledKeyringHoldsNoOtherCallAndEndsAtShutdown) {
  SilentKeyring keyring;
  struct Case {
    const char* command;
    Json args;
  };
  const Case kCases[] = {
      {"secret_get", {{"key", "orvane-dev-global-orvane-auth-password"}}},
      {"secret_set", {{"key", "sync_refresh_token"}, {"value", "tok"}}},
      {"secret_del", {{"key", "sync_refresh_token"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    testing::TempHome home;
    HeadlessHost host;
    Program program(host);
    testing::AnswerOrder order;

    const size_t seen = keyring.calls();
    auto stalled = testing::dispatch_in_flight(program, c.command, c.args, order);
    while (keyring.calls() == seen) {
      ASSERT_NE(stalled.wait_for(20ms), std::future_status::ready) << "answered before the keyring saw it";
    }
    auto keystroke = testing::dispatch_in_flight(program, "write_ssh_terminal",
                                                 {{"id", "no-such-terminal"}, {"data", "ls\r"}}, order);
    keystroke.wait();
    auto config = testing::dispatch_in_flight(program, "desktop_log_file", Json::object(), order);
    config.wait();
    EXPECT_EQ(order.names(), (std::vector<std::string>{"write_ssh_terminal", "desktop_log_file"}))
        << "a synchronous call waited for the keyring";
    auto queued = testing::dispatch_in_flight(program, "secret_get", {{"key", "k"}}, order);

    EXPECT_TRUE(program.shutdown()) << "a thread outlived the shutdown";
    ASSERT_EQ(stalled.wait_for(0s), std::future_status::ready);
    const Reply reply = stalled.get();
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with(texts::kSecretNoAccess)) << reply.error();
    ASSERT_EQ(queued.wait_for(0s), std::future_status::ready);
    const Reply dropped = queued.get();
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error(), kShuttingDownText) << "the later keyring call overtook the stalled one";
  }
}

}  // namespace
}  // namespace orvane

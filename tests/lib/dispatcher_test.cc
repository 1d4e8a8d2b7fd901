/*
 * Exercises the command dispatcher from call to answer, then checks how the program's own command
 * table sorts its commands. The fixture builds a table of small test bodies, hands it to a
 * dispatcher with a headless host and a state holding the workers, and submits calls whose answers
 * come back through a callback into a promise. Bodies report to the tests through a shared order
 * list, a latch and a semaphore, so ordering and overlap can be observed. Tests that need a body
 * to be running wait on the semaphore before they send more calls or shut the workers down.
 */
#include "lib/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <initializer_list>
#include <latch>
#include <list>
#include <mutex>
#include <semaphore>
#include <thread>

#include "lib/command_table.h"
#include "lib/headless_host.h"
#include "util/try.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// A table shaped like the program's: typed arguments of each kind, a channel,
// the calling window, a parameterless command, sync and async bodies.
CommandTable test_table(std::vector<std::string>* order, std::latch* both_running,
                        std::counting_semaphore<>* started) {
  // The bodies capture these raw pointers, so the vector, latch and semaphore must outlive both
  // the table and the calls still running from it.
  CommandTable t;
  t.add("disconnect_tunnel", CommandKind::Sync, [](CommandContext& c) -> Reply {
    ORV_TRY(port, c.args.required<uint16_t>("localPort"));
    return Json(port);
  });
  t.add("secret_set", CommandKind::Sync, [](CommandContext& c) -> Reply {
    ORV_TRY(key, c.args.required<std::string>("key"));
    ORV_TRY(value, c.args.required<std::string>("value"));
    return Json(key + "=" + value);
  });
  t.add("open_service_proxy", CommandKind::Async, [](CommandContext& c) -> Reply {
    ORV_TRY(url, c.args.required<std::string>("url"));
    // A missing key and an explicit null both read as no value and answer "absent"; a value such
    // as 9 is echoed back.
    ORV_TRY(port, c.args.optional<uint16_t>("localPort"));
    return port ? Json(*port) : Json("absent");
  });
  t.add("remote_fs_upload", CommandKind::Async, [](CommandContext& c) -> Reply {
    ORV_TRY(channel, c.args.channel("onEvent"));
    // The message goes out on the channel before the reply, which then echoes the parsed id, so
    // "__CHANNEL__:42" answers 42.
    channel.send(Json{{"state", "done"}});
    return Json(channel.id());
  });
  t.add("return_to_manager", CommandKind::Sync, [](CommandContext& c) -> Reply {
    ORV_TRY(window, c.args.window());
    return Json(window);
  });
  t.add("desktop_log_file", CommandKind::Sync, [](CommandContext&) -> Reply { return Json("path"); });
  t.add("fails", CommandKind::Sync, [](CommandContext&) -> Reply {
    return reply_error(DesktopError::message("desktop tunnels state lock poisoned"));
  });
  // The exception must become an error reply carrying its text; the argument test expects "error:
  // boom".
  t.add("throws", CommandKind::Async, [](CommandContext&) -> Reply { throw std::runtime_error("boom"); });
  t.add("slow_sync", CommandKind::Sync, [order](CommandContext& c) -> Reply {
    // The delay gives a fast_sync sent afterwards time to overtake, so a loss of call order would
    // show in the list.
    std::this_thread::sleep_for(20ms);
    order->push_back(c.call.name);
    return Json(nullptr);
  });
  t.add("fast_sync", CommandKind::Sync, [order](CommandContext& c) -> Reply {
    order->push_back(c.call.name);
    return Json(nullptr);
  });
  // Bodies that wait on a peer until the program shuts down, one beside the
  // serial worker and one on it; each says when it has started waiting.
  auto wait_for_stop = [started](CommandContext& c) -> Reply {
    // The mutex and condition variable are local to the call, so nobody can notify them, and the
    // predicate stays false. A stop request is what ends the wait.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Released before the wait begins, so a test that acquires it knows the body is running and no
    // longer queued.
    started->release();
    cv.wait(lock, c.stop, [] { return false; });
    return Json("stopped");
  };
  t.add("wait_on_peer", CommandKind::Parallel, wait_for_stop);
  t.add("log_line", CommandKind::Log, [order](CommandContext& c) -> Reply {
    ORV_TRY(line, c.args.required<std::string>("message"));
    order->push_back(line);
    return Json(nullptr);
  });
  t.add("hold_serial", CommandKind::Sync, wait_for_stop);
  t.add("meet", CommandKind::Async, [both_running](CommandContext&) -> Reply {
    // The latch starts at 2 and cannot be reset: a lone call blocks here, and one test can use the
    // pair of calls just once.
    both_running->arrive_and_wait();  // only returns when two calls run side by side
    return Json(true);
  });
  return t;
}

class DispatcherTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the list, latch and semaphore exist before the
  // table takes their addresses, and the dispatcher comes last, after the table, host and state it
  // is given.
  DispatcherTest()
      : table_(test_table(&order_, &both_running_, &started_)), dispatcher_(table_, host_, state_) {}

  // Submits a call and blocks until it is answered. A name the dispatcher does not take gives the
  // error "not handled", which keeps that case apart from errors sent as answers.
  Reply call(const std::string& name, Payload payload, std::string window = "main", bool window_webview = true) {
    std::promise<Reply> p;
    auto f = p.get_future();
    Call c;
    c.name = name;
    c.payload = std::move(payload);
    c.window_label = std::move(window);
    c.from_window_webview = window_webview;
    // The callback refers to a promise on this stack frame; waiting on the future below keeps the
    // frame alive until the answer is set.
    c.respond = [&p](Reply r) { p.set_value(std::move(r)); };
    if (!dispatcher_.dispatch_command(std::move(c))) return std::unexpected("not handled");
    return f.get();
  }
  // Results are dumped as JSON, so a string answer keeps its quotes: "path" with quotes is a
  // result, while an error starts with "error: " and has none.
  std::string text(const Reply& r) { return r ? r->dump() : "error: " + r.error(); }
  // Dispatches a call without waiting for its answer.
  std::future<Reply> post(const std::string& name, Payload payload = Json::object()) {
    // The callback may run after this function returns and holds a reference to the promise. A
    // list keeps its elements in place as it grows, where a vector could move them.
    auto& promise = posted_.emplace_back();
    Call c;
    c.name = name;
    c.payload = std::move(payload);
    c.respond = [&promise](Reply r) { promise.set_value(std::move(r)); };
    // EXPECT is used because ASSERT cannot return from a function that has a result.
    EXPECT_TRUE(dispatcher_.dispatch_command(std::move(c)));
    return promise.get_future();
  }

  std::vector<std::string> order_;
  std::latch both_running_{2};
  std::counting_semaphore<> started_{0};
  std::list<std::promise<Reply>> posted_;
  HeadlessHost host_;
  DesktopState state_;
  CommandTable table_;
  Dispatcher dispatcher_;
};

TEST_F(DispatcherTest, ReadsArgumentsWithTheBridgeTexts) {
  struct Case {
    std::string name;
    std::string args;
    std::string want;
  };
  const Case kCases[] = {
      {"disconnect_tunnel", "{}",
       "error: invalid args `localPort` for command `disconnect_tunnel`: command disconnect_tunnel missing required "
       "key localPort"},
      {"disconnect_tunnel", R"({"localPort":70000})",
       "error: invalid args `localPort` for command `disconnect_tunnel`: invalid value: integer `70000`, expected u16"},
      {"disconnect_tunnel", R"({"localPort":-1})",
       "error: invalid args `localPort` for command `disconnect_tunnel`: invalid value: integer `-1`, expected u16"},
      {"disconnect_tunnel", R"({"localPort":8.5})",
       "error: invalid args `localPort` for command `disconnect_tunnel`: invalid type: floating point `8.5`, expected "
       "u16"},
      {"disconnect_tunnel", R"({"localPort":"8080"})",
       "error: invalid args `localPort` for command `disconnect_tunnel`: invalid type: string \"8080\", expected u16"},
      {"disconnect_tunnel", R"({"localPort":65535,"extra":1})", "65535"},
      {"disconnect_tunnel", R"({"localPort":0})", "0"},
      {"disconnect_tunnel", "[8080]",
       "error: invalid args `localPort` for command `disconnect_tunnel`: command disconnect_tunnel missing required "
       "key localPort"},
      {"secret_set", "{}",
       "error: invalid args `key` for command `secret_set`: command secret_set missing required key key"},
      {"secret_set", R"({"key":null,"value":"v"})",
       "error: invalid args `key` for command `secret_set`: invalid type: null, expected a string"},
      {"secret_set", R"({"key":"k","value":"v"})", "\"k=v\""},
      {"open_service_proxy", R"({"url":"http://x/"})", "\"absent\""},
      {"open_service_proxy", R"({"url":"http://x/","localPort":null})", "\"absent\""},
      {"open_service_proxy", R"({"url":"http://x/","localPort":9})", "9"},
      {"remote_fs_upload", R"({"onEvent":"__CHANNEL__:42"})", "42"},
      {"remote_fs_upload", R"({"onEvent":"42"})",
       "error: invalid channel value `42`, expected a string in the `__CHANNEL__:ID` format"},
      {"remote_fs_upload", R"({"onEvent":"__CHANNEL__:x"})",
       "error: invalid channel value `__CHANNEL__:x`, expected a string in the `__CHANNEL__:ID` format"},
      {"desktop_log_file", "7", "\"path\""},
      {"fails", "{}", "error: desktop tunnels state lock poisoned"},
      {"throws", "{}", "error: boom"},
  };
  // The cases pin the exact error texts. For u16, 65535 and 0 pass while 70000 and -1 are out of
  // range; unknown keys are ignored, and an array counts as lacking the key.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name + " " + c.args);
    EXPECT_EQ(text(call(c.name, Json::parse(c.args))), c.want);
  }
}

TEST_F(DispatcherTest, BytePayloadsAndWindows) {
  const std::vector<uint8_t> bytes = {1, 2, 3};
  EXPECT_EQ(text(call("disconnect_tunnel", bytes)),
            "error: invalid args `localPort` for command `disconnect_tunnel`: command disconnect_tunnel expected a "
            "value for key localPort but the IPC call used a bytes payload");
  EXPECT_EQ(text(call("desktop_log_file", bytes)), "\"path\"") << "a command without parameters reads nothing";
  EXPECT_EQ(text(call("return_to_manager", Json::object(), "remote-7")), "\"remote-7\"");
  // The label alone is not enough: with the webview flag off, the same "remote-7" is refused.
  EXPECT_EQ(text(call("return_to_manager", Json::object(), "remote-7", false)),
            "error: current webview is not a WebviewWindow");
}

TEST_F(DispatcherTest, MatchesNamesExactly) {
  // The explicit length 18 covers the 16 letters, the NUL and the x. Without it the string would
  // end at the NUL and equal a real command name.
  const std::string kNames[] = {"Desktop_log_file", "desktop_log_file ", "desktop_log_fil", "",
                                std::string("desktop_log_file\0x", 18)};
  for (const auto& name : kNames) {
    SCOPED_TRACE(name);
    EXPECT_EQ(text(call(name, Json::object())), "error: not handled");
  }
}

TEST_F(DispatcherTest, SyncCallsRunInOrderAndAsyncCallsSideBySide) {
  std::vector<std::future<Reply>> pending;
  // Sized up front and never grown, so the callbacks can refer to its elements by index.
  std::vector<std::promise<Reply>> promises(4);
  for (size_t i = 0; i < promises.size(); ++i) {
    Call c;
    c.name = i % 2 == 0 ? "slow_sync" : "fast_sync";
    c.respond = [&promises, i](Reply r) { promises[i].set_value(std::move(r)); };
    pending.push_back(promises[i].get_future());
    ASSERT_TRUE(dispatcher_.dispatch_command(std::move(c)));
  }
  // The worker appends to the list without a lock; waiting for the four answers first makes it
  // safe to read.
  for (auto& f : pending) f.get();
  EXPECT_EQ(order_, (std::vector<std::string>{"slow_sync", "fast_sync", "slow_sync", "fast_sync"}));

  // Each call blocks its caller until it is answered, so the two that must meet at the latch need
  // a thread apiece.
  auto a = std::async(std::launch::async, [&] { return call("meet", Json::object()); });
  auto b = std::async(std::launch::async, [&] { return call("meet", Json::object()); });
  ASSERT_EQ(a.wait_for(10s), std::future_status::ready) << "two async calls must run at the same time";
  // Checks that the reply holds a result rather than an error, not the JSON value inside it.
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
}

// A body waiting on a peer holds up none of the calls made after it, and
// the shutdown ends its wait within the bound.
TEST_F(DispatcherTest, ParallelCallsRunBesideTheSerialWorkerAndStopAtShutdown) {
  auto waited = post("wait_on_peer");
  // Both this call and the next run on the serial worker, so their answers show that the waiting
  // body does not occupy it.
  EXPECT_EQ(text(call("disconnect_tunnel", Json::parse(R"({"localPort":1})"))), "1");
  EXPECT_EQ(text(call("desktop_log_file", Json::object())), "\"path\"");
  // A zero timeout only polls: the peer call must still be unanswered after the two later ones
  // have finished.
  EXPECT_NE(waited.wait_for(0s), std::future_status::ready);
  // On a loaded machine the pool's thread may not have taken the job yet; a
  // job still queued at shutdown is dropped (see the next test).
  ASSERT_TRUE(started_.try_acquire_for(10s));

  EXPECT_TRUE(state_.workers.shutdown(5s));
  // Polling with no wait requires the answer to have been delivered by the time shutdown returned.
  ASSERT_EQ(waited.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(text(waited.get()), "\"stopped\"");
}

// The page's log lines are written when sent, not behind a slow body of the
// serial worker (the credential store's reads at start-up), and in order.
TEST_F(DispatcherTest, LogLinesPassTheSerialWorkerAndKeepTheirOrder) {
  auto held = post("hold_serial");
  // The serial worker must be occupied before the first line is sent, or the lines would prove
  // nothing about passing it.
  ASSERT_TRUE(started_.try_acquire_for(10s));

  std::vector<std::future<Reply>> lines;
  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) {
    sent.push_back("line " + std::to_string(i));
    lines.push_back(post("log_line", Json{{"kind", "info"}, {"message", sent.back()}}));
  }
  // Besides bounding the wait, this makes sure the bodies have finished with the list before it is
  // compared.
  for (auto& f : lines) ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "a log line waited on the serial worker";
  EXPECT_EQ(order_, sent);
  // The serial body is still waiting, so the lines went past it rather than after it.
  EXPECT_NE(held.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(state_.workers.shutdown(5s));
}

// A call still queued when the program shuts down never runs, and is
// answered with the reason instead of being left waiting.
TEST_F(DispatcherTest, CallsQueuedAtShutdownAreAnsweredWithTheReason) {
  auto held = post("hold_serial");
  // Once the held body is known to run, the next synchronous call has to stay queued behind it
  // until shutdown.
  ASSERT_TRUE(started_.try_acquire_for(10s));
  auto queued = post("desktop_log_file");

  EXPECT_TRUE(state_.workers.shutdown(5s));
  ASSERT_EQ(held.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(text(held.get()), "\"stopped\"");
  ASSERT_EQ(queued.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(text(queued.get()), "error: the program is shutting down");
}

TEST_F(DispatcherTest, ACallThePoolRefusesIsAnsweredWithTheReason) {
  // Stops the task pool alone; the serial worker keeps running, which the last check of this test
  // relies on.
  ASSERT_TRUE(state_.workers.tasks.shutdown(std::chrono::steady_clock::now() + 1s));
  EXPECT_EQ(text(call("open_service_proxy", Json{{"url", "http://x/"}})),
            "error: command task pool is shutting down");
  // This body would wait for a stop if it ran, so a prompt refusal also shows it was never
  // started.
  EXPECT_EQ(text(call("wait_on_peer", Json::object())), "error: command task pool is shutting down");
  EXPECT_EQ(text(call("desktop_log_file", Json::object())), "\"path\"") << "synchronous calls still run";
}

struct KindCase {
  const char* name;
  CommandKind kind;
};

// Each named command runs as its kind says.
void expect_kinds(const CommandTable& table, std::initializer_list<KindCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Command* command = table.find(c.name);
    // A missing command ends this helper, skipping its remaining cases, but the calling test goes
    // on to its count check.
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->kind, c.kind);
  }
}

size_t commands_of_kind(const CommandTable& table, CommandKind kind) {
  size_t count = 0;
  // The comparison adds 1 or 0. The lookup needs no null check because the names come from the
  // same table.
  for (const auto& name : table.names()) count += table.find(name)->kind == kind;
  return count;
}

// The commands that wait on a network peer for up to a minute run beside
// the serial worker; those of the terminal, the tunnels and the windows keep
// their call order on it.
TEST(CommandTableTest, CommandsWaitingOnAPeerRunBesideTheSerialWorker) {
  const CommandTable table = build_command_table();
  expect_kinds(table, {
                          {"sync_api_request", CommandKind::Parallel},
                          {"sync_api_download", CommandKind::Parallel},
                          {"team_space_push_snapshot_to_remote", CommandKind::Parallel},
                          {"write_ssh_terminal", CommandKind::Sync},
                          {"remote_fs_cancel", CommandKind::Sync},
                          {"disconnect_tunnel", CommandKind::Sync},
                          {"navigate_app_url", CommandKind::Sync},
                          {"write_desktop_log", CommandKind::Log},
                      });
  // With the three names listed above, a count of three means no other command is Parallel; adding
  // one means updating both the list and this number.
  EXPECT_EQ(commands_of_kind(table, CommandKind::Parallel), 3u);
}

// The credential store's calls keep their order on a worker of their own, so
// a store that does not answer holds up no other call.
TEST(CommandTableTest, ProgramTableRoutesTheCoreCommands) {
  const CommandTable table = build_command_table();
  expect_kinds(table, {
                          {"desktop_log_file", CommandKind::Sync},
                          {"load_desktop_config", CommandKind::Sync},
                          {"save_desktop_config", CommandKind::Sync},
                          {"secret_get", CommandKind::Keyring},
                          {"secret_set", CommandKind::Keyring},
                          {"secret_del", CommandKind::Keyring},
                      });
  // Again the count closes the list: a further command routed to the keyring worker fails here
  // even though it is not named above.
  EXPECT_EQ(commands_of_kind(table, CommandKind::Keyring), 3u);
}

}  // namespace
}  // namespace orvane

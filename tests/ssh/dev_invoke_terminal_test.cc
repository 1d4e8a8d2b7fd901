// The terminal commands through the real orvane-dev-invoke binary in its
// --stdin mode: one process, calls answered line by line, events on stderr,
// as the front end's bridge would see them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "ssh/texts.h"
#include "ssh_test_util.h"
#include "support/temp_home.h"
#include "util/json.h"

namespace orvane::ssh {
namespace {

using namespace std::chrono_literals;

// orvane-dev-invoke --stdin with all three streams on pipes.
class DevInvoke {
 public:
  DevInvoke() {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execl(ORVANE_DEV_INVOKE, ORVANE_DEV_INVOKE, "--stdin", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~DevInvoke() {
    close_input();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    ::close(out_);
    ::close(err_);
  }

  // Sends one call and returns its answer line.
  Json call(const std::string& cmd, const Json& args) {
    Json request = {{"cmd", cmd}, {"args", args}};
    const std::string line = request.dump() + "\n";
    EXPECT_EQ(::write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    const std::string answer = read_line(out_, out_buf_);
    return Json::parse(answer, nullptr, false);
  }

  // Reads event lines until `done` says so (or 30 s pass); returns them as
  // {name, payload} pairs.
  template <class Pred>
  bool read_events_until(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done(events_)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      const std::string line = read_line(err_, err_buf_);
      if (line.empty()) return false;
      if (!line.starts_with("event ")) continue;
      const size_t space = line.find(' ', 6);
      events_.push_back({line.substr(6, space - 6), Json::parse(line.substr(space + 1), nullptr, false)});
    }
    return true;
  }

  int finish() {
    close_input();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  struct Event {
    std::string name;
    Json payload;
  };
  std::vector<Event> events_;

 private:
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  static std::string read_line(int fd, std::string& buf) {
    for (;;) {
      if (const size_t nl = buf.find('\n'); nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return "";
      char chunk[4096];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buf_, err_buf_;
};

std::vector<std::string> statuses(const std::vector<DevInvoke::Event>& events, const std::string& id) {
  return testing::terminal_statuses(events, id);
}

std::string output(const std::vector<DevInvoke::Event>& events, const std::string& id) {
  return testing::terminal_output(events, id);
}

TEST(DevInvokeTerminal, DrivesATerminalThroughTheBridge) {
  testing::TempHome home;
  ORVANE_REQUIRE_SSHD(env);
  const Json cfg = remote_config_to_json(testing::sshd_config(env, std::nullopt, env.get("SSH_KEY_ED25519")));
  const Json ok = {{"ok", nullptr}};
  DevInvoke tool;

  // Input sent before the connection is up waits for the shell.
  EXPECT_EQ(tool.call("start_ssh_terminal", {{"req", {{"id", "dev-term"}, {"cfg", cfg}, {"cols", 10}, {"rows", 5}}}}),
            ok);
  EXPECT_EQ(tool.call("write_ssh_terminal", {{"id", "dev-term"}, {"data", base64_encode("stty size; exit\n")}}), ok);
  ASSERT_TRUE(tool.read_events_until([](const auto& ev) { return !statuses(ev, "dev-term").empty() &&
                                                                 statuses(ev, "dev-term").back() == "closed"; }));
  EXPECT_EQ(statuses(tool.events_, "dev-term"), (std::vector<std::string>{"connecting", "connected", "closed"}));
  EXPECT_NE(output(tool.events_, "dev-term").find("8 20"), std::string::npos) << output(tool.events_, "dev-term");

  const std::vector<std::pair<std::pair<std::string, Json>, Json>> calls = {
      {{"write_ssh_terminal", {{"id", "dev-term"}, {"data", "YQ=="}}}, {{"error", texts::kTerminalInputClosed}}},
      {{"stop_ssh_terminal", {{"id", "dev-term"}}}, ok},
      {{"write_ssh_terminal", {{"id", "dev-term"}, {"data", "YQ=="}}}, {{"error", texts::kTerminalNotConnected}}},
      {{"write_ssh_terminal", {{"id", "dev-term"}, {"data", "abc"}}},
       {{"error", std::string(texts::kTerminalInputNotBase64) + "Invalid padding"}}},
      {{"resize_ssh_terminal", {{"id", "dev-term"}, {"cols", 80}}},
       {{"error",
         "invalid args `rows` for command `resize_ssh_terminal`: command resize_ssh_terminal missing required key "
         "rows"}}},
      {{"start_ssh_terminal", {{"req", {{"id", "  "}, {"cfg", cfg}}}}}, {{"error", texts::kTerminalIdRequired}}},
  };
  for (const auto& [request, answer] : calls) {
    SCOPED_TRACE(request.first + " " + request.second.dump());
    EXPECT_EQ(tool.call(request.first, request.second), answer);
  }

  // The array form of the request; no key and no password: an error status.
  Json no_auth = cfg;
  no_auth["privateKey"] = nullptr;
  EXPECT_EQ(tool.call("start_ssh_terminal", {{"req", Json::array({"dev-arr", no_auth, nullptr, nullptr})}}), ok);
  ASSERT_TRUE(tool.read_events_until([](const auto& ev) { return statuses(ev, "dev-arr").size() == 2; }));
  EXPECT_EQ(statuses(tool.events_, "dev-arr"), (std::vector<std::string>{"connecting", "error"}));
  EXPECT_EQ(tool.events_.back().payload["message"], texts::kNoKeyNoPassword);

  EXPECT_EQ(tool.finish(), 0);
}

// When its input ends, the tool stops a live terminal and joins its thread
// before the host it reports to goes away: the last status still arrives and
// the process exits cleanly, promptly.
TEST(DevInvokeTerminal, EndOfInputStopsALiveTerminalFirst) {
  testing::TempHome home;
  ORVANE_REQUIRE_SSHD(env);
  const Json cfg = remote_config_to_json(testing::sshd_config(env, std::nullopt, env.get("SSH_KEY_ED25519")));
  DevInvoke tool;
  ASSERT_EQ(tool.call("start_ssh_terminal", {{"req", {{"id", "live"}, {"cfg", cfg}}}}), (Json{{"ok", nullptr}}));
  ASSERT_TRUE(tool.read_events_until([](const auto& ev) {
    const auto s = statuses(ev, "live");
    return !s.empty() && s.back() == "connected";
  }));
  // Keep output flowing while the input ends.
  EXPECT_EQ(tool.call("write_ssh_terminal", {{"id", "live"}, {"data", base64_encode("while :; do echo tick; sleep 0.05; done\n")}}),
            (Json{{"ok", nullptr}}));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tool.finish(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  ASSERT_TRUE(tool.read_events_until([](const auto& ev) {
    const auto s = statuses(ev, "live");
    return !s.empty() && s.back() == "closed";
  })) << "the terminal was not stopped before the tool ended";
}

}  // namespace
}  // namespace orvane::ssh

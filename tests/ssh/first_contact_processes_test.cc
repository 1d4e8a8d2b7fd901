// First contact with a host by clients in processes of their own, meeting
// it at the same moment with one new HOME: the program's blocking stack
// (probe_remote_server_version), its asynchronous stack (remote_fs_list_v2),
// each in an orvane-dev-invoke of its own, and OpenSSH's client. Nothing
// makes one process wait for another: each must record, or find recorded,
// the key the others do. The private test sshd has an Ed25519, an ECDSA and
// an RSA host key.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/remote_config.h"
#include "launch/dev_invoke_process.h"
#include "openssh_client.h"
#include "ssh/texts.h"
#include "ssh_test_util.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "util/json.h"

namespace orvane::ssh {
namespace {

using namespace std::chrono_literals;
using testing::DevInvokeProcess;

enum class Client { kBlocking, kAsync, kOpenSsh };

const char* client_name(Client c) {
  switch (c) {
    case Client::kBlocking:
      return "blocking stack";
    case Client::kAsync:
      return "asynchronous stack";
    case Client::kOpenSsh:
      return "OpenSSH";
  }
  return "";
}

// A client in a process of its own, started and ready, whose first contact
// begins at meet().
class ClientProcess {
 public:
  ClientProcess(Client client, const testing::SshdEnv& env, std::filesystem::path home)
      : client_(client), env_(env), home_(std::move(home)) {
    if (client_ == Client::kOpenSsh) return;
    tool_ = std::make_unique<DevInvokeProcess>();
    // Answered once the tool reads its calls: it is up.
    ready_ = tool_->call("cached_connection_status", {{"localPort", 1}}, 60s) == Json{{"ok", nullptr}};
  }

  bool ready() const { return client_ == Client::kOpenSsh || ready_; }

  // "" once logged in; else what the client said.
  std::string meet() {
    const std::string key = env_.get("SSH_KEY_ED25519");
    if (client_ == Client::kOpenSsh) {
      const auto run = testing::run_openssh_true(env_, home_, key);
      return run.exit_code == 0 ? std::string() : "exit " + std::to_string(run.exit_code) + ": " + run.errors;
    }
    const Json cfg = remote_config_to_json(testing::sshd_config(env_, std::nullopt, key));
    const Json answer = client_ == Client::kBlocking
                            ? tool_->call("probe_remote_server_version", {{"cfg", cfg}}, 120s)
                            : tool_->call("remote_fs_list_v2", {{"cfg", cfg}, {"path", "~"}, {"cancelTokenId", 7}}, 120s);
    return answer.is_object() && answer.contains("ok") ? std::string() : answer.dump();
  }

 private:
  const Client client_;
  const testing::SshdEnv& env_;
  const std::filesystem::path home_;
  std::unique_ptr<DevInvokeProcess> tool_;
  bool ready_ = false;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(FirstContactAcrossProcesses, ClientsMeetingANewHostAtOnceRecordOneKeyAndRefuseNone) {
  ORVANE_REQUIRE_SSHD(env);
  // The probe asks the release server for the latest version after its
  // login: a port that refuses at once, rather than the real one.
  testing::ScopedEnv release("ORVANE_DEV_RELEASE_SERVER", "127.0.0.1:1");
  const std::string host_name = "[" + env.host() + "]:" + std::to_string(env.port());
  struct Case {
    Client first;
    Client second;
    // Two of ours append under a file lock after reading the file again:
    // one line. OpenSSH takes no lock, so its line and ours may both be
    // there, one key all the same.
    size_t most_lines;
  };
  const Case cases[] = {
      {Client::kBlocking, Client::kAsync, 1},
      {Client::kBlocking, Client::kOpenSsh, 2},
      {Client::kAsync, Client::kOpenSsh, 2},
  };
  // Which of the two records first is a matter of chance: many rounds, each
  // a new first contact, bounded in time for a loaded machine.
  constexpr int kRounds = 8;
  constexpr auto kTimePerCase = 30s;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(client_name(c.first)) + " beside " + client_name(c.second));
    const auto until = std::chrono::steady_clock::now() + kTimePerCase;
    for (int round = 0; round < kRounds && (round == 0 || std::chrono::steady_clock::now() < until); ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      testing::TempHome home;
      ClientProcess first(c.first, env, home.path());
      ClientProcess second(c.second, env, home.path());
      ASSERT_TRUE(first.ready() && second.ready());
      std::latch go(2);
      auto meet = [&go](ClientProcess& p) {
        return std::async(std::launch::async, [&go, &p] {
          go.arrive_and_wait();
          return p.meet();
        });
      };
      auto first_result = meet(first);
      auto second_result = meet(second);
      EXPECT_EQ(first_result.get(), "");
      EXPECT_EQ(second_result.get(), "");
      const auto lines = lines_of(testing::read_file(home.path() / ".ssh/known_hosts"));
      ASSERT_GE(lines.size(), 1u);
      EXPECT_LE(lines.size(), c.most_lines);
      for (const auto& line : lines) {
        EXPECT_EQ(line, lines.front());
        EXPECT_TRUE(line.starts_with(host_name + " ")) << line;
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace orvane::ssh

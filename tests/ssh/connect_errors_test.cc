// What both SSH stacks say when the connection itself fails: every text
// names the host and port it went to, and a port where something other than
// an SSH server answers (a web server) says so. The twin: the private test
// sshd, reached the same way, logs in.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <string>
#include <thread>

#include "both_stacks.h"
#include "ssh/async_connect.h"
#include "ssh/blocking_session.h"
#include "ssh/texts.h"
#include "ssh_test_util.h"
#include "support/temp_home.h"
#include "util/unique_fd.h"

namespace orvane::ssh {
namespace {

using testing::TempHome;

using testing::Stack;

// A socket on 127.0.0.1 with a port of its own; listening or not.
UniqueFd loopback_socket(bool listen, uint16_t& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  if (listen) {
    EXPECT_EQ(::listen(fd.get(), 8), 0);
  }
  return fd;
}

// A web server in the test's own process: each connection gets a "400 Bad
// Request" once its first line has come, and is closed.
class HttpPeer {
 public:
  HttpPeer() : fd_(loopback_socket(true, port_)) {
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char buf[512];
        for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
          if (std::string_view(buf, static_cast<size_t>(n)).find('\n') != std::string_view::npos) break;
        }
        constexpr std::string_view kReply =
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
            "Bad Request";
        (void)!::send(c, kReply.data(), kReply.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~HttpPeer() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  UniqueFd fd_;
  std::thread thread_;
};

TEST(ConnectErrors, EachTextNamesTheHostAndPortAndWhatWentWrong) {
  ORVANE_REQUIRE_SSHD(env);
  TempHome home;
  const auto base = testing::sshd_config(env, std::nullopt, env.get("SSH_KEY_ED25519"));
  // Bound and not listening: connections to it are refused, and no other
  // process is handed its port.
  uint16_t closed_port = 0;
  const UniqueFd closed = loopback_socket(false, closed_port);
  HttpPeer http;
  struct Case {
    const char* name;
    std::string host;
    uint16_t port;
    // The error's text; empty: the login succeeds.
    std::string want;
  };
  const std::string http_at = "127.0.0.1:" + std::to_string(http.port());
  const std::string closed_at = "127.0.0.1:" + std::to_string(closed_port);
  const Case kCases[] = {
      {"the test sshd", base.host, base.port, ""},
      {"a refused port", "127.0.0.1", closed_port,
       texts::kConnectFailedPrefix + closed_at + ": Connection refused (os error 111)"},
      {"a host name with a blank", "no such host", 22,
       std::string(texts::kResolveFailedPrefix) + "no such host:22: "},
      {"a web server on the port", "127.0.0.1", http.port(),
       texts::kNotSshServerPrefix + http_at + texts::kNotSshServerSuffix},
  };
  for (const Stack stack : {Stack::kBlocking, Stack::kAsync}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(stack == Stack::kBlocking ? "blocking: " : "async: ") + c.name);
      RemoteConfig cfg = base;
      cfg.host = c.host;
      cfg.port = c.port;
      const std::string got = testing::log_in_on(stack, cfg);
      if (c.want.ends_with(": ")) {
        // The resolver's own words follow.
        EXPECT_TRUE(got.starts_with(c.want) && got.size() > c.want.size()) << got;
      } else {
        EXPECT_EQ(got, c.want);
      }
    }
  }
}

}  // namespace
}  // namespace orvane::ssh
